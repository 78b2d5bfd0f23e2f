// The forward kernels of the x86 BinaryOp classes, written once over a
// level's vector widths (`Blocks`, level_<isa>.h) and instantiated in each
// ISA file:
//
//   return binary_op::forward<Blocks>(*this, bottoms, tops, opt);
//
// The two-operand forward puts the operand with the larger packing (then
// the more elements) first, exchanging the operation for its reversed
// twin, and walks the output in runs: whole channels where the second
// operand is one value or both have one shape, else channels, depth planes
// or rows. A run of the first operand meets the second's as
//   same packing:  element by element, or one element of either repeated;
//   second unpacked (first packed by L): second value i against the L
//                  lanes of first element i (or of its one element), or
//                  one second value against every lane.
// Flat runs take vector blocks widest first (then at most one block of
// each narrower width) and the C library for the single values at the
// end; packed runs go one element per block of L lanes.
//
// Lanes: DIV and RDIV through the refined quotient, or by the exactly
// divided reciprocal where the divisor is one value for a whole run or one
// element; POW and RPOW through the vector pow, with powf for lanes whose
// base is not above 0 (so a result never depends on its place in a run);
// ATAN2 and RATAN2 through the vector atan2. MAX and MIN keep the first
// bottom's value where either is NaN, as the generic class does, also when
// the operands were exchanged.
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

  // base^exponent; lanes whose base is not above 0 (or NaN) from powf.
  template <typename V>
  static typename V::Vec pow_lanes(typename V::Vec base, typename V::Vec exponent) {
    typename V::Vec r = vector_math::vector_pow<V>(base, exponent);
    if (V::Any(V::MaskOr(V::LessEqual(base, V::Zero()), V::NotEqual(base, base)))) {
      float b[V::kLanes];
      float e[V::kLanes];
      float out[V::kLanes];
      V::Store(b, base);
      V::Store(e, exponent);
      V::Store(out, r);
      for (int k = 0; k < V::kLanes; k++) {
        if (!(b[k] > 0.f))
          out[k] = std::pow(b[k], e[k]);
      }
      r = V::Load(out);
    }
    return r;
  }

  template <typename V>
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
      return pow_lanes<V>(x, y);
    } else if constexpr (kOp == BinaryOp::kRSub) {
      return V::Sub(y, x);
    } else if constexpr (kOp == BinaryOp::kRDiv) {
      return refined_quotient<V>(y, x);
    } else if constexpr (kOp == BinaryOp::kRPow) {
      return pow_lanes<V>(y, x);
    } else if constexpr (kOp == BinaryOp::kAtan2) {
      return vector_atan2<V>(x, y);
    } else if constexpr (kOp == BinaryOp::kRAtan2) {
      return vector_atan2<V>(y, x);
    } else if constexpr (kOp == kMaxKeepSecond) {
      return V::Max(x, y);
    } else {
      return V::Min(x, y);
    }
  }
};

// How the operands of a flat run are read.
enum class Flat { kBoth, kSecondRepeated, kFirstRepeated };

// Blocks of V from float i on: while they fit (all) or at most one.
// Returns the next float.
template <int kOp, typename V>
int flat_blocks(const float* a,
                const float* b,
                float* out,
                int i,
                int n,
                int L,
                Flat form,
                bool all) {
  if (i + V::kLanes > n)
    return i;
  // A run against one repeated second operand (scalar mode, and every
  // broadcast once the larger operand is first) gets a loop without the
  // form tests; the other forms share one.
  if (form == Flat::kSecondRepeated) {
    const typename V::Vec y = V::LoadRepeated(b, L);
    do {
      V::Store(out + i, Op<kOp>::template lanes<V>(V::Load(a + i), y));
      i += V::kLanes;
    } while (all && i + V::kLanes <= n);
    return i;
  }
  const typename V::Vec rep = form == Flat::kFirstRepeated ? V::LoadRepeated(a, L) : V::Zero();
  do {
    const typename V::Vec x = form == Flat::kFirstRepeated ? rep : V::Load(a + i);
    V::Store(out + i, Op<kOp>::template lanes<V>(x, V::Load(b + i)));
    i += V::kLanes;
  } while (all && i + V::kLanes <= n);
  return i;
}

