// OpenCLConvBaseLayerAcc: what the 1x1, general and depthwise convolution
// accelerators share. Init copies the geometry out of the ConvLayerParam and
// checks the group; UploadConvResource puts the filter (a grouped filter
// expanded into a dense one for the general kind) and the bias on the
// device in the layouts the convolution programs read; ConvTuneKey names a
// unit's geometry in the tune cache; the local-size rules below size the
// work-groups of the convolution kernels.
//
//   conv_kind = 1;                                  // in the concrete Init
//   Status status = OpenCLConvBaseLayerAcc::Init(context, param, resource, in, out);
//   status = UploadConvResource(resource);          // after use_buffer is set
//
// Filter layouts (O outputs, I inputs, kernel kx by ky): general and 1x1 an
// image I wide and ceil(O/4)*ky*kx high, texel (i, b*ky*kx + r*kx + c)
// holding output channels 4b..4b+3; depthwise an image ky*kx wide and
// ceil(O/4) high; with use_buffer a packed buffer of ceil(O/4)*4 *
// ceil(I/4)*4 * ky*kx elements. The bias is an image ceil(O/4) wide (a
// buffer with use_buffer), zero without a bias term.
//
// Threads: the thread that drives the net. Ownership: the accelerator owns
// its filter and bias memory; context, param and resource are borrowed.
// Errors (Status): 0x1004 "invalid conv param" / "invalid conv resource",
// 0x3000 "invalid group size in Conv layer", 0xA003 "pointer is null",
// 0xA007/0xA008/0xA009 "OpenCL Conv malloc memory failed" / "... MemMap
// failed" / "... MemUnMap failed", or the conversion's status.
//
// Departures from the described behaviour:
// - the weight buffer was read for O * I/group * ky * kx floats whatever it
//   held; a shorter buffer now fails with 0x1000 "conv weights hold fewer
//   values than the filter" before anything is staged;
// - Reshape of every convolution accelerator was described as never
//   failing; without an input or an output it gives 0x1000 "conv acc needs
//   one input and one output", before a successful Init 0xA004 "conv acc
//   reshaped before a successful Init" (an index past an empty list, a
//   null filter or bias);
// - the 3-D local-size rules and the 1x1 WB1 choice take a compute-unit
//   count, kernel area or L0 of 0 as 1 (described: a division by zero when
//   the runtime's query failed); a missing kernels, pads, strides or
//   dilations entry reads 0 (described: read past the record's vector); a
//   record of another class counts as none.
#ifndef GPU_RUNTIME_OPENCL_CONV_BASE_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_CONV_BASE_LAYER_ACC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

// Values of ConvLayerParam::activation_type, as the programs name them.
enum ConvActivationType : int32_t {
  kActivationNone = 0x0000,
  kActivationReLU = 0x0001,
  kActivationReLU6 = 0x0002,
  kActivationLeakyReLU = 0x0010,
  kActivationSigmoid = 0x0011,
  kActivationSigmoidMul = 0x0100,
};

// conv_kind values.
enum ConvKind : int32_t { kConvGeneral = 0, kConvOneByOne = 1, kConvDepthwise = 2 };

class OpenCLConvBaseLayerAcc : public OpenCLLayerAcc {
 public:
  OpenCLConvBaseLayerAcc();
  ~OpenCLConvBaseLayerAcc() override;

  // The shared first step of every concrete Init; conv_kind must be set.
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Filter and bias of a ConvolutionResource to the device.
  Status UploadConvResource(LayerResource* resource);
  // `weights`: O * I/group * ky * kx floats in {O, I/group, ky, kx} order.
  Status UploadConvWeights(const float* weights);
  // "<program>_<kernel>_param[kernel_..._group_<g>]_global_<g0>_<g1>[_<g2>]".
  std::string ConvTuneKey(const OpenCLExecuteUnit& unit) const;

