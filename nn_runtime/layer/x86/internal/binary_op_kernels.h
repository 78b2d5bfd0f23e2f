// The forward kernels of the x86 BinaryOp classes, written once over a
// level's vector widths (`Blocks`, level_<isa>.h) and instantiated in each
// ISA file:
//
//   return binary_op::forward<Blocks, binary_op::Walker::kRuns>(*this, bottoms, tops, opt);
//
// The SSE2 and AVX-512 classes (Walker::kRuns) walk the output with `walk`
// and the operation's `run`; the FMA and AVX classes (Walker::kBroadcast)
// with binary_op_broadcast, which calls binary_op_vector once per stretch
// (their scalar form: once per channel). The steps are the same, so one
// walk and one set of loop nests per operation serve both.
//
// The two-operand forward puts the operand with the larger packing (then
// the more elements) first, exchanging the operation for its reversed
// twin, and walks the output in runs: whole channels where the second
// operand is one value or both have one shape, else channels, depth planes
// or rows. A run of the first operand meets the second's as
//   same packing:  element by element, or one element of either repeated
//                  (flat runs);
//   second unpacked (first packed by L): second value i against the L
//                  lanes of first element i (or of its one element), in
//                  registers of as many whole elements as fill the widest
//                  width (16-lane registers of four elements at L 4), then
//                  at most one register of each narrower width; or one
//                  second value against every lane (a flat run).
// Flat runs take vector blocks widest first (then at most one block of
// each narrower width) and the C library for the single values at the
// end.
//
// Lanes: DIV, RDIV and, at the 4- and 16-lane levels, the quotient inside
// ATAN2 and RATAN2 divide by the refined quotient where the divisor varies
// along the run, times the refined reciprocal of a divisor that is the same
// vector in every block (a repeated packed element, or one repeated value;
// worked out once per run and width), and times the exactly divided
// reciprocal of a divisor that is one unpacked value for the whole register
// (one packed element a register against its second value, or a packed run
// against one value). The single floats at the end of a run divide one by
// one, except that the 16-lane level multiplies them by the exactly divided
// reciprocal of a divisor fixed for the run. POW and RPOW through the
// vector pow (vec_pow at the 8-lane levels), the logarithm of a base that
// is the same in every block taken once per run and width, with powf for
// lanes whose base is not above 0 (so a result never depends on its place
// in a run); ATAN2 and RATAN2 through the vector atan2 (vec_atan2 at the
// 8-lane levels, of the refined quotient y / x in every lane whatever the
// divisor). MAX and MIN keep the first bottom's value where either is NaN,
// as the generic class does, also when the operands were exchanged.
//
// Templates over the level's lane types only (see simd.h); include only
// from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_BINARY_OP_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_BINARY_OP_KERNELS_H_

#include <cmath>
#include <utility>
#include <vector>

#include "nn_runtime/layer/binary_op.h"
#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/layer_math.h"
#include "nn_runtime/layer/x86/internal/unary_math.h"
#include "nn_runtime/layer/x86/internal/vector_math.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace binary_op {

// MAX and MIN that keep the second operand's value where either is NaN:
// the forms after an exchange of operands, and scalar mode's.
inline constexpr int kMaxKeepSecond = 12;
inline constexpr int kMinKeepSecond = 13;
inline constexpr int kCodes = 14;

// Where the levels' lanes differ, by the widest width: at 8 lanes (AVX,
// FMA) the stretches are those of binary_op_vector, the power is vec_pow
// (its exponential ending in the one rounding of 2^n · y' + 2^n) and the
// two-operand arctangent vec_atan2 (the refined quotient y / x in every
// lane); at 4 and 16 (SSE2, AVX-512) the exponential ends in one multiply
// by 2^n (the same where unfused, and wherever the result is a normal
// float), and ATAN2's quotient follows DIV's rule.
template <typename V0>
struct LevelRules {
  static constexpr bool kVectorKernel = V0::kLanes == 8;
  static constexpr bool kAtan2ByDivisionRule = !kVectorKernel;
};

