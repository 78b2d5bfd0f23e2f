/*
 * Gives the OpenCL path its text forms of layers and graphs, its shape comparisons and the flagged
 * graph view that optimisation works on. The text functions build on each other: index lists go
 * into layer signatures, signatures into the graph text, and the graph text into the hashed cache
 * id, so a format change in an inner one changes the ids too. The shape functions compare extents
 * without touching data. OpenCLGraph turns the input and output index lists into per-blob flags
 * once, so later queries are plain lookups.
 */
#include "nn_runtime/opencl/opencl_graph.h"

#include <algorithm>

#include "gpu_runtime/md5.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

size_t RoundUpTo4(size_t n) {
  return (n + 3) / 4 * 4;
}

}  // namespace

std::string describe_layer(const Layer* layer) {
  if (layer == nullptr)
    return "null";
  return "type=" + layer->type + " name=" + layer->name;
}

std::string int_list_to_string(const std::vector<int>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      text += ",";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

std::string layer_signature(const Layer& layer) {
  return std::to_string(layer.typeindex) + ": " + int_list_to_string(layer.bottoms) + ">" +
         int_list_to_string(layer.tops);
}

// Names and layer parameters stay out, so renaming a layer keeps the text. Two chained layers of
// type 6 over three blobs give layers=2|blobs=3|6: [0]>[1]|6: [1]>[2].
std::string opencl_graph_text(const std::vector<Layer*>& layers, size_t blob_count) {
  std::string text =
      "layers=" + std::to_string(layers.size()) + "|blobs=" + std::to_string(blob_count);
  for (const Layer* layer : layers) {
    text += "|";
    if (layer != nullptr)
      text += layer_signature(*layer);
  }
  return text;
}

std::string opencl_tune_cache_id(const std::vector<Layer*>& layers, size_t blob_count) {
  return "vexa_model_" + dvx::Md5HexOfString(opencl_graph_text(layers, blob_count)).substr(0, 12);
}

std::vector<dvx::OpenCLMat> get_bottom_blobs_opencl(const Layer& layer,
                                                    const std::vector<dvx::OpenCLMat>& blob_mats) {
  std::vector<dvx::OpenCLMat> bottoms(layer.bottoms.size());
  for (size_t k = 0; k < layer.bottoms.size(); ++k) {
    const int b = layer.bottoms[k];
    if (b < 0 || static_cast<size_t>(b) >= blob_mats.size()) {
      vexa_log(
          kLogError,
          "get_bottom_blobs_opencl: layer(%s) bottom[%zu] index %d bottom_blobs of range [0,%zu)",
          describe_layer(&layer).c_str(), k, b, blob_mats.size());
      // Mats gathered so far are dropped, so a caller never gets a partial list. A layer without
      // bottoms also yields an empty result, but with no log line.
      return {};
    }
    bottoms[k] = blob_mats[static_cast<size_t>(b)];
  }
  return bottoms;
}

Mat mat_shape_header(const Mat& shape) {
  Mat header;
  if (shape.dims < 1 || shape.dims > 4)
    return header;
  header.elemsize = 4;
  header.packing = 1;
  header.dims = shape.dims;
  header.w = shape.w;
  header.h = shape.dims >= 2 ? shape.h : 1;
  header.d = shape.dims == 4 ? shape.d : 1;
  header.c = shape.dims >= 3 ? shape.c : 1;
  // Widened before multiplying so that large extents do not overflow int.
  const size_t plane = static_cast<size_t>(header.w) * static_cast<size_t>(header.h);
  switch (shape.dims) {
    case 1:
    case 2:
      header.cstep = plane;
      break;
    case 3:
      header.cstep = RoundUpTo4(plane);
      break;
    default:
      // Only the whole channel is rounded, not each depth slice: w=5, h=3, d=2 gives 30, rounded
      // to 32, while a 3-D plane of 5 by 3 goes from 15 to 16.
      header.cstep = RoundUpTo4(plane * static_cast<size_t>(header.d));
      break;
  }
  return header;
}

// Extents beyond dims count too, so two 2-D shapes with c=0 and c=1 differ; mat_shape_header sets
// unused extents to 1.
bool mat_shape_equal(const Mat& a, const Mat& b) {
  return a.dims == b.dims && a.w == b.w && a.h == b.h && a.d == b.d && a.c == b.c;
}

bool mat_shapes_equal(const std::vector<Mat>& a, const std::vector<Mat>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!mat_shape_equal(a[i], b[i]))
      return false;
  }
  return true;
}

void check_shape_hint(const Layer& layer, const std::vector<Mat>& inferred) {
  // Only positions present in both lists are compared; dims of 0 or less on either side means
  // there is nothing to compare.
  const size_t count = std::min(layer.top_shapes.size(), inferred.size());
  for (size_t i = 0; i < count; ++i) {
    const Mat& hint = layer.top_shapes[i];
    const Mat& shape = inferred[i];
    if (hint.dims <= 0 || shape.dims <= 0 || mat_shape_equal(hint, shape))
      continue;
    vexa_log(kLogError,
             "[opencl shape] layer(%s) top[%zu] param hint mismatches inferred: hint=(d=%d w=%d "
             "h=%d D=%d c=%d) inferred=(d=%d w=%d h=%d D=%d c=%d)",
             describe_layer(&layer).c_str(), i, hint.dims, hint.w, hint.h, hint.d, hint.c,
             shape.dims, shape.w, shape.h, shape.d, shape.c);
  }
}

// Neither the blob pointer nor its vector's size may be left for later: the flags are sized from
// it here and do not grow with it, so a blob appended afterwards is reported as neither input nor
// output.
OpenCLGraph::OpenCLGraph(std::vector<Layer*>* layers_in,
                         std::vector<Blob>* blobs_in,
                         const std::vector<int>& input_blobs,
                         const std::vector<int>& output_blobs)
    : layers(layers_in),
      blobs(blobs_in),
      input_flags(blobs_in->size(), 0),
      output_flags(blobs_in->size(), 0) {
  for (int index : input_blobs) {
    if (index >= 0 && static_cast<size_t>(index) < input_flags.size())
      input_flags[static_cast<size_t>(index)] = 1;
  }
  for (int index : output_blobs) {
    if (index >= 0 && static_cast<size_t>(index) < output_flags.size())
      output_flags[static_cast<size_t>(index)] = 1;
  }
}

bool OpenCLGraph::IsInputBlob(int index) const {
  return index >= 0 && static_cast<size_t>(index) < input_flags.size() &&
         input_flags[static_cast<size_t>(index)] != 0;
}

bool OpenCLGraph::IsOutputBlob(int index) const {
  return index >= 0 && static_cast<size_t>(index) < output_flags.size() &&
         output_flags[static_cast<size_t>(index)] != 0;
}

}  // namespace vexa
}  // namespace mirava
