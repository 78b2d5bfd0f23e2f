// Interp, AVX: packings 8, 4 and 1, rounded as the generic class.
#include "nn_runtime/layer/x86/interp_x86.h"

#include <cmath>

#include "nn_runtime/layer/x86/internal/interp_level.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

// Binds the shared resize templates to AVX vectors. InterpElem maps a packing to its element type,
// and InterpOps gathers those types with the arithmetic and the table builders.
// Interp_avx::forward passes the layer and InterpOps to interp_x86::forward; the builders in
// InterpOps call the exported coefficient functions, which instantiate interp_resize with the same
// InterpOps.
template <int P>
struct InterpElem;
template <>
struct InterpElem<1> {
  using Type = interp_resize::Scalar<Tag, false>;
};
template <>
struct InterpElem<8> {
  using Type = V8;
};
template <>
struct InterpElem<4> {
  using Type = V4;
};

// Elem compiles for packings 1, 4 and 8 only, because the primary InterpElem has no definition.
struct InterpOps {
  static constexpr bool kFused = false;
  static constexpr bool kFormV = false;
  static constexpr int kMaxPacking = 8;
  template <int P>
  using Elem = typename InterpElem<P>::Type;
  using Wide = V8;
  using One = interp_resize::Scalar<Tag, kFused>;
  // Despite the name, the product and the sum round separately, in step with kFused = false.
  static float fma(float a, float b, float c) { return a * b + c; }
  static double fma(double a, double b, double c) { return a * b + c; }
  static void build_linear(int n, int m, int* index, float* weights, int align) {
    interp_linear_coeffs_avx(n, m, index, weights, align);
  }
  static void build_cubic(int n, int m, int* index, float* weights, int align) {
    interp_cubic_coeffs_avx(n, m, index, weights, align);
  }
};

}  // namespace

Interp_avx::Interp_avx() {
  // Lets the layer be given packed blobs.
  supports_packing = true;
}

Interp_avx::~Interp_avx() = default;

int Interp_avx::forward(const std::vector<Mat>& bottom_blobs,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  return interp_x86::forward<InterpOps>(*this, bottom_blobs, top_blobs, opt);
}

void interp_linear_coeffs_avx(int n, int m, int* index, float* weights, int align) {
  interp_resize::linear_coeffs<InterpOps>(n, m, index, weights, align);
}

void interp_cubic_coeffs_avx(int n, int m, int* index, float* weights, int align) {
  interp_resize::cubic_coeffs<InterpOps>(n, m, index, weights, align);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
