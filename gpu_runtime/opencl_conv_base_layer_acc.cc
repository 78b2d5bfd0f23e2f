/*
 * Turns a convolution's parameters and host weights into device memory, leading kernel arguments,
 * a tune key and work-group sizes. Init copies the geometry into members; UploadConvResource
 * checks the weight count against it and hands the values to UploadConvWeights, which stages them
 * and converts them into a buffer or an image. A concrete class sets conv_kind before Init and
 * use_buffer before the upload. In its Reshape it calls CheckReshapeReady first, and fills the
 * unit's global size before SetLeadingArgs and ConvTuneKey read it. The local-size rules at the
 * end are free functions that work on plain figures.
 */
#include "gpu_runtime/opencl_conv_base_layer_acc.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "gpu_runtime/buffer_image_converter.h"
#include "gpu_runtime/internal/staging_buffer.h"

namespace mirava {
namespace dvx {

namespace {

int UpDiv4(int value) {
  return (value + 3) / 4;
}

// Gives 0 for an index past the end, so a short parameter vector is never read out of range.
int Entry(const std::vector<int32_t>& values, size_t index) {
  return index < values.size() ? values[index] : 0;
}

std::string ToString(uint32_t value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

OpenCLConvBaseLayerAcc::OpenCLConvBaseLayerAcc() {
  op_name = "Conv";
}

OpenCLConvBaseLayerAcc::~OpenCLConvBaseLayerAcc() {
  bias_memory.reset();
  weights_memory.reset();
}

Status OpenCLConvBaseLayerAcc::Init(Context* context_in,
                                    LayerParam* param_in,
                                    LayerResource* resource_in,
                                    const std::vector<Blob*>& inputs,
                                    const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  auto* conv = dynamic_cast<ConvLayerParam*>(param_in);
  if (conv == nullptr) {
    DVX_LOGE("invalid conv param!\n");
    return Status(kErrInvalidInput, "invalid conv param");
  }
  kernel_x = Entry(conv->kernels, 0);
  kernel_y = Entry(conv->kernels, 1);
  pad_x = Entry(conv->pads, 0);
  // The second pad is entry 2, not 1, unlike the other vectors: pads {1, 1, 2, 2} give pad_x 1 and
  // pad_y 2.
  pad_y = Entry(conv->pads, 2);
  stride_x = Entry(conv->strides, 0);
  stride_y = Entry(conv->strides, 1);
  dilation_x = Entry(conv->dilations, 0);
  dilation_y = Entry(conv->dilations, 1);
  pad_type = conv->pad_type;
  group = conv->group;
  has_bias = conv->bias;
  activation_type = conv->activation_type;
  activation_alpha = conv->activation_alpha;
  // An empty list gives 0 channels and does not fail here; CheckReshapeReady refuses empty lists
  // later.
  input_channel = inputs.empty() ? 0 : DimsUtils::GetDim(inputs[0]->GetDescriptor().dims, 1);
  output_channel = outputs.empty() ? 0 : DimsUtils::GetDim(outputs[0]->GetDescriptor().dims, 1);
  // group < 1 is tested first, which keeps the remainder from dividing by zero. UploadConvResource
  // and UploadConvWeights later divide by group and rely on this check.
  if (group < 1 || input_channel % group != 0) {
    DVX_LOGE("invalid group size in Conv layer!\n");
    return Status(kErrLayer, "invalid group size in Conv layer");
  }
  // The depthwise kernels exist only with a 2-D global size.
  if (conv_kind == kConvDepthwise || conv_kind == 3)
    run_3d_ndrange = false;
  return Status();
}

Status OpenCLConvBaseLayerAcc::UploadConvResource(LayerResource* resource_in) {
  auto* conv = dynamic_cast<ConvolutionResource*>(resource_in);
  if (conv == nullptr) {
    DVX_LOGE("invalid conv resource!\n");
    return Status(kErrInvalidInput, "invalid conv resource");
  }
  // Declared at function scope because weights may point into it until UploadConvWeights has
  // copied the values.
  std::shared_ptr<float[]> converted;
  const float* weights = nullptr;
  int available = 0;
  if (conv->weights.GetDataType() != kFloat) {
    converted = RawBufferToFloat(conv->weights);
    weights = converted.get();
    const int element = GetBytes(conv->weights.GetDataType());
    // Counts values by the stored element size, not by the size of a float: 200 bytes of a 2-byte
    // type hold 100 values.
    available = element > 0 ? conv->weights.GetBytesSize() / element : 0;
  } else {
    weights = reinterpret_cast<const float*>(conv->weights.data());
    available = conv->weights.GetBytesSize() / 4;
  }
  if (weights == nullptr)
    return Status(kErrOpenCLAccInit, "pointer is null");
  // The filter spans only the inputs of one group: 64 outputs, 32 inputs, group 2 and a 3x3 kernel
  // need 64 * 16 * 9 = 9216 values. The first factor is widened so that the product is formed in
  // 64 bits.
  const int64_t needed =
      static_cast<int64_t>(output_channel) * (input_channel / group) * kernel_x * kernel_y;
  // UploadConvWeights receives a bare pointer and copies without a bound, so the length has to be
  // checked here.
  if (available < needed) {
    DVX_LOGE("conv weights hold %d values, %lld needed\n", available,
             static_cast<long long>(needed));
    return Status(kErrParam, "conv weights hold fewer values than the filter");
  }
  Status status = UploadConvWeights(weights);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  return UploadChannelParams(conv->bias, bias_memory, output_channel, has_bias != 0, false);
}

// Works in three steps: choose the host layout and its dims, copy that many floats into a staging
// buffer, then have the converter write the device form. dims must describe exactly what host
// points to, since both the copy size and the conversion depend on it.
Status OpenCLConvBaseLayerAcc::UploadConvWeights(const float* weights) {
  const int o = output_channel;
  const int i_all = input_channel;
  const int area = kernel_x * kernel_y;
  std::vector<float> dense;
  const float* host = weights;
  DimsVector dims = {o, i_all, kernel_y, kernel_x};
  // Expands a grouped filter so that the general kernel can treat it as ungrouped. With 4 outputs,
  // 4 inputs and group 2, output 3 belongs to group 1: its two source planes go to inputs 2 and 3,
  // and inputs 0 and 1 keep the zeros from assign. The dense copy takes group times the space of
  // the source.
  if (conv_kind == kConvGeneral && group >= 2) {
    const int ig = i_all / group;
    const int og = o / group;
    dense.assign(static_cast<size_t>(o) * i_all * area, 0.f);
    for (int oc = 0; oc < o; ++oc) {
      const int g = og > 0 ? oc / og : 0;
      for (int i = g * ig; i < g * ig + ig && i < i_all; ++i) {
        // The destination row spans all inputs, the source row only ig of them; i % ig turns the
        // absolute input index into the one within its group.
        std::memcpy(&dense[(static_cast<size_t>(oc) * i_all + i) * area],
                    &weights[(static_cast<size_t>(oc) * ig + (i % ig)) * area],
                    static_cast<size_t>(area) * sizeof(float));
      }
    }
    host = dense.data();
  } else if (conv_kind == kConvDepthwise) {
    // A depthwise filter has one plane per output channel, so the channels move to the second
    // dimension and the first becomes 1.
    dims = {1, o, kernel_y, kernel_x};
  }
  const size_t count = static_cast<size_t>(DimsUtils::Count(dims));

  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  StagingBuffer staging;
  Status status = staging.Fill(runtime, context->CommandQueue(), count, "Conv ", [&](float* data) {
    std::memcpy(data, host, count * sizeof(float));
  });
  if (!status.IsOk())
    return status;

  const int convert_type = conv_kind == kConvDepthwise ? kDWFilter : kConv2DFilter;
  BufferImageConverter converter(runtime, context->CommandQueue());
  cl_int error = CL_SUCCESS;
  if (use_buffer) {
    weights_memory = MakeOwnedMemoryHolder(kOpenCLMemoryBuffer, nullptr);
    const size_t element = runtime->GetPrecision() == 1 ? 4 : 2;
    // Both channel counts are rounded up to whole blocks of four: 10 outputs and 6 inputs with a
    // 1x1 kernel take 12 * 8 = 96 elements, which is 384 bytes at precision 1 and 192 otherwise.
    const size_t elements =
        static_cast<size_t>(UpDiv4(o) * 4) * (UpDiv4(i_all) * 4) * static_cast<size_t>(area);
    cl_mem buffer = clCreateBuffer((*runtime->Context())(), CL_MEM_READ_WRITE, elements * element,
                                   nullptr, &error);
    if (error != CL_SUCCESS || buffer == nullptr) {
      DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
      if (buffer)
        clReleaseMemObject(buffer);
      return Status(kErrOpenCLMalloc, "OpenCL Conv malloc memory failed");
    }
    weights_memory->SetData(new cl_mem(buffer), true);
    return converter.ConvertBufferToBuffer(staging.holder(), convert_type, dims,
                                           weights_memory.get(), true);
  }
  // A texel holds four output channels, so only the outputs are divided by 4. For 10 outputs, 6
  // inputs and a 3x3 kernel the image is 6 wide and 3 * 9 = 27 high; a depthwise filter with 10
  // outputs is 9 wide and 3 high.
  const size_t width = conv_kind == kConvDepthwise ? area : i_all;
  const size_t height =
      conv_kind == kConvDepthwise ? UpDiv4(o) : static_cast<size_t>(UpDiv4(o)) * area;
  cl_mem image = CreateRgbaImage2D(runtime, CL_MEM_READ_WRITE,
                                   runtime->GetPrecision() == 1 ? CL_FLOAT : CL_HALF_FLOAT, width,
                                   height, &error);
  if (error != CL_SUCCESS || image == nullptr) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    if (image)
      clReleaseMemObject(image);
    return Status(kErrOpenCLMalloc, "OpenCL Conv malloc memory failed");
  }
  // Assigned only once the image exists, so a failed creation leaves the member as it was.
  weights_memory = MakeOwnedMemoryHolder(kOpenCLMemoryImage, image);
  return converter.ConvertBufferToImage(staging.holder(), convert_type, dims, weights_memory.get(),
                                        true);
}

Status OpenCLConvBaseLayerAcc::CheckReshapeReady(const std::vector<Blob*>& inputs,
                                                 const std::vector<Blob*>& outputs) const {
  if (inputs.empty() || outputs.empty())
    return Status(kErrParam, "conv acc needs one input and one output");
  // SetLeadingArgs dereferences both holders and takes the first blob of each list without a test,
  // so Reshape has to stop here when one is absent.
  if (!weights_memory || !bias_memory)
    return Status(kErrOpenCLAccReshape, "conv acc reshaped before a successful Init");
  return Status();
}

int OpenCLConvBaseLayerAcc::SetLeadingArgs(OpenCLExecuteUnit& unit,
                                           const std::vector<Blob*>& inputs,
                                           const std::vector<Blob*>& outputs) const {
  // Blob memory references and holders both give the slot of a cl_mem.
  const void* mems[] = {inputs[0]->GetMemoryRef().base, weights_memory->slot(), bias_memory->slot(),
                        outputs[0]->GetMemoryRef().base};
  // A 2-D unit uses arguments 0 and 1 for its extents and 2 to 5 for memory, and returns 6; a 3-D
  // unit returns 7. Callers continue from the returned index, so they need no case for the number
  // of dimensions.
  cl_uint index = 0;
  for (uint32_t extent : unit.global_work_size) {
    const int value = static_cast<int>(extent);
    unit.kernel.setArg(index++, sizeof(value), &value);
  }
  for (const void* mem : mems)
    unit.kernel.setArg(index++, sizeof(cl_mem), mem);
  return static_cast<int>(index);
}

// The key ends with the global extents, so each shape gets its own tuning result, as in
// "param[kernel_1_1_pad_0_0_stride_1_1_dilation_1_1_pad_0_group_1]_global_30_20" after the two
// names. The second pad field is pad_type. The parts added here hold no white space, which the
// tune cache file uses as its separator. Changing the format makes saved entries unreachable.
std::string OpenCLConvBaseLayerAcc::ConvTuneKey(const OpenCLExecuteUnit& unit) const {
  std::string key = unit.program_name + "_" + unit.kernel_name + "_" + "param[" + "kernel_" +
                    IntToString(kernel_x) + "_" + IntToString(kernel_y) + "_pad_" +
                    IntToString(pad_x) + "_" + IntToString(pad_y) + "_stride_" +
                    IntToString(stride_x) + "_" + IntToString(stride_y) + "_dilation_" +
                    IntToString(dilation_x) + "_" + IntToString(dilation_y) + "_pad_" +
                    IntToString(pad_type) + "_" + "group_" + IntToString(group) + "]_global";
  for (uint32_t size : unit.global_work_size)
    key += "_" + ToString(size);
  return key;
}

std::vector<uint32_t> ConvLocalSize2D(OpenCLConvBaseLayerAcc* acc,
                                      const std::vector<uint32_t>& global,
                                      uint32_t max_workgroup_size,
                                      uint32_t subgroup_size) {
  // Fewer than two extents also give an empty result, because the search reads global[0] and
  // global[1].
  if (acc->gpu_type != kGpuAdreno || global.size() < 2)
    return {};
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  return SearchLocalSize2D(global[0], global[1], max_workgroup_size, subgroup_size,
                           runtime->GetComputeUnits(), acc->gpu_model);
}

namespace {

// Gathers the device queries in one place, so the rules that take ConvLocalSizeFigures are plain
// arithmetic and can be run with any numbers.
ConvLocalSizeFigures Figures(bool two_channel_blocks) {
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  ConvLocalSizeFigures figures;
  figures.cache_bytes = runtime->GetGlobalMemCacheSize();
  figures.compute_units = runtime->GetComputeUnits();
  figures.two_channel_blocks = two_channel_blocks;
  return figures;
}

// The depth extent shared by the 3-D rules: min(G2, d), falling back to
// `fallback` when that is 0, then bounded by what the group leaves.
uint32_t DepthExtent(uint32_t g2, uint64_t d, uint32_t fallback, uint32_t room) {
  // With g2 20, d 0, fallback 4 and room 3 the result is 3: the fallback replaces the 0 and is
  // then cut to the room. Bounding by room comes last so that it also holds for the fallback; the
  // final maximum keeps the extent from being 0, which OpenCL does not accept as a local size.
  uint64_t l2 = std::min<uint64_t>(g2, d);
  if (l2 == 0)
    l2 = fallback;
  l2 = std::min<uint64_t>(l2, room);
  return static_cast<uint32_t>(std::max<uint64_t>(l2, 1));
}

}  // namespace

std::vector<uint32_t> ConvLocalSize3DKernel3x3(OpenCLConvBaseLayerAcc* acc,
                                               const std::vector<uint32_t>& global,
                                               uint32_t max_workgroup_size) {
  return ConvLocalSize3DKernel3x3(Figures(acc->two_channel_blocks), global, max_workgroup_size);
}

std::vector<uint32_t> ConvLocalSize3DGeneral(OpenCLConvBaseLayerAcc* acc,
                                             const std::vector<uint32_t>& global,
                                             uint32_t kernel_area,
                                             uint32_t max_workgroup_size) {
  return ConvLocalSize3DGeneral(Figures(acc->two_channel_blocks), global, kernel_area,
                                max_workgroup_size);
}

std::vector<uint32_t> Conv1x1LocalSize3D(OpenCLConvBaseLayerAcc* acc,
                                         const std::vector<uint32_t>& global,
                                         uint32_t max_workgroup_size) {
  return Conv1x1LocalSize3D(Figures(acc->two_channel_blocks), global, max_workgroup_size);
}

// Fills the second extent first, then the first, and gives the third what the cache and the group
// limit leave. With 131072 cache bytes, 4 units, no CB2, global {32, 20, 100} and a limit of 256:
// m is 4, the plane 4 * 20 = 80, d is 682 / 80 / 2 = 4, and the room of 256 / 80 = 3 cuts it,
// giving {4, 20, 3}. global[1] must not be 0, as local[1] is a divisor.
std::vector<uint32_t> ConvLocalSize3DKernel3x3(const ConvLocalSizeFigures& device,
                                               const std::vector<uint32_t>& global,
                                               uint32_t max_workgroup_size) {
  std::vector<uint32_t> local = {1, 1, 1};
  if (max_workgroup_size == 0 || global.size() < 3)
    return local;
  uint32_t m = static_cast<uint32_t>(device.cache_bytes / 16384);
  // m ends up between 1 and 4. It must not be 0, because the rounding of d divides by it.
  m = std::min<uint32_t>(m, 4);
  if (m < 2)
    m = 1;
  const uint32_t half = device.compute_units >= 2 ? device.compute_units / 2 : 1;
  const uint32_t cb2 = device.two_channel_blocks ? 1 : 0;
  local[1] = std::min(global[1], max_workgroup_size);
  local[0] = std::min({global[0], m, max_workgroup_size / local[1]});
  const uint64_t plane = static_cast<uint64_t>(std::max<uint32_t>(local[0], 1)) * local[1];
  uint64_t d = device.cache_bytes / (cb2 * 128 + 192) / plane / half;
  // Rounds d up to a multiple of m, 5 becoming 8 for m 4. A d of 0 stays 0 and makes DepthExtent
  // use its fallback.
  d = (d + m - 1) / m * m;
  local[2] = DepthExtent(global[2], d, std::min(global[2], m),
                         static_cast<uint32_t>(max_workgroup_size / plane));
  return local;
}

std::vector<uint32_t> ConvLocalSize3DGeneral(const ConvLocalSizeFigures& device,
                                             const std::vector<uint32_t>& global,
                                             uint32_t kernel_area,
                                             uint32_t max_workgroup_size) {
  std::vector<uint32_t> local = {1, 1, 1};
  if (max_workgroup_size == 0 || global.size() < 3)
    return local;
  // Unlike in the 3x3 rule, m has no upper cap here; it serves only as the depth fallback.
  uint32_t m = static_cast<uint32_t>(device.cache_bytes / 16384);
  if (m == 0)
    m = 1;
  const uint32_t cb2 = device.two_channel_blocks ? 1 : 0;
  local[1] = std::min(global[1], max_workgroup_size);
  // Up to 3 the whole extent is taken, since a quarter of it would round down to 0.
  local[0] = global[0] <= 3 ? global[0] : global[0] / 4;
  local[0] = std::min(local[0], max_workgroup_size / local[1]);
  const uint64_t plane = static_cast<uint64_t>(std::max<uint32_t>(local[0], 1)) * local[1];
  const uint64_t area = std::max<uint32_t>(kernel_area, 1);
  const uint64_t units = std::max<uint32_t>(device.compute_units, 1);
  // The factor 8 is applied after the truncating divisions, so d is 0 or a multiple of 8. With
  // 131072 cache bytes, area 25, a plane of 4 * 10 and 4 units, 682 / 25 / 40 is already 0; a
  // global[2] of 60 then becomes the fallback, and a limit of 256 cuts it to 6.
  const uint64_t d = 8 * (device.cache_bytes / (cb2 * 128 + 192) / area / plane / units);
  local[0] = std::max<uint32_t>(local[0], 1);
  local[2] = DepthExtent(global[2], d, global[2] < 128 ? global[2] : m,
                         static_cast<uint32_t>(max_workgroup_size / plane));
  return local;
}

std::vector<uint32_t> Conv1x1LocalSize3D(const ConvLocalSizeFigures& device,
                                         const std::vector<uint32_t>& global,
                                         uint32_t max_workgroup_size) {
  std::vector<uint32_t> local = {1, 1, 1};
  if (max_workgroup_size == 0 || global.size() < 3)
    return local;
  uint32_t m = static_cast<uint32_t>(device.cache_bytes / 16384);
  if (m == 0)
    m = 1;
  const uint32_t cb2 = device.two_channel_blocks ? 1 : 0;
  local[1] = std::min(global[1], max_workgroup_size);
  // A second extent of at least m, or of at least 2 with 128 or more in the first, limits the
  // first extent to m. Otherwise an eighth of the first is tried, and a quarter, but no less than
  // m, if that is below m: for m 8, 80 gives 10 and 40 also gives 10.
  if (local[1] >= m) {
    local[0] = std::min(global[0], m);
  } else if (local[1] >= 2 && global[0] >= 128) {
    local[0] = std::min(global[0], m);
  } else {
    local[0] = global[0] / 8;
    if (local[0] < m)
      local[0] = std::max(global[0] / 4, m);
  }
  // Applied after all three branches, since none of them looks at the group limit; it keeps the
  // plane within max_workgroup_size and the room below at 1 or more.
  local[0] = std::max<uint32_t>(std::min(local[0], max_workgroup_size / local[1]), 1);
  const uint64_t plane = static_cast<uint64_t>(local[0]) * local[1];
  const uint64_t units = std::max<uint32_t>(device.compute_units, 1);
  const uint64_t d = device.cache_bytes / (cb2 * 128 + 192) / plane / units;
  // Twice the cache share is allowed here. With 131072 cache bytes, CB2, 4 units and a plane of 4
  // * 25, d is 409 / 100 / 4 = 1, so the depth is 2 if global[2] and the room permit.
  local[2] = DepthExtent(global[2], 2 * d, std::min(global[2], m),
                         static_cast<uint32_t>(max_workgroup_size / plane));
  return local;
}

}  // namespace dvx
}  // namespace mirava
