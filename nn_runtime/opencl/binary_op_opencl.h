// BinaryOp_opencl: the OpenCL class of BinaryOp. ADD, SUB, MUL, DIV, MAX
// and MIN run on the binary accelerator of their operation; the other six
// operations have none (create_acc logs and gives none, so the layer's
// reshape fails). build_layer_param classifies each bottom against the
// broadcast output ({n, c, h, w} dims) for the accelerator's kernel choice;
// scalar mode hands the scalar over as a one-value constant.
//
//   Layer* layer = new_opencl_layer("BinaryOp");
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the
// layer owns its parameter record and adapter core; the core owns the
// resource it asks for. Errors: the adapter core's (0 or -1, logged).
//
// Departures from the described behaviour: bottom pairs that the device
// would combine differently from the CPU class are refused by
// build_layer_param (null, logged) instead of giving other values:
// - a bottom of 4 dims (it would be described as dims {0, 0, 0, 0} and
//   give an empty output);
// - a bottom of lower rank that the CPU class lifts onto other axes than
//   the device layout has: a 1-D bottom whose length equals the other's
//   channel count (row count for two 2-D ranks), taken per channel (row)
//   on the CPU but as a row along w on the device, and a 2-D bottom against
//   a 3-D one (its rows go over channels on the CPU);
// - extents that are neither 1 nor the output's (the shape rule makes no
//   such check).
// And scalar mode is any non-zero use_scalar, as on the CPU path; a value
// other than 1 was prepared as a two-operand layer that the accelerator
// then refused.
#ifndef NN_RUNTIME_OPENCL_BINARY_OP_OPENCL_H_
#define NN_RUNTIME_OPENCL_BINARY_OP_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/binary_op.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class BinaryOp_opencl : public OpenCLLayerBase<BinaryOp> {
 public:
  // The accelerator of op_type; none (logged) for POW and the others.
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // Type, name and both broadcast kinds; null (logged) for the pairs above.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  // Scalar mode: the scalar as one float, dims {1}; otherwise none.
  std::unique_ptr<dvx::LayerResource> create_layer_resource() override;
  // The entry-wise maximum of the bottoms' dims.
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::BroadcastLayerParam broadcast_param;
};

// The broadcast kind of dims p against the output dims o (a BroadcastKind).
int binary_broadcast_kind(const std::vector<int>& p, const std::vector<int>& o);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_BINARY_OP_OPENCL_H_
