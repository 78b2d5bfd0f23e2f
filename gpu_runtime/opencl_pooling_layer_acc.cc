/*
 * Runs 2-D pooling through one execute unit that holds either of two kernels, chosen from output
 * size and window area. Init checks the record and builds the kernel for the output shape known
 * then. Reshape works out the padding, applies the same choice again, rebuilds the unit if the
 * answer changed, and sets work sizes and arguments in the layout of that kernel. The two argument
 * lists differ, so the choice must be settled before the first argument is set.
 */
#include "gpu_runtime/opencl_pooling_layer_acc.h"

#include <algorithm>
#include <cstdint>

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/opencl_runtime.h"

namespace mirava {
namespace dvx {

namespace {

// These names are also compared with unit.kernel_name in Reshape to see which kernel the unit
// holds.
constexpr char kPlainKernel[] = "Pooling";
constexpr char kLocalKernel[] = "PoolingLocal";
// "PoolingLocal" pays off for few output texels under a large window.
constexpr int64_t kLocalMaxOutputTexels = 255;
// An 11 x 11 window covers 121 cells and stays with the plain kernel; 16 x 8 reaches 128 exactly
// and qualifies.
constexpr int64_t kLocalMinWindowArea = 128;

void SetArg(OpenCLExecuteUnit& unit, int index, size_t size, const void* value) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), size, value);
}

void SetImageArg(OpenCLExecuteUnit& unit, int index, const Blob* blob) {
  SetArg(unit, index, sizeof(cl_mem), blob->GetMemoryRef().base);
}

// An OpenCL int2 is two adjacent cl_int values, so this array matches it in size and order, x
// first.
void SetInt2Arg(OpenCLExecuteUnit& unit, int index, int x, int y) {
  const cl_int value[2] = {x, y};
  SetArg(unit, index, sizeof(value), value);
}

void SetIntArg(OpenCLExecuteUnit& unit, int index, int value) {
  const cl_int v = value;
  SetArg(unit, index, sizeof(v), &v);
}

// Doubles p while the next power still fits: 100 gives 64. A limit of 0 gives 1, which keeps the
// divisions by block and block_w in Reshape defined.
uint32_t LargestPowerOfTwoAtMost(uint64_t limit) {
  uint32_t p = 1;
  while (static_cast<uint64_t>(p) * 2 <= limit && p < (1u << 30))
    p *= 2;
  return p;
}

// SAME padding puts the smaller half of the total before the input.
int SamePadBefore(int input, int output, int kernel, int stride) {
  // The last window starts at (output - 1) * stride, and whatever it needs beyond the input is
  // padding. Input 224, output 112, kernel 5 and stride 2 give 222 + 5 - 224 = 3, so 1 goes before
  // and 2 after. A negative total, as with kernel 1 here, means no padding.
  const int64_t total = static_cast<int64_t>(output - 1) * stride + kernel - input;
  return total > 0 ? static_cast<int>(total / 2) : 0;
}

// The code below indexes these vectors without further checks, so each record has to pass here
// first.
bool RecordComplete(const PoolingLayerParam& p) {
  return p.kernels.size() >= 2 && p.strides.size() >= 2 && p.pads.size() >= 4;
}

// The record of the accelerator, or null (logged) when there is none.
PoolingLayerParam* PoolingParam(LayerParam* param, Status* status) {
  // A dynamic_cast of null gives null, so a missing record and one of another type take the same
  // path.
  auto* pooling = dynamic_cast<PoolingLayerParam*>(param);
  if (pooling == nullptr) {
    DVX_LOGE("Error: layer param is null\n");
    *status = Status(kErrLayerParamNull, "Error: layer param is null");
    return nullptr;
  }
  if (!RecordComplete(*pooling)) {
    DVX_LOGE("pooling param needs 2 kernel extents, 2 strides and 4 pads\n");
    *status = Status(kErrParam, "pooling param needs 2 kernel extents, 2 strides and 4 pads");
    return nullptr;
  }
  return pooling;
}

}  // namespace

const char* OpenCLPoolingLayerAcc::KernelFor(const DimsVector& output_dims,
                                             const PoolingLayerParam& param) {
  const int64_t n = DimsUtils::GetDim(output_dims, 0);
  // Four channels share a texel, so 10 channels round up to 3 texels.
  const int64_t c4 = (DimsUtils::GetDim(output_dims, 1) + 3) / 4;
  const int64_t texels =
      n * DimsUtils::GetDim(output_dims, 2) * DimsUtils::GetDim(output_dims, 3) * c4;
  // An output of 1 x 1000 x 1 x 1 makes 250 texels and takes the local kernel under a 12 x 12
  // window (144 cells); with 1024 channels it makes 256 texels and takes the plain one. Fewer than
  // two extents count as area 0, which also selects the plain kernel.
  const int64_t area =
      param.kernels.size() >= 2 ? static_cast<int64_t>(param.kernels[0]) * param.kernels[1] : 0;
  return texels <= kLocalMaxOutputTexels && area >= kLocalMinWindowArea ? kLocalKernel
                                                                        : kPlainKernel;
}

