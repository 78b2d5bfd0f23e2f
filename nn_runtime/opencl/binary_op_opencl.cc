/*
 * Prepares two-operand or scalar arithmetic for the device by sorting operands into broadcast
 * kinds. build_layer_param turns the bottoms into four-entry dims, refuses pairs whose axes or
 * extents disagree, and has binary_broadcast_kind compare each operand with their entry-wise
 * maximum. In scalar mode the comparison is skipped: the second operand is fixed as a single
 * value, which create_layer_resource supplies from scalar_value. Both methods therefore have to
 * read use_scalar the same way, zero against non-zero.
 */
#include "nn_runtime/opencl/binary_op_opencl.h"

#include <string>

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/opencl_binary_layer_acc.h"
#include "nn_runtime/opencl/layer_param_translation.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// Compares the trailing axes from `axis` on. q must be at least as long as o, since the loop bound
// comes from o alone.
bool equal_from(const std::vector<int>& q, const std::vector<int>& o, size_t axis) {
  for (size_t i = axis; i < o.size(); ++i)
    if (q[i] != o[i])
      return false;
  return true;
}

// The {n, c, h, w} dims the CPU class reads a bottom of lower rank as, once
// lifted to `rank` against the other bottom.
std::vector<int> cpu_lifted_dims(const Mat& x, const Mat& other, int rank) {
  // A 1-D bottom of length 3 against a 3-channel blob becomes {1, 3, 1, 1} here, but {1, 1, 1, 3}
  // in the device layout, and build_layer_param refuses the pair because the two differ. At length
  // 1 both forms are {1, 1, 1, 1}, so a one-element bottom passes.
  if (x.dims == 1 && rank == 2 && x.w == other.h)
    return {1, 1, x.w, 1};
  if (x.dims == 1 && rank == 3 && x.w == other.c)
    return {1, x.w, 1, 1};
  if (x.dims == 2 && rank == 3)
    return {1, x.h, x.w, 1};
  return mat_shape_to_dvx_dims(x);
}

// The table is indexed by op_type, so its order must follow that numbering. Null for a number
// outside 0 to 11 lets create_acc log an unknown operation apart from a known one without an
// accelerator.
const char* operation_name(int op) {
  static const char* const kNames[] = {"ADD", "SUB",  "MUL",  "DIV",  "MAX",   "MIN",
                                       "POW", "RSUB", "RDIV", "RPOW", "ATAN2", "RATAN2"};
  return op >= 0 && op < 12 ? kNames[op] : nullptr;
}

}  // namespace

// Shorter dims are padded with leading ones, then tested from the longest matching tail to the
// shortest, so the order decides ties. Against {1, 3, 4, 5}, {1, 1, 4, 5} gives HW, {1, 3, 1, 5}
// CW, {1, 1, 1, 5} WIDTH and {1, 3, 1, 1} CHANNEL. Since tails go before the single-value test,
// {1, 1, 1, 1} against {1, 3, 4, 1} gives WIDTH, not SINGLE.
int binary_broadcast_kind(const std::vector<int>& p, const std::vector<int>& o) {
  std::vector<int> q;
  if (o.size() > p.size())
    q.assign(o.size() - p.size(), 1);
  q.insert(q.end(), p.begin(), p.end());
  if (q == o)
    return dvx::BROADCAST_NONE;
  long long product = 1;
  for (int v : q)
    product *= v;
  if (q.size() <= 1)
    return product == 1 ? dvx::BROADCAST_SINGLE : dvx::BROADCAST_GENERAL;
  if (q.size() == o.size()) {
    if (equal_from(q, o, 1))
      return dvx::BROADCAST_CHW;
    if (q.size() >= 3 && equal_from(q, o, 2))
      return dvx::BROADCAST_HW;
    if (q.size() >= 4 && equal_from(q, o, 3))
      return q[1] == 1 ? dvx::BROADCAST_WIDTH : dvx::BROADCAST_CW;
  }
  if (product == 1)
    return dvx::BROADCAST_SINGLE;
  // An element count equal to the channel count is not enough: against {1, 3, 3, 5}, {1, 1, 3, 1}
  // also holds 3 values, but they lie along h, so it stays GENERAL.
  if (o.size() >= 2 && o[1] == product)
    return q[1] == product ? dvx::BROADCAST_CHANNEL : dvx::BROADCAST_GENERAL;
  return dvx::BROADCAST_GENERAL;
}

