// Interp, FMA: packings 8, 4 and 1, multiply-adds fused.
#include "nn_runtime/layer/x86/interp_x86.h"

#include <cmath>

#include "nn_runtime/layer/x86/internal/interp_level.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

// Binds the shared resize templates to 8- and 4-lane vectors with fused arithmetic. InterpOps is
// the single policy type behind both the forward and the exported coefficient functions, so the
// tables and the weighted sums follow the same rounding rule.
template <int P>
struct InterpElem;
template <>
struct InterpElem<1> {
  using Type = interp_resize::Scalar<Tag, true>;
};
template <>
struct InterpElem<8> {
  using Type = V8;
};
template <>
struct InterpElem<4> {
  using Type = V4;
};

// kFused, the fma overloads and the flag given to Scalar in InterpElem<1> must agree, or scalar
// and vector elements would round differently.
struct InterpOps {
  static constexpr bool kFused = true;
  static constexpr bool kFormV = false;
  static constexpr int kMaxPacking = 8;
  template <int P>
  using Elem = typename InterpElem<P>::Type;
  using Wide = V8;
  using One = interp_resize::Scalar<Tag, kFused>;
  // Rounds once. For a = b = 1 + 2^-12 and c = -(1 + 2^-11) this gives 2^-24, where a rounded
  // product followed by a sum gives 0.
  static float fma(float a, float b, float c) { return std::fma(a, b, c); }
  static double fma(double a, double b, double c) { return std::fma(a, b, c); }
  // Callable before its definition below because interp_x86.h declares the builder.
  static void build_linear(int n, int m, int* index, float* weights, int align) {
    interp_linear_coeffs_fma(n, m, index, weights, align);
  }
  static void build_cubic(int n, int m, int* index, float* weights, int align) {
    interp_cubic_coeffs_fma(n, m, index, weights, align);
  }
};

}  // namespace

Interp_fma::Interp_fma() {
  supports_packing = true;
}

Interp_fma::~Interp_fma() = default;

int Interp_fma::forward(const std::vector<Mat>& bottom_blobs,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  return interp_x86::forward<InterpOps>(*this, bottom_blobs, top_blobs, opt);
}

void interp_linear_coeffs_fma(int n, int m, int* index, float* weights, int align) {
  interp_resize::linear_coeffs<InterpOps>(n, m, index, weights, align);
}

void interp_cubic_coeffs_fma(int n, int m, int* index, float* weights, int align) {
  interp_resize::cubic_coeffs<InterpOps>(n, m, index, weights, align);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
