// The forward kernel of the x86 UnaryOp classes, written once over a
// level's vector widths (`Blocks`, level_<isa>.h) and instantiated in each
// ISA file:
//
//   return unary_op::forward<Blocks, /*kAvx512Class=*/false>(blob, op_type);
//
// Each channel's w·h·d·packing floats are one run: vector blocks widest
// first (16, then at most one 8 and one 4), then single values; the room up
// to cstep is left alone. Vector blocks take the vector math of
// unary_math.h in the level's form; single values take the C library, the
// exact square root and quotient, the refined reciprocal square root, and
// for ROUND the lane form (ties to even without touching the thread's
// rounding mode) with the value's sign. The SSE2 class's vector lanes round
// ROUND under the thread's rounding mode (its integer conversion), and give
// +0 for every zero result of TRUNC and ROUND (that conversion has no −0);
// single values and the other classes round ties to even whatever the mode,
// and give the C library's −0 for a negative value.
// The AVX-512 class differs in its step orders: at 16 lanes the exponential
// rounds y' + 1 before the scaling and the cosine fuses its + 1 inside the
// polynomial; at 8 and 4 lanes atan divides only above 1. RSQRT's vector
// lanes are the bare 12-bit estimate at every width.
//
// Templates over the level's lane types only (see simd.h); include only
// from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_UNARY_OP_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_UNARY_OP_KERNELS_H_

#include <immintrin.h>

#include <cmath>
#include <type_traits>
#include <utility>

#include "nn_runtime/layer/unary_op.h"
#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/simd.h"
#include "nn_runtime/layer/x86/internal/unary_math.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace unary_op {

// True for the 4 lanes of a level without the rounding instruction (SSE2),
// whose ROUND converts under the thread's rounding mode.
template <typename V>
struct RoundsUnderMode : std::false_type {};
template <typename Tag, bool kFused>
struct RoundsUnderMode<simd::F32x4<Tag, kFused>> : std::bool_constant<!Tag::kRoundInstruction> {};

// ROUND in those lanes: the integer conversion under the thread's rounding
// mode (ties to even unless the caller has changed it) and back. Lanes above
// 2^23 (integral already), infinities and NaN keep their value; a zero
// result is +0.
template <typename V>
typename V::Vec round_under_mode(typename V::Vec x) {
  const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.f), x);
  const __m128 keep = _mm_cmpnle_ps(magnitude, _mm_set1_ps(8388608.f));
  const __m128 rounded = _mm_cvtepi32_ps(_mm_cvtps_epi32(x));
  return _mm_or_ps(_mm_and_ps(keep, x), _mm_andnot_ps(keep, rounded));
}

template <typename Blocks>
struct Narrowest;
template <typename V>
struct Narrowest<simd::Widths<V>> {
  using type = V;
};
template <typename V0, typename V1, typename... Vs>
struct Narrowest<simd::Widths<V0, V1, Vs...>> : Narrowest<simd::Widths<V1, Vs...>> {};

template <int kOp, bool kAvx512Class, typename Blocks>
struct Kernel {
  using V4 = typename Narrowest<Blocks>::type;

  template <typename V>
  int prepare() const {
    return 0;
  }

