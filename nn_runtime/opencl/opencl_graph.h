// The words the net, the blob manager, the graph optimiser and the layer
// adapter share on the OpenCL path: a layer's name in messages, its place
// in the graph as text (the source of the net's kernel-tuning cache id),
// the gathering of a layer's input mats, data-less shape headers and their
// comparison, the check of inferred shapes against the param file's hints,
// and OpenCLGraph, the view of a net that the graph optimiser edits.
//
//   OpenCLGraph graph(&layers, &blobs, input_indexes, output_indexes);
//   vexa_log(2, "%s failed", describe_layer(layer).c_str());
//
// Threads: no shared state; everything runs on the thread driving the net.
// Ownership: OpenCLGraph points at the net's layer and blob vectors without
// owning them; it lives for one optimisation run.
// Errors: only get_bottom_blobs_opencl fails (an empty result, logged);
// check_shape_hint only reports.
#ifndef NN_RUNTIME_OPENCL_OPENCL_GRAPH_H_
#define NN_RUNTIME_OPENCL_OPENCL_GRAPH_H_

#include <string>
#include <vector>

#include "gpu_runtime/opencl_mat.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"

namespace mirava {
namespace vexa {

// "type=<type> name=<name>", or "null".
std::string describe_layer(const Layer* layer);
// "[1,2,3]"; "[]" for none.
std::string int_list_to_string(const std::vector<int>& values);
// "<typeindex>: [bottoms]>[tops]", e.g. "6: [0]>[1]".
std::string layer_signature(const Layer& layer);

// Copies (sharing device memory) of the blob mats the layer reads, in bottom
// order; empty (logged) when a bottom index is outside the mats.
std::vector<dvx::OpenCLMat> get_bottom_blobs_opencl(const Layer& layer,
                                                    const std::vector<dvx::OpenCLMat>& blob_mats);

// "layers=<n>|blobs=<m>" and "|" + layer_signature of every layer (a null
// layer contributes an empty signature): the text a net's tuning identity is
// derived from, taken before graph optimisation.
std::string opencl_graph_text(const std::vector<Layer*>& layers, size_t blob_count);
// "vexa_model_" and the first 12 hexadecimal digits of the MD5 of the graph
// text: nets with the same graph share their tuned local sizes.
std::string opencl_tune_cache_id(const std::vector<Layer*>& layers, size_t blob_count);

// A data-less float header of the shape (cstep of 3-D and 4-D shapes rounded
// up to 4 elements); empty for dims outside 1..4.
Mat mat_shape_header(const Mat& shape);
// dims, w, h, d and c equal (element size, packing, cstep and data ignored).
bool mat_shape_equal(const Mat& a, const Mat& b);
bool mat_shapes_equal(const std::vector<Mat>& a, const std::vector<Mat>& b);
// Logs each inferred top shape that differs from the layer's announced one;
// changes nothing.
void check_shape_hint(const Layer& layer, const std::vector<Mat>& inferred);

class OpenCLGraph {
 public:
  // Input and output indexes outside the blob vector are ignored.
  OpenCLGraph(std::vector<Layer*>* layers,
              std::vector<Blob>* blobs,
              const std::vector<int>& input_blobs,
              const std::vector<int>& output_blobs);

  bool IsInputBlob(int index) const;
  bool IsOutputBlob(int index) const;
  size_t LayerCount() const { return layers->size(); }
  int BlobCount() const { return static_cast<int>(blobs->size()); }

  std::vector<Layer*>* layers;
  std::vector<Blob>* blobs;
  // One flag per blob, sized at construction.
  std::vector<int> input_flags;
  std::vector<int> output_flags;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_OPENCL_GRAPH_H_