// The dividend's blocks times one reciprocal r.
template <typename V>
int scaled_blocks(const float* x, float r, float* out, int i, int n, bool all) {
  if (i + V::kLanes > n)
    return i;
  const typename V::Vec rv = V::Set1(r);
  do {
    V::Store(out + i, V::Mul(V::Load(x + i), rv));
    i += V::kLanes;
  } while (all && i + V::kLanes <= n);
  return i;
}

// n floats; a repeated operand is one element of L floats (L 1 or a lane
// count of the level, so every block holds whole elements and only L 1
// leaves single floats).
template <int kOp, typename V0, typename... Vs>
void flat_run(const float* a,
              const float* b,
              float* out,
              int n,
              int L,
              Flat form,
              simd::Widths<V0, Vs...>) {
  constexpr bool kDiv = kOp == BinaryOp::kDiv;
  constexpr bool kRDiv = kOp == BinaryOp::kRDiv;
  // Division by one value for the whole run: by its exactly divided
  // reciprocal.
  if ((kDiv && L == 1 && form == Flat::kSecondRepeated) ||
      (kRDiv && L == 1 && form == Flat::kFirstRepeated)) {
    const float* x = kDiv ? a : b;
    const float r = 1.f / (kDiv ? b[0] : a[0]);
    int i = scaled_blocks<V0>(x, r, out, 0, n, true);
    ((i = scaled_blocks<Vs>(x, r, out, i, n, false)), ...);
    for (; i < n; i++)
      out[i] = x[i] * r;
    return;
  }
  int i = flat_blocks<kOp, V0>(a, b, out, 0, n, L, form, true);
  ((i = flat_blocks<kOp, Vs>(a, b, out, i, n, L, form, false)), ...);
  for (; i < n; i++) {
    out[i] = Op<kOp>::single(form == Flat::kFirstRepeated ? a[0] : a[i],
                             form == Flat::kSecondRepeated ? b[0] : b[i]);
  }
}

// A packed first operand (L lanes an element; `first_one`: its one element
// for every i) against second value i (`second_one`: value 0 for every i),
// n elements, by blocks of exactly L lanes.
template <int kOp, typename V>
void packed_run(const float* a,
                const float* b,
                float* out,
                int n,
                bool first_one,
                bool second_one) {
  constexpr bool kDiv = kOp == BinaryOp::kDiv;
  for (int i = 0; i < n; i++) {
    const typename V::Vec x = V::Load(first_one ? a : a + i * V::kLanes);
    const float yv = second_one ? b[0] : b[i];
    if constexpr (kDiv) {
      V::Store(out + i * V::kLanes, V::Mul(x, V::Set1(1.f / yv)));
    } else {
      V::Store(out + i * V::kLanes, Op<kOp>::template lanes<V>(x, V::Set1(yv)));
    }
  }
}

template <int kOp, typename... Vs>
bool packed_dispatch(const float* a,
                     const float* b,
                     float* out,
                     int n,
                     int L,
                     bool first_one,
                     bool second_one,
                     simd::Widths<Vs...>) {
  return ((L == Vs::kLanes && (packed_run<kOp, Vs>(a, b, out, n, first_one, second_one), true)) ||
          ...);
}

// One run: len1 elements of packing p1 against len2 of packing p2 (p2 p1
// or 1), max(len1, len2) elements of max(p1, p2) floats written.
template <int kOp, typename Blocks>
void run(const float* a, const float* b, float* out, int len1, int len2, int p1, int p2) {
  const int n = isa_max(len1, len2);
  const int L = isa_max(p1, p2);
  if (p1 == p2) {
    if (len1 == len2)
      flat_run<kOp>(a, b, out, n * L, L, Flat::kBoth, Blocks());
    else if (len2 == 1)
      flat_run<kOp>(a, b, out, n * L, L, Flat::kSecondRepeated, Blocks());
    else if (len1 == 1)
      flat_run<kOp>(a, b, out, n * L, L, Flat::kFirstRepeated, Blocks());
    return;
  }
  if (p2 != 1)
    return;
  if (len1 == len2 || len2 == 1 || len1 == 1)
    packed_dispatch<kOp>(a, b, out, n, L, len1 == 1 && len2 != 1, len2 == 1, Blocks());
}

// Channel q of m as floats.
static inline const float* channel_of(const Mat& m, int q) {
  return static_cast<const float*>(m.data) + static_cast<size_t>(q) * m.cstep * m.packing;
}

using RunFunction = void (*)(const float*, const float*, float*, int, int, int, int);

