// The parameter records a vexa OpenCL layer builds for its dvx accelerator:
// the LayerParam base, the convolution and pooling records and those of the
// other GPU layer types, and the resource records of the layers with
// constant data. A record is handed to an accelerator as a shared copy made
// by Clone; resources are owned by the layer and deleted through
// LayerResource.
//
//   auto param = std::make_shared<ConvLayerParam>();
//   param->kernels = {3, 3};
//   std::shared_ptr<LayerParam> copy = param->Clone();
//
// Threads: plain records; shared copies count references atomically.
// Errors: none.
#ifndef GPU_RUNTIME_LAYER_PARAM_H_
#define GPU_RUNTIME_LAYER_PARAM_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gpu_runtime/raw_buffer.h"

namespace mirava {
namespace dvx {

// Base of every layer resource record (constants an accelerator uploads).
class LayerResource {
 public:
  virtual ~LayerResource() = default;
};

class LayerParam {
 public:
  virtual ~LayerParam() = default;
  virtual void EmptyHook() {}
  // A new record of the same class holding a copy of every field.
  virtual std::shared_ptr<LayerParam> Clone() const { return std::make_shared<LayerParam>(*this); }

  std::string type;
  std::string name;
  // A flag block that no operation of this system reads or sets; zero in a
  // new record and kept by copies.
  bool quantized = false;
  bool dynamic_range_quantized = false;
  int32_t reserved_flags = 0;
  // Option words; the convolution accelerator looks for
  // "opencl_use_unoptimized_conv".
  std::set<std::string> extra_flags;
};

class ConvLayerParam : public LayerParam {
 public:
  std::shared_ptr<LayerParam> Clone() const override {
    return std::make_shared<ConvLayerParam>(*this);
  }

  // -1 explicit pads, 0 SAME, 1 VALID (whole windows), 2 FULL (refused).
  int32_t pad_type = -1;
  int32_t input_channel = 0;
  int32_t output_channel = 0;
  std::vector<int32_t> pads;       // left, right, top, bottom
  std::vector<int32_t> kernels;    // w, h
  std::vector<int32_t> strides;    // w, h
  std::vector<int32_t> dilations;  // w, h
  int32_t group = 1;
  int32_t bias = 0;
  int32_t activation_type = 0;
  int32_t reserved = 0;  // read by no operation
  float activation_alpha = 0.f;
};

class PoolingLayerParam : public LayerParam {
 public:
  std::shared_ptr<LayerParam> Clone() const override {
    return std::make_shared<PoolingLayerParam>(*this);
  }

  int32_t pool_type = 0;  // 0 max, other values average
  int32_t pad_type = -1;
  int32_t ceil_mode = 1;
  std::vector<int32_t> pads;
  std::vector<int32_t> kernels;
  std::vector<int32_t> kernels_params;
  std::vector<int32_t> strides;
  std::vector<int32_t> kernel_indexes;
  int32_t is_adaptive_pool = 0;
  int32_t is_global_pool = 0;
  std::vector<int32_t> output_shape;
};

// The record classes below differ only in their fields; each clones into a
// shared copy of its own class.
#define DVX_LAYER_PARAM_CLONE(Class)                   \
  std::shared_ptr<LayerParam> Clone() const override { \
    return std::make_shared<Class>(*this);             \
  }

// Concat: `axis` indexes the blobs' dims (0 N, 1 C, 2 H, 3 W for 4-D blobs);
// the shape rule writes a normalised (non-negative) value back.
class ConcatLayerParam : public LayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(ConcatLayerParam)
  int32_t axis = 0;
};

class ReshapeLayerParam : public LayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(ReshapeLayerParam)
  int32_t reshape_type = 0;    // element order: 0 NCHW, 1 NHWC
  int32_t axis = 0;            // first input dim the shape replaces
  int32_t num_axes = 0;        // shape entries used; -1 all (the shape rule resolves it)
  std::vector<int32_t> shape;  // 0 copies the input's dim, one -1 is inferred
};

class ReorgLayerParam : public LayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(ReorgLayerParam)
  int32_t stride = 0;
  bool forward = false;
  int32_t mode = 0;  // 0 block offset major, other values block offset minor
};

class PixelShuffleLayerParam : public LayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(PixelShuffleLayerParam)
  int32_t upscale_factor = 0;
};

class UpsampleLayerParam : public LayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(UpsampleLayerParam)
  int32_t mode = 0;  // 1 nearest, 2 bilinear, 3 cubic
  int32_t align_corners = 0;
  std::vector<float> scales;  // height, width, 1
  std::vector<int32_t> dims;  // output height, output width, 0
};

class PReluLayerParam : public LayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(PReluLayerParam)
  int32_t channel_shared = 0;
};

class PReluLayerResource : public LayerResource {
 public:
  RawBuffer slope_handle;
};

class HardSigmoidLayerParam : public LayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(HardSigmoidLayerParam)
  float alpha = 0.f;
  float beta = 0.f;
};

// How an operand of an element-wise operation relates to the output dims,
// after the operand's dims are padded with leading 1s to the output's length.
enum BroadcastKind : int32_t {
  BROADCAST_NONE = 0,     // equal dims
  BROADCAST_SINGLE = 1,   // one element
  BROADCAST_CHANNEL = 2,  // {1, C, 1, 1}
  BROADCAST_CHW = 3,      // equal from dim 1 on
  BROADCAST_HW = 4,       // equal from dim 2 on
  BROADCAST_WIDTH = 5,    // equal from dim 3 on, one channel
  BROADCAST_GENERAL = 6,
  BROADCAST_CW = 8,  // equal from dim 3 on, more than one channel
};

class BroadcastLayerParam : public LayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(BroadcastLayerParam)
  int32_t input0_broadcast_kind = -1;
  int32_t input1_broadcast_kind = -1;
  int32_t constant_input_index = 1;  // operand position of a constant operand
};

class HardSwishLayerParam : public BroadcastLayerParam {
 public:
  DVX_LAYER_PARAM_CLONE(HardSwishLayerParam)
  float alpha = 0.f;
  float beta = 0.f;
};

#undef DVX_LAYER_PARAM_CLONE

class BroadcastLayerResource : public LayerResource {
 public:
  RawBuffer constant;
  std::vector<int32_t> constant_dims;
};

// Weights {outputs, input channels per group, kernel h, kernel w} and the
// bias (one value per output, empty without one); the two further buffers
// stay empty.
class ConvolutionResource : public LayerResource {
 public:
  RawBuffer weights;
  RawBuffer bias;
  RawBuffer reserved0;
  RawBuffer reserved1;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_LAYER_PARAM_H_
