#include "nn_runtime/opencl/interp_opencl.h"

#include <cmath>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_upsample_layer_acc.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// truncate(extent * scale) in single precision, as the CPU's target rule;
// false when the product does not fit an int.
bool ScaledExtent(int extent, float scale, int* out) {
  // A product of 15 and 1.5 is 22.5 and truncates to 22.
  const float v = static_cast<float>(extent) * scale;
  // Converting a float outside the int range is undefined, so the range is tested first. The upper
  // bound is 2^31 because the largest int, 2147483647, has no exact float value.
  if (!std::isfinite(v) || v <= -2147483648.f || v >= 2147483648.f)
    return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int shape_infer_interp(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param) {
  if (input_dims.empty()) {
    vexa_log(kLogError, "shape_infer_interp: input_dims is empty");
    return -1;
  }
  // The cast gives null both for a null param and for a record of another type, so one test below
  // covers both.
  const auto* upsample = dynamic_cast<const dvx::UpsampleLayerParam*>(param);
  const dvx::DimsVector& in = input_dims[0];
  if (upsample == nullptr || in.size() < 4) {
    vexa_log(kLogError, "shape_infer_interp: no upsample param or fewer than 4 input dims");
    return -1;
  }
  int out_h = 0;
  int out_w = 0;
  const std::vector<int32_t>& sizes = upsample->dims;
  const std::vector<float>& scales = upsample->scales;
  // Both records are height first.
  if (sizes.size() >= 2 && sizes[0] >= 1 && sizes[1] >= 1) {
    out_h = sizes[0];
    out_w = sizes[1];
  } else if (scales.size() >= 2) {
    // Index 1 of the scales belongs to the width, which is dim 3. An input 40 high and 60 wide
    // with scales {2, 0.5} becomes 80 high and 30 wide.
    if (!ScaledExtent(in[3], scales[1], &out_w) || !ScaledExtent(in[2], scales[0], &out_h)) {
      vexa_log(kLogError, "shape_infer_interp: %d x %d scaled by %g x %g is beyond the int range",
               in[3], in[2], static_cast<double>(scales[1]), static_cast<double>(scales[0]));
      return -1;
    }
  } else {
    vexa_log(kLogError, "shape_infer_interp: no output size and no scales");
    return -1;
  }
  // Explicit sizes are at least 1 by now, so this catches scaled ones: an extent of 1 times 0.5
  // truncates to 0.
  if (out_h < 1 || out_w < 1) {
    vexa_log(kLogError, "shape_infer_interp: output size %d x %d is empty", out_w, out_h);
    return -1;
  }
  dvx::DimsVector out = in;
  out[2] = out_h;
  out[3] = out_w;
  output_dims->assign(1, out);
  return 0;
}

std::shared_ptr<dvx::LayerAcc> Interp_opencl::create_acc() {
  return dvx::CreateOpenCLUpsampleLayerAcc();
}

dvx::LayerParam* Interp_opencl::build_layer_param(const std::vector<Mat>& input_shapes) {
  if (resize_type < 1 || resize_type > 3) {
    vexa_log(kLogError,
             "Interp_opencl: unsupported resize_type=%d, only 1=nearest, 2=bilinear, "
             "3=bicubic are supported",
             resize_type);
    return nullptr;
  }
  if (dynamic_target_size == 1 || input_shapes.size() > 1) {
    vexa_log(kLogError,
             "Interp_opencl: layer %s takes its size from a second bottom, which OpenCL does not "
             "follow",
             name.c_str());
    return nullptr;
  }
  upsample_param.type = type;
  upsample_param.name = name;
  upsample_param.mode = resize_type;
  upsample_param.align_corners = align_corner;
  upsample_param.scales = {height_scale, width_scale, 1.f};
  upsample_param.dims = {output_height, output_width, 0};
  return &upsample_param;
}

int Interp_opencl::shape_infer(const DimsList& input_dims,
                               DimsList* output_dims,
                               dvx::LayerParam* param) {
  return shape_infer_interp(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