// ln x and e^(y · ln x) from ln x (the product rounded once) of a level's
// power: vec_log and vec_exp at 8 lanes, approx_log and approx_exp at the
// walker levels; ln x worked out once where the base is the same along a
// run.
template <typename V, typename Rules>
inline typename V::Vec level_log(typename V::Vec x) {
  if constexpr (Rules::kVectorKernel)
    return unary_math::vec_log<V>(x);
  else
    return layer_math::approx_log<V>(x);
}

template <typename V, typename Rules>
inline typename V::Vec pow_of_log(typename V::Vec log_x, typename V::Vec y) {
  if constexpr (Rules::kVectorKernel)
    return unary_math::vec_exp<V>(V::Mul(y, log_x));
  else
    return layer_math::approx_exp<V>(V::Mul(y, log_x));
}

// `vec_pow`(x, y): x raised to y lane by lane, vec_exp(y · vec_log(x)) with
// the product rounded once, the exponential's last step 2^n · p + 2^n (one
// rounding where fused). A base that is not above 0 has no logarithm (its
// lane is the exponential of a NaN): the kernel gives such lanes powf. A
// base that is the same along a stretch: its ln x taken once (pow_of_log).
template <typename V>
inline typename V::Vec vec_pow(typename V::Vec x, typename V::Vec y) {
  return unary_math::vec_exp<V>(V::Mul(y, unary_math::vec_log<V>(x)));
}

// `vec_atan2`(y, x): the angle of (x, y) in −π to π lane by lane: the
// refined quotient y / x, its arctangent (the core of vec_atan), ±π where
// x < 0, and the zero operands' angles (vector_atan2_of_quotient, which the
// 4- and 16-lane levels feed with DIV's quotient).
template <typename V>
inline typename V::Vec vec_atan2(typename V::Vec y, typename V::Vec x) {
  return vector_math::vector_atan2_of_quotient<V>(y, x, unary_math::refined_quotient<V>(y, x));
}

// The power and the two-operand arctangent of a level's lanes: vec_pow and
// vec_atan2 at 8 lanes, approx_pow and approx_atan2 at 4 and 16.
template <typename V, typename Rules>
inline typename V::Vec level_pow(typename V::Vec x, typename V::Vec y) {
  if constexpr (Rules::kVectorKernel)
    return vec_pow<V>(x, y);
  else
    return layer_math::approx_pow<V>(x, y);
}

template <typename V, typename Rules>
inline typename V::Vec level_atan2(typename V::Vec y, typename V::Vec x) {
  if constexpr (Rules::kVectorKernel)
    return vec_atan2<V>(y, x);
  else
    return layer_math::approx_atan2<V>(y, x);
}

template <int kOp>
struct Op {
  static float single(float x, float y) {
    if constexpr (kOp == BinaryOp::kAdd) {
      return x + y;
    } else if constexpr (kOp == BinaryOp::kSub) {
      return x - y;
    } else if constexpr (kOp == BinaryOp::kMul) {
      return x * y;
    } else if constexpr (kOp == BinaryOp::kDiv) {
      return x / y;
    } else if constexpr (kOp == BinaryOp::kMax) {
      return y > x ? y : x;
    } else if constexpr (kOp == BinaryOp::kMin) {
      return y < x ? y : x;
    } else if constexpr (kOp == BinaryOp::kPow) {
      return std::pow(x, y);
    } else if constexpr (kOp == BinaryOp::kRSub) {
      return y - x;
    } else if constexpr (kOp == BinaryOp::kRDiv) {
      return y / x;
    } else if constexpr (kOp == BinaryOp::kRPow) {
      return std::pow(y, x);
    } else if constexpr (kOp == BinaryOp::kAtan2) {
      return std::atan2(x, y);
    } else if constexpr (kOp == BinaryOp::kRAtan2) {
      return std::atan2(y, x);
    } else if constexpr (kOp == kMaxKeepSecond) {
      return x > y ? x : y;
    } else {
      return x < y ? x : y;
    }
  }

  // `power` (base^exponent by the lanes' formula) with the lanes whose
  // base is not above 0 (or NaN) from powf.
  template <typename V>
  static typename V::Vec pow_lanes(typename V::Vec base,
                                   typename V::Vec exponent,
                                   typename V::Vec power) {
    if (V::Any(V::MaskOr(V::LessEqual(base, V::Zero()), V::NotEqual(base, base)))) {
      float b[V::kLanes];
      float e[V::kLanes];
      float out[V::kLanes];
      V::Store(b, base);
      V::Store(e, exponent);
      V::Store(out, power);
      for (int k = 0; k < V::kLanes; k++) {
        if (!(b[k] > 0.f))
          out[k] = std::pow(b[k], e[k]);
      }
      power = V::Load(out);
    }
    return power;
  }