std::shared_ptr<dvx::LayerAcc> BinaryOp_opencl::create_acc() {
  switch (op_type) {
    case kAdd:
      return dvx::CreateOpenCLAddLayerAcc();
    case kSub:
      return dvx::CreateOpenCLSubLayerAcc();
    case kMul:
      return dvx::CreateOpenCLMulLayerAcc();
    case kDiv:
      return dvx::CreateOpenCLDivLayerAcc();
    case kMax:
      return dvx::CreateOpenCLMaxLayerAcc();
    case kMin:
      return dvx::CreateOpenCLMinLayerAcc();
    default:
      break;
  }
  if (const char* operation = operation_name(op_type))
    vexa_log(kLogError, "BinaryOp_opencl: %s not implemented in OpenCL backend", operation);
  else
    vexa_log(kLogError, "BinaryOp_opencl: unknown op_type=%d", op_type);
  return nullptr;
}

// The result points at the layer's own broadcast_param, which a later call overwrites; the caller
// must not free it.
dvx::LayerParam* BinaryOp_opencl::build_layer_param(const std::vector<Mat>& input_shapes) {
  for (const Mat& shape : input_shapes) {
    if (shape.dims < 1 || shape.dims > 3) {
      vexa_log(kLogError, "BinaryOp_opencl %s: a %d-D bottom; the device takes 1 to 3 dims",
               name.c_str(), shape.dims);
      return nullptr;
    }
  }
  broadcast_param.type = type;
  broadcast_param.name = name;
  broadcast_param.constant_input_index = 1;
  if (use_scalar != 0 || input_shapes.size() < 2) {
    broadcast_param.input0_broadcast_kind = dvx::BROADCAST_NONE;
    broadcast_param.input1_broadcast_kind = dvx::BROADCAST_SINGLE;
    return &broadcast_param;
  }
  const Mat& a = input_shapes[0];
  const Mat& b = input_shapes[1];
  const int rank = a.dims > b.dims ? a.dims : b.dims;
  std::vector<int> dims[2] = {mat_shape_to_dvx_dims(a), mat_shape_to_dvx_dims(b)};
  const Mat* shapes[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    if (cpu_lifted_dims(*shapes[i], *shapes[1 - i], rank) != dims[i]) {
      vexa_log(kLogError,
               "BinaryOp_opencl %s: bottom %d of %d dims is taken along other axes on the "
               "CPU than the device can read it",
               name.c_str(), i, shapes[i]->dims);
      return nullptr;
    }
  }
  const std::vector<int> output = dvx::DimsUtils::Max(dims[0], dims[1], 0, -1);
  for (int i = 0; i < 2; ++i) {
    for (size_t k = 0; k < output.size(); ++k) {
      // The maximum alone would hide a mismatch: widths 2 and 6 give an output of 6, and the 2 can
      // neither repeat as a single value nor fill the axis, so the pair is refused.
      if (dims[i][k] != 1 && dims[i][k] != output[k]) {
        vexa_log(kLogError, "BinaryOp_opencl %s: bottom %d has extent %d on axis %zu, output %d",
                 name.c_str(), i, dims[i][k], k, output[k]);
        return nullptr;
      }
    }
  }
  broadcast_param.input0_broadcast_kind = binary_broadcast_kind(dims[0], output);
  broadcast_param.input1_broadcast_kind = binary_broadcast_kind(dims[1], output);
  return &broadcast_param;
}

std::unique_ptr<dvx::LayerResource> BinaryOp_opencl::create_layer_resource() {
  if (use_scalar == 0)
    return nullptr;
  auto resource = std::make_unique<dvx::BroadcastLayerResource>();
  resource->constant = dvx::RawBuffer(sizeof(float), &scalar_value, {1});
  resource->constant_dims = {1};
  return resource;
}

int BinaryOp_opencl::shape_infer(const DimsList& input_dims,
                                 DimsList* output_dims,
                                 dvx::LayerParam* param) {
  return shape_infer_broadcast(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