  template <typename V>
  static typename V::Vec vector(typename V::Vec x) {
    using namespace unary_math;
    using vector_math::kLog10e;
    using vector_math::kMagnitude;
    using vector_math::kSignBit;
    constexpr bool k16 = kAvx512Class && V::kLanes == 16;
    constexpr CosineOrder kCosine = k16 ? CosineOrder::kInside : CosineOrder::kAfter;
    if constexpr (kOp == UnaryOp::kAbs) {
      return V::And(x, V::Bits(kMagnitude));
    } else if constexpr (kOp == UnaryOp::kNeg) {
      return V::Xor(x, V::Bits(kSignBit));
    } else if constexpr (kOp == UnaryOp::kFloor) {
      return V::RoundDown(x);
    } else if constexpr (kOp == UnaryOp::kCeil) {
      return V::RoundUp(x);
    } else if constexpr (kOp == UnaryOp::kSquare) {
      return V::Mul(x, x);
    } else if constexpr (kOp == UnaryOp::kSqrt) {
      return estimated_sqrt<V>(x);
    } else if constexpr (kOp == UnaryOp::kRsqrt) {
      return V::RSqrt12(x);
    } else if constexpr (kOp == UnaryOp::kExp) {
      return vec_exp < V, k16 ? ExpScaling::kRoundThenScale : ExpScaling::kFolded > (x);
    } else if constexpr (kOp == UnaryOp::kLog) {
      return vec_log<V>(x);
    } else if constexpr (kOp == UnaryOp::kSin) {
      return vec_sin<V, kCosine>(x);
    } else if constexpr (kOp == UnaryOp::kCosine) {
      return vec_cosine<V, kCosine>(x);
    } else if constexpr (kOp == UnaryOp::kTan) {
      return vec_tan<V, kCosine>(x);
    } else if constexpr (kOp == UnaryOp::kAsin) {
      return vec_asin<V>(x);
    } else if constexpr (kOp == UnaryOp::kAcos) {
      return vec_acos<V>(x);
    } else if constexpr (kOp == UnaryOp::kAtan) {
      constexpr AtanQuotient kForm =
          kAvx512Class && !k16 ? AtanQuotient::kAboveOne : AtanQuotient::kEverywhere;
      return vec_atan<V, kForm>(x);
    } else if constexpr (kOp == UnaryOp::kReciprocal) {
      return refined_reciprocal<V>(x);
    } else if constexpr (kOp == UnaryOp::kTanh) {
      return vec_tanh<V>(x);
    } else if constexpr (kOp == UnaryOp::kLog10) {
      // log of x ≤ 0 is already the all-ones NaN; the product keeps it.
      return V::SetAllBits(V::LessEqual(x, V::Zero()), V::Mul(vec_log<V>(x), V::Bits(kLog10e)));
    } else if constexpr (kOp == UnaryOp::kRound) {
      if constexpr (RoundsUnderMode<V>::value)
        return round_under_mode<V>(x);
      else
        return V::RoundNearest(x);
    } else {
      return V::RoundTowardZero(x);
    }
  }

  template <typename V>
  void block(float* x, int, int) const {
    V::Store(x, vector<V>(V::Load(x)));
  }

  static float single_value(float v) {
    if constexpr (kOp == UnaryOp::kAbs || kOp == UnaryOp::kNeg || kOp == UnaryOp::kSquare) {
      float lanes[V4::kLanes];
      V4::Store(lanes, vector<V4>(V4::Set1(v)));
      return lanes[0];
    } else if constexpr (kOp == UnaryOp::kFloor) {
      return std::floor(v);
    } else if constexpr (kOp == UnaryOp::kCeil) {
      return std::ceil(v);
    } else if constexpr (kOp == UnaryOp::kSqrt) {
      return std::sqrt(v);
    } else if constexpr (kOp == UnaryOp::kRsqrt) {
      float lanes[V4::kLanes];
      V4::Store(lanes, unary_math::refined_rsqrt<V4>(V4::Set1(v)));
      return lanes[0];
    } else if constexpr (kOp == UnaryOp::kExp) {
      return std::exp(v);
    } else if constexpr (kOp == UnaryOp::kLog) {
      return std::log(v);
    } else if constexpr (kOp == UnaryOp::kSin) {
      return std::sin(v);
    } else if constexpr (kOp == UnaryOp::kCosine) {
      return std::cos(v);
    } else if constexpr (kOp == UnaryOp::kTan) {
      return std::tan(v);
    } else if constexpr (kOp == UnaryOp::kAsin) {
      return std::asin(v);
    } else if constexpr (kOp == UnaryOp::kAcos) {
      return std::acos(v);
    } else if constexpr (kOp == UnaryOp::kAtan) {
      return std::atan(v);
    } else if constexpr (kOp == UnaryOp::kReciprocal) {
      return 1.f / v;
    } else if constexpr (kOp == UnaryOp::kTanh) {
      return std::tanh(v);
    } else if constexpr (kOp == UnaryOp::kLog10) {
      return std::log10(v);
    } else if constexpr (kOp == UnaryOp::kRound) {
      // The mode saved, round-to-nearest set, nearbyint, the mode restored.
      return unary_op_round_to_even(v);
    } else {
      return std::trunc(v);
    }
  }

  void single(float* x, int) const { *x = single_value(*x); }
};

template <typename Blocks, bool kAvx512Class, int... kOps>
void dispatch(Mat& m, int op_type, std::integer_sequence<int, kOps...>) {
  (void)((op_type == kOps &&
          (simd::walk_channels<Blocks>(m, [](int) { return Kernel<kOps, kAvx512Class, Blocks>(); }),
           true)) ||
         ...);
}

// Always 0: an op_type outside 0..19 leaves the blob as it is.
template <typename Blocks, bool kAvx512Class>
int forward(Mat& m, int op_type) {
  dispatch<Blocks, kAvx512Class>(m, op_type,
                                 std::make_integer_sequence<int, UnaryOp::kTrunc + 1>());
  return 0;
}

}  // namespace unary_op
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_UNARY_OP_KERNELS_H_
