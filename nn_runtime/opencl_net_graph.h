// The net's OpenCL graph seen from the net: the OpenCL backend
// (nn_runtime/opencl) stands on the GPU runtime, which stands on this
// library, so the backend installs itself here once per process and the net
// reaches it only through this interface (its layer classes through the
// OpenCL registry, which the same installation fills).
//
//   install_opencl_backend();                  // nn_runtime/opencl/opencl_net.h
//   net.opt.use_opencl_compute = true;
//   net.load_param(...); net.load_model(...);  // context, then pipeline
//   net.set_input_layer_shapes({{0, shape}});
//
// Threads: set_opencl_backend before any net loads with OpenCL; a graph is
// driven by one extractor at a time (nothing locks).
// Ownership: the net owns its graph; the graph points at the net's layers,
// blobs and input and output lists, which outlive it.
// Errors: as the net's and the extractor's OpenCL operations (0, -1, -100),
// logged at error level.
#ifndef NN_RUNTIME_OPENCL_NET_GRAPH_H_
#define NN_RUNTIME_OPENCL_NET_GRAPH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nn_runtime/mat.h"

namespace mirava {
namespace dvx {
struct MatConvertParam;
struct OpenCLExternalMat;
}  // namespace dvx
namespace vexa {

class Layer;
class NetOptions;
struct Blob;

// The shape (dims, w, h, c of a header) to fix for an input blob.
struct InputShape {
  int blob_index;
  Mat shape;
};
struct NamedInputShape {
  std::string blob_name;
  Mat shape;
};

// What the graph sees of its net.
struct OpenCLNetParts {
  std::vector<Layer*>* layers;
  std::vector<Blob>* blobs;
  const std::vector<int>* input_indexes;
  const std::vector<int>* output_indexes;
  const NetOptions* opt;
};

// One extractor as its net's graph sees it during a call. The net's device
// memory is shared by its extractors and, through the memory plan, by blobs
// whose lifetimes do not overlap, so a set bit alone does not make a blob
// ready: the graph stamps every block of device memory with the extractor
// and the blob that last wrote it, and a blob counts as ready only while
// its bit is set and its block still carries that extractor's stamp for it.
struct OpenCLExtractorRun {
  // Unique among the extractors of the process; never 0.
  uint64_t extractor_id;
  // One bit per blob: set when this extractor wrote the blob's device mat.
  std::vector<bool>& ready_blobs;
  // The extractor's blob slots; on the OpenCL path only the host Mats fed
  // with input() are set. A fed blob whose device memory was written since
  // is uploaded again from here.
  const std::vector<Mat>& fed;
};

class OpenCLNetGraph {
 public:
  virtual ~OpenCLNetGraph() = default;
  // After the weights: tuning identity, context binding, graph optimisation.
  virtual bool build_opencl_pipeline() = 0;
  virtual int set_input_layer_shapes(const std::vector<InputShape>& shapes) = 0;
  // Uploads a host Mat into an input blob's device mat and sets its bit.
  virtual int input(int blob_index, const Mat& in, OpenCLExtractorRun& run) = 0;
  // Runs what the blob needs and downloads it into a planar float Mat.
  virtual int extract(int blob_index,
                      Mat& feat,
                      OpenCLExtractorRun& run,
                      const NetOptions& opt) = 0;
  // Fills an input blob from the caller's device memory (not waited for).
  virtual int input(int blob_index,
                    const dvx::OpenCLExternalMat& in,
                    const dvx::MatConvertParam& params,
                    OpenCLExtractorRun& run) = 0;
  // Runs what the blob needs and writes it into the caller's device memory.
  virtual int extract(int blob_index,
                      const dvx::OpenCLExternalMat& feat,
                      const dvx::MatConvertParam& params,
                      OpenCLExtractorRun& run,
                      const NetOptions& opt) = 0;
  // The context's command queue (a cl_command_queue); null without one.
  virtual void* command_queue() const = 0;
  // 0 nothing built, 1 pipeline built, 2 blobs ready, 3 forward started.
  virtual int state() const = 0;
};

struct OpenCLBackend {
  // Makes the graph and its OpenCL context; null (logged) when the context
  // cannot be made.
  OpenCLNetGraph* (*create_graph)(const OpenCLNetParts& parts);
};

// `backend` must live for the process; null uninstalls.
void set_opencl_backend(const OpenCLBackend* backend);
const OpenCLBackend* opencl_backend();

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_NET_GRAPH_H_