  template <typename V, typename Rules>
  static typename V::Vec lanes(typename V::Vec x, typename V::Vec y) {
    using namespace vector_math;
    if constexpr (kOp == BinaryOp::kAdd) {
      return V::Add(x, y);
    } else if constexpr (kOp == BinaryOp::kSub) {
      return V::Sub(x, y);
    } else if constexpr (kOp == BinaryOp::kMul) {
      return V::Mul(x, y);
    } else if constexpr (kOp == BinaryOp::kDiv) {
      return refined_quotient<V>(x, y);
    } else if constexpr (kOp == BinaryOp::kMax) {
      return V::Max(y, x);
    } else if constexpr (kOp == BinaryOp::kMin) {
      return V::Min(y, x);
    } else if constexpr (kOp == BinaryOp::kPow) {
      return pow_lanes<V>(x, y, level_pow<V, Rules>(x, y));
    } else if constexpr (kOp == BinaryOp::kRSub) {
      return V::Sub(y, x);
    } else if constexpr (kOp == BinaryOp::kRDiv) {
      return refined_quotient<V>(y, x);
    } else if constexpr (kOp == BinaryOp::kRPow) {
      return pow_lanes<V>(y, x, level_pow<V, Rules>(y, x));
    } else if constexpr (kOp == BinaryOp::kAtan2) {
      return level_atan2<V, Rules>(x, y);
    } else if constexpr (kOp == BinaryOp::kRAtan2) {
      return level_atan2<V, Rules>(y, x);
    } else if constexpr (kOp == kMaxKeepSecond) {
      return V::Max(x, y);
    } else {
      return V::Min(x, y);
    }
  }
};

// Which operand of a run is one element repeated along it.
enum class Repeated { kNone, kFirst, kSecond };

// The lanes of one run at one width, with what stays fixed along the run
// worked out once: a divisor that is the same vector in every block is
// taken by its refined reciprocal (or, `exact`, by the exactly divided
// reciprocal of its one value: a packed run against one plain value), a
// base that is by its logarithm. DIV and
// ATAN2 divide by the second operand, RDIV and RATAN2 by the first (ATAN2
// and RATAN2 only where the level's rules divide them as DIV).
template <int kOp, Repeated kRepeated, typename V, typename Rules>
struct RunLanes {
  using Vec = typename V::Vec;
  static constexpr bool kAtan2Divides = Rules::kAtan2ByDivisionRule;
  static constexpr bool kDivisorFixed =
      (kRepeated == Repeated::kSecond &&
       (kOp == BinaryOp::kDiv || (kOp == BinaryOp::kAtan2 && kAtan2Divides))) ||
      (kRepeated == Repeated::kFirst &&
       (kOp == BinaryOp::kRDiv || (kOp == BinaryOp::kRAtan2 && kAtan2Divides)));
  static constexpr bool kBaseFixed = (kRepeated == Repeated::kFirst && kOp == BinaryOp::kPow) ||
                                     (kRepeated == Repeated::kSecond && kOp == BinaryOp::kRPow);

  // `repeated`: the repeated operand laid over the lanes; `value`: its first
  // float.
  RunLanes(Vec repeated, float value, bool exact) : base(repeated), fixed(V::Zero()) {
    if constexpr (kDivisorFixed)
      fixed = exact ? V::Set1(1.f / value) : vector_math::refined_reciprocal<V>(repeated);
    else if constexpr (kBaseFixed)
      fixed = level_log<V, Rules>(repeated);
  }

