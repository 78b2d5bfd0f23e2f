// The parameter records a vexa OpenCL layer builds for its dvx accelerator:
// the LayerParam base and the convolution and pooling records. A record is
// handed to an accelerator as a shared copy made by Clone.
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

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_LAYER_PARAM_H_