// Needs a record with at least two kernel extents, pads and strides, as they are indexed
// unchecked. The global size closes the key, for example "_global_16_56_56", so the same window
// over another output shape is tuned separately.
std::string OpenCLPoolingLayerAcc::TuneKey(const OpenCLExecuteUnit& unit,
                                           const PoolingLayerParam& param) {
  std::string key = unit.program_name + "_" + unit.kernel_name + "_" + "param[";
  key += "kernel_" + IntToString(param.kernels[0]) + "_" + IntToString(param.kernels[1]) + "_";
  key += "pad_" + IntToString(param.pads[0]) + "_" + IntToString(param.pads[1]) + "_";
  key += "stride_" + IntToString(param.strides[0]) + "_" + IntToString(param.strides[1]) + "_";
  key += "pool_type_" + IntToString(param.pool_type) + "_";
  key += "ceil_mode_" + IntToString(param.ceil_mode) + "_";
  key += "pad_type_" + IntToString(param.pad_type) + "]_global";
  for (uint32_t size : unit.global_work_size)
    key += "_" + std::to_string(size);
  return key;
}

Status OpenCLPoolingLayerAcc::Init(Context* context_in,
                                   LayerParam* param_in,
                                   LayerResource* resource_in,
                                   const std::vector<Blob*>& inputs,
                                   const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  // Both kernels get a three-part global size: channel texels, columns, and the rows of all
  // batches.
  run_3d_ndrange = true;
  op_name = "Pooling";
  PoolingLayerParam* pooling = PoolingParam(param, &status);
  if (pooling == nullptr)
    return status;
  // With pad_type 1 the window starts at the first column and row. The zeros go into the record
  // itself, where Reshape reads pads[0] as the left pad and pads[2] as the top pad.
  if (pooling->pad_type == 1) {
    pooling->pads[0] = 0;
    pooling->pads[2] = 0;
  }
  // Works on a copy so that the pooling option stays out of build_options, which Reshape copies
  // again for a rebuild.
  std::set<std::string> options = build_options;
  if (pooling->pool_type != 0)
    options.insert("-DPOOL_AVG");
  status =
      CreateExecuteUnit(execute_units[0], "pooling", KernelFor(output_dims, *pooling), options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLPoolingLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                      const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  PoolingLayerParam* pooling = PoolingParam(param, &status);
  if (pooling == nullptr)
    return status;
  if (inputs.empty() || outputs.empty() || execute_units.empty())
    return Status(kErrParam, "pooling acc needs one input and one output after Init");
  const DimsVector& in_dims = inputs[0]->GetDescriptor().dims;
  const DimsVector& out_dims = outputs[0]->GetDescriptor().dims;
  const int n = DimsUtils::GetDim(out_dims, 0);
  const int c4 = (DimsUtils::GetDim(out_dims, 1) + 3) / 4;
  const int out_h = DimsUtils::GetDim(out_dims, 2);
  const int out_w = DimsUtils::GetDim(out_dims, 3);
  const int in_h = DimsUtils::GetDim(in_dims, 2);
  const int in_w = DimsUtils::GetDim(in_dims, 3);
  // The record puts the horizontal value first in kernels and strides, while the dims hold height
  // before width; mind the crossing when editing.
  const int kernel_w = pooling->kernels[0];
  const int kernel_h = pooling->kernels[1];
  // The window's first column and row relative to the input. SAME pads are
  // derived from the dims here: the record holds them only after the shape
  // rule ran on it, and the layer rebuilds its record before every reshape.
  int pad_x = pooling->pads[0];
  int pad_y = pooling->pads[2];
  if (pooling->pad_type == 0) {
    pad_x = SamePadBefore(in_w, out_w, kernel_w, pooling->strides[0]);
    pad_y = SamePadBefore(in_h, out_h, kernel_h, pooling->strides[1]);
  }

  OpenCLExecuteUnit& unit = execute_units[0];
  // Held as a std::string so that the comparisons below look at characters, not at pointer values.
  const std::string kernel = KernelFor(out_dims, *pooling);
  if (unit.kernel_name != kernel) {
    // The shape now calls for the other kernel, whose arguments differ.
    std::set<std::string> options = build_options;
    if (pooling->pool_type != 0)
      options.insert("-DPOOL_AVG");
    status = CreateExecuteUnit(unit, "pooling", kernel, options);
    if (!status.IsOk()) {
      DVX_LOGE("create execute unit failed!\n");
      return status;
    }
  }

  int arg = 0;
  if (kernel == kLocalKernel) {
    OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
    const bool float_math = (runtime != nullptr && runtime->GetPrecision() == 1) ||
                            build_options.count("-DFORCE_FP32") != 0;
    // Average pooling takes 16 bytes per element in either precision; max pooling takes 8 in half.
    // With 32768 bytes of local memory that allows 2048 or 4096 elements.
    const uint64_t element_bytes = float_math || pooling->pool_type != 0 ? 16 : 8;
    // The group size is held to three limits: elements that fit local memory, the unit's largest
    // work-group, and the cells in the window, beyond which items would have nothing to reduce.
    uint64_t cap = unit.local_mem_size / element_bytes;
    cap = std::min<uint64_t>(cap, unit.workgroup_size_max);
    cap = std::min<uint64_t>(cap, static_cast<uint64_t>(kernel_w) * kernel_h);
    // For a 12 x 12 window and a group limit of 256, cap is 144 and block 128. block_w becomes 8
    // and block_h 16, and the rounded-up counts are 2 x 1 cells per item, enough to cover the
    // window.
    const uint32_t block = LargestPowerOfTwoAtMost(cap);
    const uint32_t block_w =
        LargestPowerOfTwoAtMost(std::min<uint64_t>(block, std::max(kernel_w, 1)));
    // Both are powers of two and block_w is at most block, so the division leaves no remainder.
    const uint32_t block_h = block / block_w;
    const int count_w = static_cast<int>((kernel_w + block_w - 1) / block_w);
    const int count_h = static_cast<int>((kernel_h + block_h - 1) / block_h);
    // Only the first dimension is multiplied by block, so with a local size of {block, 1, 1} each
    // group serves one output texel and the global size divides evenly: 3 channel texels at block
    // 128 give 384.
    unit.global_work_size = {static_cast<uint32_t>(c4) * block, static_cast<uint32_t>(out_w),
                             static_cast<uint32_t>(n * out_h)};
    unit.local_work_size = {block, 1, 1};
    for (uint32_t size : unit.global_work_size)
      SetIntArg(unit, arg++, static_cast<int>(size));
    SetImageArg(unit, arg++, inputs[0]);
    SetInt2Arg(unit, arg++, in_w, in_h);
    SetIntArg(unit, arg++, out_h);
    SetInt2Arg(unit, arg++, pad_x, pad_y);
    SetInt2Arg(unit, arg++, pooling->strides[0], pooling->strides[1]);
    SetInt2Arg(unit, arg++, kernel_w, kernel_h);
    SetIntArg(unit, arg++, static_cast<int>(block));
    SetInt2Arg(unit, arg++, static_cast<int>(block_w), static_cast<int>(block_h));
    SetInt2Arg(unit, arg++, count_w, count_h);
    SetImageArg(unit, arg++, outputs[0]);
    // A null value with a size reserves local memory for the kernel, here one element per item:
    // 128 items of 16 bytes take 2048.
    SetArg(unit, arg++, element_bytes * block, nullptr);
    return Status();
  }

  // Batches are stacked along the rows, so 2 batches of height 56 give 112. out_h is passed
  // separately below because this product alone does not reveal the height.
  unit.global_work_size = {static_cast<uint32_t>(c4), static_cast<uint32_t>(out_w),
                           static_cast<uint32_t>(n * out_h)};
  unit.local_work_size = Default3DLocalWorkSize(unit);
  for (uint32_t size : unit.global_work_size)
    SetIntArg(unit, arg++, static_cast<int>(size));
  SetImageArg(unit, arg++, inputs[0]);
  SetInt2Arg(unit, arg++, in_w, in_h);
  SetIntArg(unit, arg++, out_h);
  SetInt2Arg(unit, arg++, pad_x, pad_y);
  SetInt2Arg(unit, arg++, pooling->strides[0], pooling->strides[1]);
  SetInt2Arg(unit, arg++, kernel_w, kernel_h);
  SetImageArg(unit, arg++, outputs[0]);
  // Tuning replaces the default local size of the plain kernel only. The local kernel has returned
  // by now, since its group size is tied to the block arguments and cannot be varied alone.
  if (context->IsTuneEnabled())
    unit.local_work_size = LocalTune(unit, context, TuneKey(unit, *pooling));
  return Status();
}

std::shared_ptr<LayerAcc> CreateOpenCLPoolingLayerAcc() {
  return std::make_shared<OpenCLPoolingLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