  Vec operator()(Vec x, Vec y) const {
    if constexpr (kOp == BinaryOp::kDiv && kDivisorFixed) {
      return V::Mul(x, fixed);
    } else if constexpr (kOp == BinaryOp::kRDiv && kDivisorFixed) {
      return V::Mul(y, fixed);
    } else if constexpr (kOp == BinaryOp::kAtan2 && kDivisorFixed) {
      return vector_math::vector_atan2_of_quotient<V>(x, y, V::Mul(x, fixed));
    } else if constexpr (kOp == BinaryOp::kRAtan2 && kDivisorFixed) {
      return vector_math::vector_atan2_of_quotient<V>(y, x, V::Mul(y, fixed));
    } else if constexpr (kOp == BinaryOp::kPow && kBaseFixed) {
      return Op<kOp>::template pow_lanes<V>(base, y, pow_of_log<V, Rules>(fixed, y));
    } else if constexpr (kOp == BinaryOp::kRPow && kBaseFixed) {
      return Op<kOp>::template pow_lanes<V>(base, x, pow_of_log<V, Rules>(fixed, x));
    } else {
      return Op<kOp>::template lanes<V, Rules>(x, y);
    }
  }

  Vec base;
  Vec fixed;
};

// Blocks of V from float i on: while they fit (all) or at most one.
// Returns the next float.
template <int kOp, Repeated kRepeated, typename V, typename Rules>
int flat_blocks(const float* a,
                const float* b,
                float* out,
                int i,
                int n,
                int L,
                bool exact,
                bool all) {
  using Vec = typename V::Vec;
  if (i + V::kLanes > n)
    return i;
  const float* one = kRepeated == Repeated::kFirst ? a : b;
  const Vec rep = kRepeated == Repeated::kNone ? V::Zero() : V::LoadRepeated(one, L);
  const RunLanes<kOp, kRepeated, V, Rules> lanes(rep, one[0], exact);
  do {
    const Vec x = kRepeated == Repeated::kFirst ? rep : V::Load(a + i);
    const Vec y = kRepeated == Repeated::kSecond ? rep : V::Load(b + i);
    V::Store(out + i, lanes(x, y));
    i += V::kLanes;
  } while (all && i + V::kLanes <= n);
  return i;
}

// n floats element by element, or against one element of L floats repeated
// (L 1 or a lane count of the level, so every block holds whole elements
// and only L 1 leaves single floats). `exact`: a repeated divisor of one
// value is taken by its exactly divided reciprocal in the blocks. The
// single floats divide by a fixed divisor one by one, or at the 16-lane
// level times its exactly divided reciprocal.
template <int kOp, Repeated kRepeated, typename V0, typename... Vs>
void flat_run(const float* a,
              const float* b,
              float* out,
              int n,
              int L,
              bool exact,
              simd::Widths<V0, Vs...>) {
  using Rules = LevelRules<V0>;
  int i = flat_blocks<kOp, kRepeated, V0, Rules>(a, b, out, 0, n, L, exact, true);
  ((i = flat_blocks<kOp, kRepeated, Vs, Rules>(a, b, out, i, n, L, exact, false)), ...);
  if (i == n)
    return;
  constexpr bool kByReciprocal = RunLanes<kOp, kRepeated, V0, Rules>::kDivisorFixed &&
                                 (kOp == BinaryOp::kDiv || kOp == BinaryOp::kRDiv) &&
                                 V0::kLanes == 16;
  if constexpr (kByReciprocal) {
    const float r = 1.f / (kRepeated == Repeated::kFirst ? a[0] : b[0]);
    const float* x = kRepeated == Repeated::kFirst ? b : a;
    for (; i < n; i++)
      out[i] = x[i] * r;
    return;
  }
  for (; i < n; i++) {
    out[i] = Op<kOp>::single(kRepeated == Repeated::kFirst ? a[0] : a[i],
                             kRepeated == Repeated::kSecond ? b[0] : b[i]);
  }
}

