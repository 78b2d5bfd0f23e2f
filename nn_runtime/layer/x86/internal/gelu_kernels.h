// The tanh form of the x86 GELU classes, written once over a level's vector
// widths (`Blocks`, level_<isa>.h) and instantiated in each ISA file. Whole
// vector blocks take a rational approximation of tanh on t clamped to ±9
// (exactly ±1 there), its quotient from the reciprocal estimate with one
// correction step; the last values of a channel take tanhf. The fused levels
// fuse the cubic's ·x + x, the polynomials and the final h + h·τ.
//
// Include only from ISA files (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_GELU_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_GELU_KERNELS_H_

#include <cmath>
#include <cstdint>

#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace gelu_kernel {

template <typename Blocks>
struct FusedOf;
template <typename V0, typename... Vs>
struct FusedOf<simd::Widths<V0, Vs...>> {
  static constexpr bool kValue = V0::kFused;
};

// Bit patterns of the constants (the decimal is the float's shortest form);
// passed by value only, so no ISA object emits them as data.
enum GeluBits : uint32_t {
  kGeluCubic = 0x3D372713u,        // 0.044715
  kGeluSqrt2OverPi = 0x3F4C4229u,  // 0.7978845
  kGeluClamp = 0x41100000u,        // 9
  kGeluP0 = 0xA59F25C0u,           // −2.7607684e−16
  kGeluP1 = 0x2A61337Eu,           // 2.000188e−13
  kGeluP2 = 0xAEBD37FFu,           // −8.604672e−11
  kGeluP3 = 0x335C0041u,           // 5.1222973e−08
  kGeluP4 = 0x3779434Au,           // 1.48572235e−05
  kGeluP5 = 0x3A270DEDu,           // 0.00063726195
  kGeluP6 = 0x3BA059DCu,           // 0.0048935246
  kGeluQ0 = 0x35A0D3D8u,           // 1.1982584e−06
  kGeluQ1 = 0x38F895D6u,           // 0.00011853471
  kGeluQ2 = 0x3B14AA05u,           // 0.0022684347
};

template <typename Blocks>
struct TanhForm {
  static constexpr bool kFused = FusedOf<Blocks>::kValue;

  template <typename V>
  int prepare() const {
    return 0;
  }

  template <typename V>
  void block(float* p, int, int) const {
    using Vec = typename V::Vec;
    const Vec x = V::Load(p);
    const Vec u = V::MulAdd(V::Mul(V::Mul(x, x), V::Bits(kGeluCubic)), x, x);
    Vec t = V::Mul(u, V::Bits(kGeluSqrt2OverPi));
    t = V::Min(V::Max(t, V::Set1(-9.f)), V::Bits(kGeluClamp));
    const Vec s = V::Mul(t, t);
    Vec poly = V::MulAdd(V::Bits(kGeluP0), s, V::Bits(kGeluP1));
    poly = V::MulAdd(poly, s, V::Bits(kGeluP2));
    poly = V::MulAdd(poly, s, V::Bits(kGeluP3));
    poly = V::MulAdd(poly, s, V::Bits(kGeluP4));
    poly = V::MulAdd(poly, s, V::Bits(kGeluP5));
    poly = V::MulAdd(poly, s, V::Bits(kGeluP6));
    const Vec numerator = V::Mul(t, poly);
    Vec denominator = V::MulAdd(V::Bits(kGeluQ0), s, V::Bits(kGeluQ1));
    denominator = V::MulAdd(denominator, s, V::Bits(kGeluQ2));
    denominator = V::MulAdd(denominator, s, V::Bits(kGeluP6));
    const Vec r = V::Reciprocal(denominator);
    const Vec y0 = V::Mul(numerator, r);
    const Vec tau = V::MulAdd(V::NegMulAdd(denominator, y0, numerator), r, y0);
    const Vec h = V::Mul(x, V::Set1(0.5f));
    if constexpr (V::kFused)
      V::Store(p, V::MulAdd(h, tau, h));
    else
      V::Store(p, V::Mul(h, V::Add(tau, V::Set1(1.f))));
  }

  void single(float* p, int) const {
    const float x = *p;
    float a = x * x;
    a = a * 0.044715f;
    const float h = x * 0.5f;
    if constexpr (kFused) {
      a = std::fma(a, x, x);
      const float t = std::tanh(a * 0.7978845f);
      *p = std::fma(t, h, h);
    } else {
      a = a * x + x;
      const float t = std::tanh(a * 0.7978845f);
      *p = (t + 1.f) * h;
    }
  }
};

template <typename Blocks>
inline void tanh_form(Mat& m) {
  simd::walk_channels<Blocks>(m, [](int) { return TanhForm<Blocks>(); });
}

}  // namespace gelu_kernel
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_GELU_KERNELS_H_
