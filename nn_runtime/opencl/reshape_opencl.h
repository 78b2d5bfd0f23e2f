// Reshape_opencl, the OpenCL class of Reshape: it describes the layer to the
// Reshape accelerator (NCHW element order, the target as four dims
// (1, c, h, w) with 0 taking the input's extent and at most one -1) and
// refuses what the accelerator does not cover: a permute, ndim outside 1 to
// 3, 4-D inputs, more than one inferred extent and differing element counts.
//
//   Layer* reshape = new_opencl_layer("Reshape");
//
// Threads: the thread driving the net's OpenCL pipeline; build_layer_param
// rewrites the one record, so calls for one layer must not overlap.
// Ownership: the net owns the layer; the layer owns its adapter core and
// parameter record. Errors: the adapter core's (0 or -1, logged).
#ifndef NN_RUNTIME_OPENCL_RESHAPE_OPENCL_H_
#define NN_RUNTIME_OPENCL_RESHAPE_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/reshape.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class Reshape_opencl : public OpenCLLayerBase<Reshape> {
 public:
  // The Reshape accelerator; empty (logged) for a permute or an ndim
  // outside 1 to 3.
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // The record for exactly one input shape; null (logged) on refusal.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::ReshapeLayerParam reshape_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_RESHAPE_OPENCL_H_
