/*
 * Gives layers their default behaviour, wraps one layer inside another, and builds or runs single
 * layers outside a net. The base methods accept any parameters and weights and refuse to compute,
 * except that an in-place layer gets its out-of-place forward for free by cloning the input. A
 * wrapper owns its inner layer and passes calls down: settings flow inward before parameters are
 * loaded or the pipeline is created, and capability flags flow back out after each set-up step.
 * The order throughout is load_param, load_model, create_pipeline, forward, destroy_pipeline.
 * Results are 0 for success, -1 for unsupported and -100 for a failed allocation, or a layer's own
 * code.
 */
#include "nn_runtime/layer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "nn_runtime/layer_registry.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

// Every capability starts off, so a layer must switch on what it supports. The typeindex of -1
// lies outside the registry's range, which starts at 0.
Layer::Layer()
    : single_blob_io(false),
      supports_in_place(false),
      supports_gpu_blobs(false),
      supports_opencl(false),
      supports_packing(false),
      supports_bf16_storage(false),
      supports_fp16_storage(false),
      supports_int8_storage(false),
      supports_image_blobs(false),
      reserved_flag_a(false),
      reserved_flag_b(false),
      feature_mask(0),
      userdata(nullptr),
      typeindex(-1) {}

Layer::~Layer() = default;

// Layers come from the runtime's allocation hook, so they must go back through the matching
// operator delete below. A null from the hook becomes std::bad_alloc, because a constructor must
// not run on null storage.
void* Layer::operator new(size_t size) {
  void* pointer = hooked_malloc(size);
  if (!pointer)
    throw std::bad_alloc();
  return pointer;
}

void Layer::operator delete(void* pointer) {
  hooked_free(pointer);
}

int Layer::load_param(const ParamDict&) {
  return 0;
}

int Layer::load_model(ModelBin&) {
  return 0;
}

int Layer::create_pipeline(const NetOptions&) {
  return 0;
}

int Layer::destroy_pipeline(const NetOptions&) {
  return 0;
}

// Clones every bottom into the top of the same index, then lets the in-place version rewrite the
// clones, so the inputs stay untouched. An empty clone stops the loop with -100, leaving top_blobs
// resized and partly filled. A layer that sets supports_in_place without overriding
// forward_in_place still ends with -1.
int Layer::forward(const std::vector<Mat>& bottom_blobs,
                   std::vector<Mat>& top_blobs,
                   const NetOptions& opt) const {
  if (!supports_in_place)
    return -1;
  top_blobs.resize(bottom_blobs.size());
  for (size_t i = 0; i < bottom_blobs.size(); i++) {
    top_blobs[i] = bottom_blobs[i].clone(opt.blob_alloc);
    if (top_blobs[i].empty())
      return -100;
  }
  return forward_in_place(top_blobs, opt);
}

int Layer::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (!supports_in_place)
    return -1;
  top_blob = bottom_blob.clone(opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  return forward_in_place(top_blob, opt);
}

int Layer::forward_in_place(std::vector<Mat>&, const NetOptions&) const {
  return -1;
}

int Layer::forward_in_place(Mat&, const NetOptions&) const {
  return -1;
}

void Layer::bind_opencl_context(dvx::OpenCLContext*) {}

int Layer::infer_output_shape_opencl(const std::vector<Mat>&, std::vector<Mat>&) {
  return -1;
}

int Layer::reshape_opencl(const std::vector<dvx::OpenCLMat>&,
                          std::vector<dvx::OpenCLMat>&,
                          const NetOptions&) {
  return -1;
}

int Layer::forward_opencl(const std::vector<dvx::OpenCLMat>&,
                          std::vector<dvx::OpenCLMat>&,
                          const NetOptions&) {
  return -1;
}

// The inner layer must not be null, since its flags are read here. Its userdata, shapes and
// feature mask are overwritten with the wrapper's fresh defaults.
LayerWrapper::LayerWrapper(Layer* inner_layer) : inner(inner_layer) {
  sync_to_inner();
  copy_flags_from_inner();
}

LayerWrapper::~LayerWrapper() {
  delete inner;
}

// Copies, not references: a field changed on the wrapper later reaches the inner layer only at the
// next load_param or create_pipeline, as load_model does not sync.
void LayerWrapper::sync_to_inner() {
  if (!inner)
    return;
  inner->userdata = userdata;
  inner->bottoms = bottoms;
  inner->tops = tops;
  inner->bottom_shapes = bottom_shapes;
  inner->top_shapes = top_shapes;
  inner->feature_mask = feature_mask;
}

// Callers look only at the wrapper's flags, so these must follow the inner layer, which may change
// them during set-up. GPU and image blobs are forced off whatever the inner layer says, and
// supports_opencl is not copied.
void LayerWrapper::copy_flags_from_inner() {
  single_blob_io = inner->single_blob_io;
  supports_in_place = inner->supports_in_place;
  supports_packing = inner->supports_packing;
  supports_bf16_storage = inner->supports_bf16_storage;
  supports_fp16_storage = inner->supports_fp16_storage;
  supports_int8_storage = inner->supports_int8_storage;
  supports_gpu_blobs = false;
  supports_image_blobs = false;
  reserved_flag_a = false;
  reserved_flag_b = false;
}

int LayerWrapper::load_param(const ParamDict& pd) {
  sync_to_inner();
  const int result = inner->load_param(pd);
  copy_flags_from_inner();
  return result;
}

int LayerWrapper::load_model(ModelBin& mb) {
  const int result = inner->load_model(mb);
  copy_flags_from_inner();
  return result;
}

