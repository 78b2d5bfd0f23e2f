#include "nn_runtime/opencl/pooling_opencl.h"

#include <utility>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_pooling_layer_acc.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

constexpr int kPadTypeExplicit = -1;
constexpr int kPadTypeSame = 0;
constexpr int kPadTypeValid = 1;

}  // namespace

std::shared_ptr<dvx::LayerAcc> Pooling_opencl::create_acc() {
  return dvx::CreateOpenCLPoolingLayerAcc();
}

int Pooling_opencl::shape_infer(const DimsList& input_dims,
                                DimsList* output_dims,
                                dvx::LayerParam* param) {
  return shape_infer_pooling(input_dims, output_dims, param);
}

dvx::LayerParam* Pooling_opencl::build_layer_param(const std::vector<Mat>& input_shapes) {
  dvx::PoolingLayerParam& p = pooling_param;
  p = dvx::PoolingLayerParam();
  p.name = name;
  p.type = type;
  p.pool_type = pool_type;
  p.kernel_indexes = {-1, -1};
  p.strides = {stride_w, stride_h};
  p.pad_type = kPadTypeExplicit;
  p.ceil_mode = 1;
  p.pads = {pad_left, pad_right, pad_top, pad_bottom};

  const bool has_input = !input_shapes.empty() && input_shapes[0].dims >= 1;
  const bool w_known = has_input;
  const bool wh_known = has_input && input_shapes[0].dims >= 2;
  const int in_w = has_input ? input_shapes[0].w : 0;
  const int in_h = !has_input ? 0 : input_shapes[0].dims == 1 ? 1 : input_shapes[0].h;

  if (global_pool != 0) {
    p.is_global_pool = 1;
    p.is_adaptive_pool = 0;
    p.kernels = {in_w, in_h};
    p.kernels_params = {0, 0};
    p.strides = {1, 1};
    p.pads = {0, 0, 0, 0};
    return &p;
  }

  if (adaptive_pool != 0) {
    const bool keep_w = adaptive_out_w == kKeepSize;
    const bool keep_h = adaptive_out_h == kKeepSize;
    if ((keep_w && !w_known) || (keep_h && !wh_known)) {
      vexa_log(kLogError, "Pooling_opencl: adaptive pooling with -233 requires input shape");
      return nullptr;
    }
    p.is_adaptive_pool = 1;
    p.is_global_pool = 0;
    const int out_w = keep_w ? in_w : adaptive_out_w;
    const int out_h = keep_h ? in_h : adaptive_out_h;
    p.output_shape = {out_w, out_h};
    p.kernels = p.kernels_params = {kernel_w, kernel_h};
    p.pads = {0, 0, 0, 0};
    if (has_input && out_w > 0 && out_h > 0) {
      // One window stands for every bin only when the bins are equal.
      if (in_w % out_w != 0 || in_h % out_h != 0) {
        vexa_log(kLogError,
                 "Pooling_opencl: adaptive pooling %dx%d -> %dx%d has bins of unequal size", in_w,
                 in_h, out_w, out_h);
        return nullptr;
      }
      p.kernels = p.kernels_params = {in_w / out_w, in_h / out_h};
      p.strides = p.kernels;
    }
    return &p;
  }

  p.is_adaptive_pool = 0;
  p.is_global_pool = 0;
  p.kernels = p.kernels_params = {kernel_w, kernel_h};
  const bool has_pads = pad_left != 0 || pad_right != 0 || pad_top != 0 || pad_bottom != 0;

  // The CPU divisor of these averages counts padded positions; the device
  // divides by the window clipped to the input.
  if (pool_type != kMax &&
      (avg_include_pad != 0 || pad_scheme == kPadSameEnd || pad_scheme == kPadSameStart)) {
    bool padded = avg_include_pad != 0 && has_pads;
    Border border;
    if (has_input && border_amounts(in_w, in_h, border) == 0)
      padded = border.top != 0 || border.bottom != 0 || border.left != 0 || border.right != 0;
    if (padded) {
      vexa_log(kLogError,
               "Pooling_opencl: average pooling that counts padding is not supported "
               "(avg_include_pad=%d pad_mode=%d)",
               avg_include_pad, pad_scheme);
      return nullptr;
    }
  }

  switch (pad_scheme) {
    case kPadExplicit:
      if (has_pads) {
        // Explicit pads with floor rounding, as the CPU class pools.
        p.ceil_mode = 0;
      } else {
        p.pad_type = kPadTypeValid;
      }
      break;
    case kPadSameEnd:
      p.pad_type = kPadTypeSame;
      break;
    case kPadSameStart: {
      if (!wh_known) {
        vexa_log(kLogError, "Pooling_opencl: SAME_LOWER requires input shape (W,H)");
        return nullptr;
      }
      int out = 0, before_w = 0, after_w = 0, before_h = 0, after_h = 0;
      if (!compute_same_padding(in_w, kernel_w, stride_w, 1, true, &out, &before_w, &after_w) ||
          !compute_same_padding(in_h, kernel_h, stride_h, 1, true, &out, &before_h, &after_h)) {
        vexa_log(kLogError,
                 "Pooling_opencl: SAME_LOWER padding failed, input=%dx%d kernel=%dx%d "
                 "stride=%dx%d",
                 in_w, in_h, kernel_w, kernel_h, stride_w, stride_h);
        return nullptr;
      }
      p.pads = {before_w, after_w, before_h, after_h};
      break;
    }
    default:
      break;
  }
  return &p;
}

}  // namespace vexa
}  // namespace mirava