// A packed first operand (L lanes an element; kFirstOne: its one element
// for every i) against second value i in all L lanes, from element i on, in
// registers of V holding G = V::kLanes / L elements: while they fit (all) or
// at most one. Returns the next element. With one element a register the
// second value is one divisor (DIV, and ATAN2 where the level divides it as
// DIV): its exactly divided reciprocal; with several it varies per lane.
template <int kOp, bool kFirstOne, typename V, typename Rules>
int grouped_blocks(const float* a, const float* b, float* out, int i, int n, int L, bool all) {
  using Vec = typename V::Vec;
  if (V::kLanes < L)
    return i;
  const int G = V::kLanes / L;
  if (i + G > n)
    return i;
  const Vec rep = kFirstOne ? V::LoadRepeated(a, L) : V::Zero();
  const RunLanes<kOp, kFirstOne ? Repeated::kFirst : Repeated::kNone, V, Rules> lanes(rep, a[0],
                                                                                      false);
  auto first = [&](int e) { return kFirstOne ? rep : V::Load(a + static_cast<size_t>(e) * L); };
  if (G == 1) {
    do {
      const Vec x = first(i);
      const Vec y = V::Set1(b[i]);
      Vec r;
      if constexpr (kOp == BinaryOp::kDiv) {
        r = V::Mul(x, V::Set1(1.f / b[i]));
      } else if constexpr (kOp == BinaryOp::kAtan2 && Rules::kAtan2ByDivisionRule) {
        r = vector_math::vector_atan2_of_quotient<V>(x, y, V::Mul(x, V::Set1(1.f / b[i])));
      } else {
        r = lanes(x, y);
      }
      V::Store(out + static_cast<size_t>(i) * L, r);
      i++;
    } while (all && i + 1 <= n);
    return i;
  }
  do {
    // Lanes g·L to g·L + L − 1 take second value i + g.
    float y_lanes[V::kLanes];
    for (int g = 0; g < G; g++)
      for (int l = 0; l < L; l++)
        y_lanes[g * L + l] = b[i + g];
    V::Store(out + static_cast<size_t>(i) * L, lanes(first(i), V::Load(y_lanes)));
    i += G;
  } while (all && i + G <= n);
  return i;
}

template <int kOp, bool kFirstOne, typename V0, typename... Vs>
void grouped_run(const float* a,
                 const float* b,
                 float* out,
                 int n,
                 int L,
                 simd::Widths<V0, Vs...>) {
  using Rules = LevelRules<V0>;
  int i = grouped_blocks<kOp, kFirstOne, V0, Rules>(a, b, out, 0, n, L, true);
  ((i = grouped_blocks<kOp, kFirstOne, Vs, Rules>(a, b, out, i, n, L, false)), ...);
  (void)i;  // every element written: the widths halve down to L
}

// One run: len1 elements of packing p1 against len2 of packing p2 (p2 p1
// or 1), max(len1, len2) elements of max(p1, p2) floats written.
template <int kOp, typename Blocks>
void run(const float* a, const float* b, float* out, int len1, int len2, int p1, int p2) {
  const int n = isa_max(len1, len2);
  const int L = isa_max(p1, p2);
  if (p1 == p2) {
    if (len1 == len2)
      flat_run<kOp, Repeated::kNone>(a, b, out, n * L, L, false, Blocks());
    else if (len2 == 1)
      flat_run<kOp, Repeated::kSecond>(a, b, out, n * L, L, false, Blocks());
    else if (len1 == 1)
      flat_run<kOp, Repeated::kFirst>(a, b, out, n * L, L, false, Blocks());
    return;
  }
  if (p2 != 1)
    return;
  if (len1 == len2)
    grouped_run<kOp, false>(a, b, out, n, L, Blocks());
  else if (len2 == 1)
    flat_run<kOp, Repeated::kSecond>(a, b, out, n * L, 1, true, Blocks());
  else if (len1 == 1)
    grouped_run<kOp, true>(a, b, out, n, L, Blocks());
}

// Channel q of m as floats.
static inline const float* channel_of(const Mat& m, int q) {
  return static_cast<const float*>(m.data) + static_cast<size_t>(q) * m.cstep * m.packing;
}

