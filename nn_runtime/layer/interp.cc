/*
 * Resizes blobs with scalar arithmetic, and settles the parameters and the target size beforehand.
 * The single-blob forward works out a target width and height, wraps them in a second bottom
 * without data and calls the multi-blob forward. That one validates through check_forward, refuses
 * packed blobs and hands the work to interp_resize::resize_packed, instantiated with
 * GenericInterpOps. The coefficient functions at the end run the shared table code with the same
 * arithmetic.
 */
#include "nn_runtime/layer/interp.h"

#include <cmath>

#include "nn_runtime/layer/internal/interp_resize.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Being in the unnamed namespace, the tag gives this file its own Scalar instantiations, shared
// with no other translation unit.
struct GenericTag {};

// Plain single-precision arithmetic, one float at a time.
struct GenericInterpOps {
  static constexpr bool kFused = false;
  static constexpr bool kFormV = false;
  // P is ignored: the element type is one float whatever packing is asked for.
  template <int P>
  using Elem = interp_resize::Scalar<GenericTag, false>;
  using Wide = interp_resize::Scalar<GenericTag, false>;
  using One = interp_resize::Scalar<GenericTag, false>;
  static float fma(float a, float b, float c) { return a * b + c; }
  static double fma(double a, double b, double c) { return a * b + c; }
  // Goes through the public function, which instantiates the shared code with this same struct, so
  // the resize and outside callers get identical tables.
  static void build_linear(int in, int out, int* index, float* weights, int align_corner) {
    interp_linear_coeffs(in, out, index, weights, align_corner);
  }
  static void build_cubic(int in, int out, int* index, float* weights, int align_corner) {
    interp_cubic_coeffs(in, out, index, weights, align_corner);
  }
};

// Zero is refused because nearest_steps divides by the scale; NaN and infinity fail isfinite.
bool usable_scale(float scale) {
  return std::isfinite(scale) && scale > 0.f;
}

// truncate(extent * scale) when it is a non-negative int; -1 otherwise.
int scaled_extent(float extent, float scale) {
  const float v = extent * scale;
  // The bound is 2^31, exact as a float; INT_MAX is not and would round up to it. Without this
  // test the cast below would be undefined for large products. An extent of 7 at scale 0.5 gives
  // 3.5, hence 3.
  if (!std::isfinite(v) || v < 0.f || v >= 2147483648.f)
    return -1;
  return static_cast<int>(v);
}

}  // namespace

Interp::Interp()
    : resize_type(0),
      height_scale(1.f),
      width_scale(1.f),
      output_height(0),
      output_width(0),
      dynamic_target_size(0),
      align_corner(0) {
  single_blob_io = true;
  supports_in_place = false;
}

int Interp::load_param(const ParamDict& pd) {
  resize_type = pd.get_int(0, 0);
  height_scale = pd.get_float(1, 1.f);
  width_scale = pd.get_float(2, 1.f);
  output_height = pd.get_int(3, 0);
  output_width = pd.get_int(4, 0);
  dynamic_target_size = pd.get_int(5, 0);
  align_corner = pd.get_int(6, 0);
  // The unsigned cast turns a negative type into a huge value, so one comparison refuses both ends
  // of the range.
  if (static_cast<unsigned>(resize_type) >= 4u) {
    vexa_log(kLogError, "unsupported resize type %d", resize_type);
    return -1;
  }
  if (output_height < 0 || output_width < 0) {
    vexa_log(kLogError, "Interp output size %d x %d is negative", output_width, output_height);
    return -1;
  }
  // The target size then comes from a second blob, which only the multi-blob forward receives.
  if (dynamic_target_size == 1)
    single_blob_io = false;
  return 0;
}

// A step is how far the input position moves per output position. With an explicit output size it
// is the ratio of the extents (4 to 8 gives 0.5), otherwise the reciprocal of the scale (2 gives
// 0.5). A scale that is not used for a step is not checked.
bool Interp::nearest_steps(int w,
                           int h,
                           int outw,
                           int outh,
                           bool rows_only,
                           float& step_x,
                           float& step_y) const {
  if (output_width == 0 && !usable_scale(width_scale)) {
    vexa_log(kLogError, "Interp width scale %g is not positive", width_scale);
    return false;
  }
  if (!rows_only && output_height == 0 && !usable_scale(height_scale)) {
    vexa_log(kLogError, "Interp height scale %g is not positive", height_scale);
    return false;
  }
  step_x = output_width != 0 ? static_cast<float>(w) / static_cast<float>(outw) : 1.f / width_scale;
  // With rows_only the height scale has not been checked, so step_y can be infinite or NaN here
  // and the caller must not use it.
  step_y =
      output_height != 0 ? static_cast<float>(h) / static_cast<float>(outh) : 1.f / height_scale;
  return true;
}