// The output in runs (the walk is compiled once per level, file-local;
// the operation is `run`).
static void walk(const Mat& P, const Mat& Q, Mat& T, RunFunction run) {
  const size_t q_count = static_cast<size_t>(Q.w) * Q.h * Q.d * Q.c * Q.packing;
  if (q_count == 1) {
    const float value = *static_cast<const float*>(Q.data);
    const int n = P.w * P.h * P.d * P.packing;
    for (int q = 0; q < P.c; q++)
      run(channel_of(P, q), &value, const_cast<float*>(channel_of(T, q)), n, 1, 1, 1);
    return;
  }
  if (P.dims == Q.dims && P.w == Q.w && P.h == Q.h && P.d == Q.d && P.c == Q.c &&
      P.packing == Q.packing) {
    const int n = Q.w * Q.h * Q.d * Q.packing;
    for (int q = 0; q < P.c; q++)
      run(channel_of(P, q), channel_of(Q, q), const_cast<float*>(channel_of(T, q)), n, n, 1, 1);
    return;
  }
  const int pp = P.packing;
  const int qp = Q.packing;
  float* tdata = static_cast<float*>(T.data);
  if (T.dims == 2) {
    for (int y = 0; y < T.h; y++) {
      run(static_cast<const float*>(P.data) + static_cast<size_t>(isa_min(y, P.h - 1)) * P.w * pp,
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
      run(pc, qc, tc, P.w * P.h * P.d, 1, pp, qp);
      continue;
    }
    for (int z = 0; z < T.d; z++) {
      const float* pz = pc + static_cast<size_t>(isa_min(z, P.d - 1)) * P.w * P.h * pp;
      const float* qz = qc + static_cast<size_t>(isa_min(z, Q.d - 1)) * Q.w * Q.h * qp;
      float* tz = tc + static_cast<size_t>(z) * T.w * T.h * T.packing;
      if (Q.w * Q.h == 1) {
        run(pz, qz, tz, P.w * P.h, 1, pp, qp);
        continue;
      }
      for (int y = 0; y < T.h; y++) {
        run(pz + static_cast<size_t>(isa_min(y, P.h - 1)) * P.w * pp,
            qz + static_cast<size_t>(isa_min(y, Q.h - 1)) * Q.w * qp,
            tz + static_cast<size_t>(y) * T.w * T.packing, P.w, Q.w, pp, qp);
      }
    }
  }
}

template <typename Blocks, int... kOps>
void walk_dispatch(const Mat& P,
                   const Mat& Q,
                   Mat& T,
                   int op,
                   std::integer_sequence<int, kOps...>) {
  (void)((op == kOps && (walk(P, Q, T, &run<kOps, Blocks>), true)) || ...);
}

template <typename Blocks, int... kOps>
void channels_dispatch(Mat& m, float s, int op, std::integer_sequence<int, kOps...>) {
  const int n = m.w * m.h * m.d * m.packing;
  auto each = [&](auto tag) {
    constexpr int kOp = decltype(tag)::value;
    for (int q = 0; q < m.c; q++) {
      float* p = const_cast<float*>(channel_of(m, q));
      run<kOp, Blocks>(p, &s, p, n, 1, 1, 1);
    }
  };
  (void)((op == kOps && (each(std::integral_constant<int, kOps>()), true)) || ...);
}

// Whether every packing of the run is one this level's blocks hold.
template <typename... Vs>
bool packing_held(int packing, simd::Widths<Vs...>) {
  return packing == 1 || ((packing == Vs::kLanes) || ...);
}

template <typename Blocks>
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
  const int ready = layer.prepare(bottom_blobs, top_blobs, opt, a, b);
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
  walk_dispatch<Blocks>(a, b, top_blobs[0], op, std::make_integer_sequence<int, kCodes>());
  return 0;
}

// Scalar mode: each channel one flat run against the constant. MAX and MIN
// keep the constant where a value is NaN.
template <typename Blocks>
int forward_in_place(const BinaryOp& layer, Mat& m) {
  if (m.data == nullptr || m.c <= 0)
    return 0;
  const int op = layer.op_type == BinaryOp::kMax   ? kMaxKeepSecond
                 : layer.op_type == BinaryOp::kMin ? kMinKeepSecond
                                                   : layer.op_type;
  channels_dispatch<Blocks>(m, layer.scalar_value, op, std::make_integer_sequence<int, kCodes>());
  return 0;
}

}  // namespace binary_op
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_BINARY_OP_KERNELS_H_