// The output in runs, `stretch`(first, second, out, len1, len2, p1, p2)
// once a run: the walker of the SSE2 and AVX-512 classes (with `run` of the
// operation) and binary_op_broadcast of the FMA and AVX classes (with
// binary_op_vector), whose steps are the same. File-local, compiled once per
// level and kind of stretch.
template <typename Stretch>
static void walk(const Mat& P, const Mat& Q, Mat& T, const Stretch& stretch) {
  const size_t q_count = static_cast<size_t>(Q.w) * Q.h * Q.d * Q.c * Q.packing;
  if (q_count == 1) {
    const float value = *static_cast<const float*>(Q.data);
    const int n = P.w * P.h * P.d * P.packing;
    for (int q = 0; q < P.c; q++)
      stretch(channel_of(P, q), &value, const_cast<float*>(channel_of(T, q)), n, 1, 1, 1);
    return;
  }
  if (P.dims == Q.dims && P.w == Q.w && P.h == Q.h && P.d == Q.d && P.c == Q.c &&
      P.packing == Q.packing) {
    const int n = Q.w * Q.h * Q.d * Q.packing;
    for (int q = 0; q < P.c; q++)
      stretch(channel_of(P, q), channel_of(Q, q), const_cast<float*>(channel_of(T, q)), n, n, 1, 1);
    return;
  }
  const int pp = P.packing;
  const int qp = Q.packing;
  float* tdata = static_cast<float*>(T.data);
  if (T.dims == 2) {
    for (int y = 0; y < T.h; y++) {
      stretch(
          static_cast<const float*>(P.data) + static_cast<size_t>(isa_min(y, P.h - 1)) * P.w * pp,
          static_cast<const float*>(Q.data) + static_cast<size_t>(isa_min(y, Q.h - 1)) * Q.w * qp,
          tdata + static_cast<size_t>(y) * T.w * T.packing, P.w, Q.w, pp, qp);
    }
    return;
  }
  if (T.dims < 3)
    return;
  for (int q = 0; q < T.c; q++) {
    const float* pc = channel_of(P, isa_min(q, P.c - 1));
    const float* qc = channel_of(Q, isa_min(q, Q.c - 1));
    float* tc = const_cast<float*>(channel_of(T, q));
    if (Q.w * Q.h * Q.d == 1) {
      stretch(pc, qc, tc, P.w * P.h * P.d, 1, pp, qp);
      continue;
    }
    for (int z = 0; z < T.d; z++) {
      const float* pz = pc + static_cast<size_t>(isa_min(z, P.d - 1)) * P.w * P.h * pp;
      const float* qz = qc + static_cast<size_t>(isa_min(z, Q.d - 1)) * Q.w * Q.h * qp;
      float* tz = tc + static_cast<size_t>(z) * T.w * T.h * T.packing;
      if (Q.w * Q.h == 1) {
        stretch(pz, qz, tz, P.w * P.h, 1, pp, qp);
        continue;
      }
      for (int y = 0; y < T.h; y++) {
        stretch(pz + static_cast<size_t>(isa_min(y, P.h - 1)) * P.w * pp,
                qz + static_cast<size_t>(isa_min(y, Q.h - 1)) * Q.w * qp,
                tz + static_cast<size_t>(y) * T.w * T.packing, P.w, Q.w, pp, qp);
      }
    }
  }
}

// f(std::integral_constant<int, op>()) for op among kOps; nothing for
// any other op.
template <typename F, int... kOps>
void with_operation(int op, const F& f, std::integer_sequence<int, kOps...>) {
  (void)((op == kOps && (f(std::integral_constant<int, kOps>()), true)) || ...);
}

// `binary_op_vector`: one stretch of the FMA and AVX classes, out = a op b
// over max(size_a, size_b) elements of max(packing_a, packing_b) floats,
// a's (or b's) one element repeated where its size is 1, b's plain values
// one per element of a packed a, each operation its own loop nest (`run`):
// 8 lanes, then one group of 4, then single floats (layouts of equal
// packings), or whole elements in registers of 8 and 4. op_type outside
// 0-11 writes nothing, apart from kMaxKeepSecond and kMinKeepSecond (MAX
// and MIN keeping b where either is NaN, for exchanged operands and the
// scalar form). out may be a.
template <typename Blocks>
void binary_op_vector(const float* a,
                      const float* b,
                      float* out,
                      int size_a,
                      int size_b,
                      int packing_a,
                      int packing_b,
                      int op_type) {
  with_operation(
      op_type,
      [&](auto tag) {
        run<decltype(tag)::value, Blocks>(a, b, out, size_a, size_b, packing_a, packing_b);
      },
      std::make_integer_sequence<int, kCodes>());
}

