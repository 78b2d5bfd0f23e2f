// The bilinear sample geometry of DeformableConv2D (deformable_conv2d.h),
// shared by the generic class and the x86 kernels so that every class reads
// the same corners with the same weights:
//
//   DeformableSample s = deformable_sample(y, x, w, h);
//   if (s.valid) value = deformable_bilinear(plane, s);  // the generic form
//
// where an absent corner's value is 0 (deformable_corner): it is never read,
// so an infinity beside the sample cannot turn its zero weight into NaN.
// A position counts only when −1 < y < h and −1 < x < w (NaN fails), so
// floor() of it always fits an int and every corner marked present lies
// inside the input. Static functions: each object that includes this keeps
// its own copy, which the instruction-set files need (see x86/internal/simd.h).
#ifndef NN_RUNTIME_LAYER_INTERNAL_DEFORMABLE_SAMPLING_H_
#define NN_RUNTIME_LAYER_INTERNAL_DEFORMABLE_SAMPLING_H_

#include <cmath>
#include <cstddef>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

struct DeformableSample {
  bool valid;
  // Element offsets (row × w + column) of the four corners within a channel.
  size_t tl, tr, bl, br;
  // The fractional parts and their complements: ly = y − floor(y),
  // hy = 1 − ly, and lx, hx alike.
  float ly, lx, hy, hx;
  // Corner weights hy·hx, hy·lx, ly·hx, ly·lx; an absent corner has weight
  // 0 and the offset of a present one, but is not read (its value is 0), so
  // its product is +0 as that of the corner's own weight and a 0 would be.
  float w_tl, w_tr, w_bl, w_br;
  bool has_tl, has_tr, has_bl, has_br;
};

static inline DeformableSample deformable_sample(float y, float x, int w, int h) {
  DeformableSample s{};
  // An input without rows or columns has no corner to stand in.
  s.valid = w > 0 && h > 0 && y > -1.f && x > -1.f && y < static_cast<float>(h) &&
            x < static_cast<float>(w);
  if (!s.valid)
    return s;
  const int y0 = static_cast<int>(std::floor(y));
  const int x0 = static_cast<int>(std::floor(x));
  const float ly = y - static_cast<float>(y0);
  const float lx = x - static_cast<float>(x0);
  const float hy = 1.f - ly;
  const float hx = 1.f - lx;
  s.ly = ly;
  s.lx = lx;
  s.hy = hy;
  s.hx = hx;
  const bool top = y0 >= 0;
  const bool bottom = y0 < h - 1;
  const bool left = x0 >= 0;
  const bool right = x0 < w - 1;
  // The nearest row and column inside the input stand in for an absent one.
  const int r0 = top ? y0 : 0;
  const int r1 = bottom ? y0 + 1 : h - 1;
  const int c0 = left ? x0 : 0;
  const int c1 = right ? x0 + 1 : w - 1;
  s.tl = static_cast<size_t>(r0) * w + c0;
  s.tr = static_cast<size_t>(r0) * w + c1;
  s.bl = static_cast<size_t>(r1) * w + c0;
  s.br = static_cast<size_t>(r1) * w + c1;
  s.has_tl = top && left;
  s.has_tr = top && right;
  s.has_bl = bottom && left;
  s.has_br = bottom && right;
  s.w_tl = s.has_tl ? hy * hx : 0.f;
  s.w_tr = s.has_tr ? hy * lx : 0.f;
  s.w_bl = s.has_bl ? ly * hx : 0.f;
  s.w_br = s.has_br ? ly * lx : 0.f;
  return s;
}

// The value of one corner of a channel (`plane` at packing 1, or the first
// lane of an element): 0 for an absent corner.
static inline float deformable_corner(const float* plane, bool present, size_t offset) {
  return present ? plane[offset] : 0.f;
}

// The generic class's bilinear sample of one channel at `s` (s.valid), the
// absent corners 0: (hy·lx·tr + ly·lx·br) + (hy·hx·tl + ly·hx·bl), each
// product rounded. The x86 kernels have forms of their own
// (x86/internal/deformable_conv2d_kernels.h).
static inline float deformable_bilinear(const float* plane, const DeformableSample& s) {
  return (s.w_tr * deformable_corner(plane, s.has_tr, s.tr) +
          s.w_br * deformable_corner(plane, s.has_br, s.br)) +
         (s.w_tl * deformable_corner(plane, s.has_tl, s.tl) +
          s.w_bl * deformable_corner(plane, s.has_bl, s.bl));
}

// Scalar channel `ch` of an offsets or mask blob at any packing, at row
// `oy`, column `ox` of that blob: each blob's rows are its own width long,
// whatever the other's width.
static inline float deformable_lane(const Mat& blob, int ch, int oy, int ox) {
  const int p = blob.packing;
  const size_t index = static_cast<size_t>(oy) * blob.w + ox;
  const float* base = static_cast<const float*>(blob.data) +
                      static_cast<size_t>(ch / p) * blob.cstep * p + index * p + ch % p;
  return *base;
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_DEFORMABLE_SAMPLING_H_