int LayerWrapper::create_pipeline(const NetOptions& opt) {
  sync_to_inner();
  const int result = inner->create_pipeline(opt);
  copy_flags_from_inner();
  return result;
}

int LayerWrapper::destroy_pipeline(const NetOptions& opt) {
  return inner->destroy_pipeline(opt);
}

int LayerWrapper::forward(const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt) const {
  return inner->forward(bottom_blobs, top_blobs, opt);
}

int LayerWrapper::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return inner->forward(bottom_blob, top_blob, opt);
}

int LayerWrapper::forward_in_place(std::vector<Mat>& bottom_top_blobs,
                                   const NetOptions& opt) const {
  return inner->forward_in_place(bottom_top_blobs, opt);
}

int LayerWrapper::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return inner->forward_in_place(bottom_top_blob, opt);
}

// LeakyReLU reads one float from params, Clip and HardSwish two; the other types never touch it,
// so it may be empty for them.
float apply_activation_scalar(float value, int activation_type, const Mat& params) {
  const float* p = static_cast<const float*>(params.data);
  switch (activation_type) {
    case kActivationReLU:
      // max(NaN, 0) is 0: the comparison is false for a NaN.
      return value > 0.f ? value : 0.f;
    case kActivationLeakyReLU:
      return value * (value > 0.f ? 1.f : p[0]);
    // A NaN fails the first comparison and becomes p[0]. If the bounds are reversed, the result is
    // p[1].
    case kActivationClip: {
      const float low = value > p[0] ? value : p[0];
      return low > p[1] ? p[1] : low;
    }
    case kActivationSigmoid: {
      // 88.37626 keeps exp within single precision on both sides.
      constexpr float kExpLimit = 88.37625885009766f;
      const float t = std::min(std::max(value, -kExpLimit), kExpLimit);
      return 1.f / (1.f + std::exp(-t));
    }
    // For large values exp overflows to infinity, tanh then gives 1 and the value itself comes
    // back.
    case kActivationMish:
      return value * std::tanh(std::log(std::exp(value) + 1.f));
    // With alpha 0.2 and beta 0.5 the bounds are -2.5 and 2.5. At 2.5 the factor 0.2 * 2.5 + 0.5
    // is 1, so the curve joins the identity without a step; at -2.5 it is 0.
    case kActivationHardSwish: {
      const float alpha = p[0];
      const float beta = p[1];
      const float lower = -beta / alpha;
      const float upper = lower + 1.f / alpha;
      if (value < lower)
        return 0.f;
      if (value > upper)
        return value;
      return value * (alpha * value + beta);
    }
    default:
      return value;
  }
}

Layer* new_activation_layer(int activation_type, const Mat& params, const NetOptions& opt) {
  const float* p = static_cast<const float*>(params.data);
  int index = -1;
  ParamDict pd;
  switch (activation_type) {
    case kActivationReLU:
      index = LayerType::ReLU;
      break;
    // Same layer type as plain ReLU; only the slope stored under key 0 tells them apart.
    case kActivationLeakyReLU:
      index = LayerType::ReLU;
      pd.set_float(0, p[0]);
      break;
    case kActivationClip:
      index = LayerType::Clip;
      pd.set_float(0, p[0]);
      pd.set_float(1, p[1]);
      break;
    case kActivationSigmoid:
      index = LayerType::Sigmoid;
      break;
    case kActivationMish:
      index = LayerType::Mish;
      break;
    case kActivationHardSwish:
      index = LayerType::HardSwish;
      pd.set_float(0, p[0]);
      pd.set_float(1, p[1]);
      break;
    default:
      return nullptr;
  }
  Layer* layer = new_cpu_layer(index);
  if (!layer)
    return nullptr;
  // These types have no weights; a failed set-up still hands the layer out.
  layer->load_param(pd);
  layer->create_pipeline(opt);
  return layer;
}

LayerWrapper* new_layer_wrapped(int index) {
  if (index < 0 || index >= kLayerTypeCount)
    return nullptr;
  // Held here until the wrapper owns it: the wrapper's allocation may throw.
  std::unique_ptr<Layer> inner(new_cpu_layer(index));
  if (!inner)
    return nullptr;
  LayerWrapper* wrapper = new LayerWrapper(inner.get());
  // Must follow construction directly: from here the wrapper's destructor deletes the inner layer,
  // and keeping it in both owners would free it twice.
  inner.release();
  wrapper->typeindex = index;
  return wrapper;
}

// Each step runs only if the previous ones returned 0, and the first failing code is returned. The
// weights are therefore not read when load_param fails. The result of destroy_pipeline is ignored,
// so it cannot mask that code.
int run_layer_once(int index,
                   const ParamDict& pd,
                   const Mat* weights,
                   const Mat& bottom_blob,
                   Mat& top_blob,
                   const NetOptions& opt,
                   const std::string& name) {
  Layer* layer = new_cpu_layer(index);
  if (!layer)
    return -100;
  layer->name = name;
  int code = layer->load_param(pd);
  if (code == 0) {
    MatArrayModelBin model_bin(weights);
    code = layer->load_model(model_bin);
  }
  if (code == 0)
    code = layer->create_pipeline(opt);
  if (code == 0)
    code = layer->forward(bottom_blob, top_blob, opt);
  // A failed create_pipeline may have left part of the pipeline built.
  layer->destroy_pipeline(opt);
  delete layer;
  return code;
}

}  // namespace vexa
}  // namespace mirava