// `binary_op_broadcast`: the FMA and AVX classes' walk of out (its final
// shape made), a the operand with the larger packing: whole channels where
// b is one value or both have one shape, else per output row (2-D) or per
// channel, depth slice or row as far as b repeats, a's and b's indices
// clamped; binary_op_vector once per stretch.
template <typename Blocks>
void binary_op_broadcast(const Mat& a, const Mat& b, Mat& out, int op_type) {
  walk(a, b, out,
       [op_type](const float* x, const float* y, float* o, int nx, int ny, int px, int py) {
         binary_op_vector<Blocks>(x, y, o, nx, ny, px, py, op_type);
       });
}

// Whether every packing of the run is one this level's blocks hold.
template <typename... Vs>
bool packing_held(int packing, simd::Widths<Vs...>) {
  return packing == 1 || ((packing == Vs::kLanes) || ...);
}

// How a class walks its output: `walk` with the operation's `run` (the
// SSE2 and AVX-512 classes), or binary_op_broadcast and binary_op_vector
// (the FMA and AVX classes).
enum class Walker { kRuns, kBroadcast };

// The two-operand forward: the bottoms checked, lifted to one rank and the
// top made (BinaryOp::prepare), the operand with the larger packing (then
// the more elements) first, the operation exchanged for its reversed twin
// when they change places (MAX and MIN then keeping the first bottom's
// value where either is NaN), then the walk.
template <typename Blocks, Walker kWalker>
int forward(const BinaryOp& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt) {
  Mat a;
  Mat b;
  for (size_t k = 0; k < bottom_blobs.size() && k < 2; k++) {
    const Mat& m = bottom_blobs[k];
    if (!packing_held(m.packing, Blocks()) || m.elemsize != 4u * static_cast<size_t>(m.packing)) {
      vexa_log(kLogError, "BinaryOp %s: bottom %zu has packing %d, element size %zu",
               layer.name.c_str(), k, m.packing, m.elemsize);
      return -1;
    }
  }
  const int ready = layer.prepare(bottom_blobs, top_blobs, opt, a, b, opt.temp_alloc);
  if (ready != 0)
    return ready;
  int op = layer.op_type;
  const size_t count_a = static_cast<size_t>(a.w) * a.h * a.d * a.c;
  const size_t count_b = static_cast<size_t>(b.w) * b.h * b.d * b.c;
  if (a.packing < b.packing || (a.packing == b.packing && count_a < count_b)) {
    const Mat first = a;  // no std::swap: see isa_inline.h
    a = b;
    b = first;
    op = op == BinaryOp::kMax   ? kMaxKeepSecond
         : op == BinaryOp::kMin ? kMinKeepSecond
                                : BinaryOp::reversed(op);
  }
  Mat& top = top_blobs[0];
  if constexpr (kWalker == Walker::kBroadcast) {
    binary_op_broadcast<Blocks>(a, b, top, op);
  } else {
    with_operation(
        op, [&](auto tag) { walk(a, b, top, &run<decltype(tag)::value, Blocks>); },
        std::make_integer_sequence<int, kCodes>());
  }
  return 0;
}

// Scalar mode: each channel's w · h · d · packing floats one stretch
// against the constant as the second operand (binary_op_vector, or the
// operation's `run`). MAX and MIN keep the constant where a value is NaN.
template <typename Blocks, Walker kWalker>
int forward_in_place(const BinaryOp& layer, Mat& m) {
  if (m.data == nullptr || m.c <= 0)
    return 0;
  const int n = m.w * m.h * m.d * m.packing;
  const float* s = &layer.scalar_value;
  const int op = layer.op_type == BinaryOp::kMax   ? kMaxKeepSecond
                 : layer.op_type == BinaryOp::kMin ? kMinKeepSecond
                                                   : layer.op_type;
  if constexpr (kWalker == Walker::kBroadcast) {
    for (int q = 0; q < m.c; q++) {
      float* p = const_cast<float*>(channel_of(m, q));
      binary_op_vector<Blocks>(p, s, p, n, 1, 1, 1, op);
    }
  } else {
    with_operation(
        op,
        [&](auto tag) {
          for (int q = 0; q < m.c; q++) {
            float* p = const_cast<float*>(channel_of(m, q));
            run<decltype(tag)::value, Blocks>(p, s, p, n, 1, 1, 1);
          }
        },
        std::make_integer_sequence<int, kCodes>());
  }
  return 0;
}

}  // namespace binary_op
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_BINARY_OP_KERNELS_H_