int Interp::check_forward(const std::vector<Mat>& bottom_blobs, int& outw, int& outh) const {
  if (bottom_blobs.size() < 2) {
    vexa_log(kLogError, "Interp needs a reference blob as its second bottom");
    return -1;
  }
  const Mat& bottom = bottom_blobs[0];
  outw = bottom_blobs[1].w;
  outh = bottom_blobs[1].h;
  if (bottom.packing < 1 || bottom.elemsize != 4u * bottom.packing) {
    vexa_log(kLogError, "Interp takes float blobs, not element size %zu at packing %d",
             bottom.elemsize, bottom.packing);
    return -1;
  }
  if (outw < 0 || outh < 0) {
    vexa_log(kLogError, "Interp target size %d x %d is negative", outw, outh);
    return -1;
  }
  // 1-D input is spread over the target rather than interpolated, so it is accepted before the
  // resize type is looked at.
  if (bottom.dims == 1)
    return 0;
  if (resize_type == 0) {
    vexa_log(kLogError, "Interp resize type 0 has no resize");
    return -1;
  }
  // Height is left out for 2-D blobs because they are resized along w only.
  const bool same = bottom.w == outw && (bottom.dims == 2 || bottom.h == outh);
  if (bottom.dims > 3 && !same) {
    vexa_log(kLogError, "Interp does not resize %d-dimensional blobs", bottom.dims);
    return -1;
  }
  return 0;
}

int Interp::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  int outw = output_width;
  int outh = output_height;
  // One missing size is enough to recompute both from the scales: with output_width 320 and
  // output_height 0, the target width is the input width times width_scale, not 320.
  if (outw == 0 || outh == 0) {
    // A 1-D blob counts as 1 x 1, so the scales themselves become the target size: a width_scale
    // of 6 gives outw 6.
    const float w = bottom_blob.dims == 1 ? 1.f : static_cast<float>(bottom_blob.w);
    const float h = bottom_blob.dims == 1 ? 1.f : static_cast<float>(bottom_blob.h);
    // A scale of 0 gives a target extent of 0: no top can be made (-100).
    outw = scaled_extent(w, width_scale);
    outh = scaled_extent(h, height_scale);
    if (outw < 0 || outh < 0) {
      vexa_log(kLogError, "Interp scales %g x %g give no target size", width_scale, height_scale);
      return -1;
    }
  }
  // The second bottom carries only w and h; check_forward reads nothing else from it.
  std::vector<Mat> bottoms(2);
  bottoms[0] = bottom_blob;
  bottoms[1].w = outw;
  bottoms[1].h = outh;
  std::vector<Mat> tops(1);
  // This is a virtual call, so a derived class that overrides the multi-blob forward gets its own
  // resize from here.
  const int code = forward(bottoms, tops, opt);
  top_blob = tops[0];
  return code;
}

int Interp::forward(const std::vector<Mat>& bottom_blobs,
                    std::vector<Mat>& top_blobs,
                    const NetOptions& opt) const {
  int outw = 0, outh = 0;
  const int code = check_forward(bottom_blobs, outw, outh);
  if (code != 0)
    return code;
  // Tested here and not in check_forward, because the classes sharing that check may take packed
  // blobs.
  if (bottom_blobs[0].packing != 1) {
    vexa_log(kLogError, "Interp takes unpacked blobs");
    return -1;
  }
  // top_blobs must already hold an element, since its first entry is passed by reference.
  return interp_resize::resize_packed<GenericInterpOps, 1>(*this, bottom_blobs[0], top_blobs[0],
                                                           outw, outh, opt);
}

void interp_linear_coeffs(int in, int out, int* index, float* weights, int align_corner) {
  interp_resize::linear_coeffs<GenericInterpOps>(in, out, index, weights, align_corner);
}

void interp_cubic_coeffs(int in, int out, int* index, float* weights, int align_corner) {
  interp_resize::cubic_coeffs<GenericInterpOps>(in, out, index, weights, align_corner);
}

}  // namespace vexa
}  // namespace mirava