  friend std::vector<uint32_t> ConvLocalSize2D(OpenCLConvBaseLayerAcc* acc,
                                               const std::vector<uint32_t>& global,
                                               uint32_t max_workgroup_size,
                                               uint32_t subgroup_size);
  friend std::vector<uint32_t> ConvLocalSize3DKernel3x3(OpenCLConvBaseLayerAcc* acc,
                                                        const std::vector<uint32_t>& global,
                                                        uint32_t max_workgroup_size);
  friend std::vector<uint32_t> ConvLocalSize3DGeneral(OpenCLConvBaseLayerAcc* acc,
                                                      const std::vector<uint32_t>& global,
                                                      uint32_t kernel_area,
                                                      uint32_t max_workgroup_size);
  friend std::vector<uint32_t> Conv1x1LocalSize3D(OpenCLConvBaseLayerAcc* acc,
                                                  const std::vector<uint32_t>& global,
                                                  uint32_t max_workgroup_size);

 protected:
  // Reshape's first check: a blob on either side (kErrParam) and the filter
  // and bias of a successful Init (kErrOpenCLAccReshape).
  Status CheckReshapeReady(const std::vector<Blob*>& inputs,
                           const std::vector<Blob*>& outputs) const;
  // The arguments every convolution kernel starts with: the unit's global
  // extents, then the input, filter, bias and output memory. Returns the
  // next argument's index.
  int SetLeadingArgs(OpenCLExecuteUnit& unit,
                     const std::vector<Blob*>& inputs,
                     const std::vector<Blob*>& outputs) const;

  int32_t input_channel = 0;
  int32_t output_channel = 0;
  int32_t kernel_x = 0;
  int32_t kernel_y = 0;
  int32_t pad_x = 0;
  int32_t pad_y = 0;
  int32_t stride_x = 0;
  int32_t stride_y = 0;
  int32_t dilation_x = 0;
  int32_t dilation_y = 0;
  int32_t pad_type = 0;
  int32_t group = 0;
  int32_t has_bias = 0;
  int32_t activation_type = 0;
  float activation_alpha = 0.f;
  std::shared_ptr<OpenCLMemoryHolder> weights_memory;
  std::shared_ptr<OpenCLMemoryHolder> bias_memory;
  int32_t conv_kind = kConvGeneral;
  bool two_channel_blocks = false;
  bool stride_one = false;
  bool width_block_one = false;
  bool local_reduction = false;
};

// Local sizes of the convolution kernels. 2-D: the Adreno search, empty on
// other GPUs (the driver chooses). 3-D: {1, 1, 1} when max_workgroup_size is
// 0, else sized from the device's cache and compute units.
std::vector<uint32_t> ConvLocalSize2D(OpenCLConvBaseLayerAcc* acc,
                                      const std::vector<uint32_t>& global,
                                      uint32_t max_workgroup_size,
                                      uint32_t subgroup_size);
std::vector<uint32_t> ConvLocalSize3DKernel3x3(OpenCLConvBaseLayerAcc* acc,
                                               const std::vector<uint32_t>& global,
                                               uint32_t max_workgroup_size);
std::vector<uint32_t> ConvLocalSize3DGeneral(OpenCLConvBaseLayerAcc* acc,
                                             const std::vector<uint32_t>& global,
                                             uint32_t kernel_area,
                                             uint32_t max_workgroup_size);
std::vector<uint32_t> Conv1x1LocalSize3D(OpenCLConvBaseLayerAcc* acc,
                                         const std::vector<uint32_t>& global,
                                         uint32_t max_workgroup_size);

// What the 3-D rules read besides the sizes: the forms above pass the
// runtime's global memory cache size and compute units and the
// accelerator's CB2 variant.
struct ConvLocalSizeFigures {
  uint64_t cache_bytes = 0;
  uint32_t compute_units = 0;
  bool two_channel_blocks = false;
};

std::vector<uint32_t> ConvLocalSize3DKernel3x3(const ConvLocalSizeFigures& figures,
                                               const std::vector<uint32_t>& global,
                                               uint32_t max_workgroup_size);
std::vector<uint32_t> ConvLocalSize3DGeneral(const ConvLocalSizeFigures& figures,
                                             const std::vector<uint32_t>& global,
                                             uint32_t kernel_area,
                                             uint32_t max_workgroup_size);
std::vector<uint32_t> Conv1x1LocalSize3D(const ConvLocalSizeFigures& figures,
                                         const std::vector<uint32_t>& global,
                                         uint32_t max_workgroup_size);

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_CONV_BASE_LAYER_ACC_H_
