// The forward kernels of the x86 element-wise and per-channel layers, written
// once over a level's vector widths (`Blocks`, level_<isa>.h) and
// instantiated in each ISA file:
//
//   int ReLU_avx::forward_in_place(Mat& blob, const NetOptions&) const {
//     return elementwise::relu<avx::Blocks>(blob, slope);
//   }
//
// The fused levels (FMA, AVX-512) take a · b + c with one rounding where the
// layers say so, single values included; the unfused ones round the product
// first. Values left after the vector blocks use the scalar rule of each
// layer. Every kernel covers all w·h·d·packing values of each channel (4-D
// blobs too) and leaves the room up to cstep alone.
//
// Everything here is a template over the level's lane types, so every
// instantiation carries the ISA namespace of its Tag (simd.h). Include only
// from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_ELEMENTWISE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_ELEMENTWISE_KERNELS_H_

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "nn_runtime/layer/relu.h"
#include "nn_runtime/layer/x86/internal/basic_math.h"
#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/layer_math.h"
#include "nn_runtime/layer/x86/internal/vector_math.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace elementwise {

template <typename Blocks>
struct Level;
template <typename V0, typename... Vs>
struct Level<simd::Widths<V0, Vs...>> {
  static constexpr bool kFused = V0::kFused;
};

// a · b + c as the level rounds it, for single values.
template <bool kFused>
inline float mul_add(float a, float b, float c) {
  if constexpr (kFused)
    return std::fma(a, b, c);
  else
    return a * b + c;
}

// What a run keeps for its blocks of width V: the values' vector, and
// whether it serves every block of that width (else each block loads its
// own).
template <typename V>
struct LineVector {
  typename V::Vec v;
  bool fixed;
};

// Per-line values (coefficients, slopes, factors) of one run: one value for
// the whole blob, one per scalar position (a 1-D blob), or those of line
// `line` at packing p, lane l of every element using list[line·p + l].
struct LineValues {
  enum Mode { kShared, kByPosition, kByLine };
  const float* list;
  Mode mode;
  int line;
  int packing;

  static LineValues for_run(const float* list, bool shared, int line, int packing) {
    if (shared)
      return {list, kShared, 0, 1};
    return {list, line < 0 ? kByPosition : kByLine, line, packing};
  }
  template <typename V>
  LineVector<V> prepare() const {
    if (mode == kShared)
      return {V::Set1(list[0]), true};
    // A packing no wider than the vector repeats across it.
    if (mode == kByLine && packing <= V::kLanes)
      return {V::LoadRepeated(list + static_cast<size_t>(line) * packing, packing), true};
    return {V::Zero(), false};
  }
  // The values of the block at run position `index` (a multiple of its width).
  template <typename V>
  typename V::Vec at(int index, const LineVector<V>& prepared) const {
    if (prepared.fixed)
      return prepared.v;
    if (mode == kByPosition)
      return V::Load(list + index);
    // A packing wider than the vector: the block holds lanes index % p on.
    return V::Load(list + static_cast<size_t>(line) * packing + index % packing);
  }
  VEXA_ISA_INLINE float scalar(int index) const {
    switch (mode) {
      case kShared:
        return list[0];
      case kByPosition:
        return list[index];
      default:
        return list[static_cast<size_t>(line) * packing + index % packing];
    }
  }
};

// ---------------------------------------------------------------- unary

// x < 0 → x · slope (slope 0 or NaN: → 0).
template <typename Blocks>
struct ReluOp {
  float slope;
  bool plain;
  template <typename V>
  typename V::Vec prepare() const {
    return V::Set1(slope);
  }
  template <typename V>
  void block(float* x, int, typename V::Vec s) const {
    const typename V::Vec v = V::Load(x);
    V::Store(x, plain ? V::Max(v, V::Zero()) : vector_math::vector_leaky<V>(v, s));
  }
  void single(float* x, int) const {
    if (*x < 0.f)
      *x = plain ? 0.f : *x * slope;
  }
};

template <typename Blocks>
int relu(Mat& m, float slope) {
  const bool plain = ReLU::plain_slope(slope);
  if (m.packing > 0 && m.elemsize * 8 / static_cast<size_t>(m.packing) == 8) {
    // int8 values: negative bytes become 0 with the plain rule; a leaky
    // slope has no int8 form and leaves the blob as it is.
    if (!plain)
      return 0;
    const size_t n = static_cast<size_t>(m.w) * m.h * m.d * m.packing;
    for (int q = 0; q < m.c; q++) {
      int8_t* x = static_cast<int8_t*>(m.data) + q * m.cstep * m.elemsize;
      for (size_t i = 0; i < n; i++)
        x[i] = x[i] < 0 ? 0 : x[i];
    }
    return 0;
  }
  simd::walk_channels<Blocks>(m, [&](int) { return ReluOp<Blocks>{slope, plain}; });
  return 0;
}

template <typename Blocks>
struct ScaleByOp {
  float factor;
  template <typename V>
  typename V::Vec prepare() const {
    return V::Set1(factor);
  }
  template <typename V>
  void block(float* x, int, typename V::Vec f) const {
    V::Store(x, V::Mul(V::Load(x), f));
  }
  void single(float* x, int) const { *x *= factor; }
};

template <typename Blocks>
int dropout(Mat& m, float scale_factor) {
  if (scale_factor == 1.f)
    return 0;
  simd::walk_channels<Blocks>(m, [&](int) { return ScaleByOp<Blocks>{scale_factor}; });
  return 0;
}

// ln(1 + e^x) = max(x, 0) + ln(1 + e^−|x|).
template <typename Blocks>
struct BnllOp {
  float (*scalar)(float);
  template <typename V>
  int prepare() const {
    return 0;
  }
  template <typename V>
  void block(float* x, int, int) const {
    const typename V::Vec v = V::Load(x);
    const typename V::Vec a = V::Or(v, V::Bits(0x80000000u));
    // The + 1 rides on the exponential's last multiply (fused where the
    // level fuses).
    const typename V::Vec u = basic_math::vector_exp<V>(a, V::Set1(1.f));
    V::Store(x, V::Add(V::Max(v, V::Zero()), basic_math::vector_log<V>(u)));
  }
  void single(float* x, int) const { *x = scalar(*x); }
};

template <typename Blocks>
int bnll(Mat& m, float (*scalar)(float)) {
  simd::walk_channels<Blocks>(m, [&](int) { return BnllOp<Blocks>{scalar}; });
  return 0;
}

// x < 0 → (e^x − 1) · alpha.
template <typename Blocks>
struct EluOp {
  float alpha;
  template <typename V>
  typename V::Vec prepare() const {
    return V::Set1(alpha);
  }
  template <typename V>
  void block(float* x, int, typename V::Vec a) const {
    const typename V::Vec v = V::Load(x);
    const typename V::Vec em1 = basic_math::vector_exp<V>(V::Min(v, V::Zero()), V::Set1(-1.f));
    V::Store(x, V::MulAdd(em1, a, V::Max(v, V::Zero())));
  }
  void single(float* x, int) const {
    if (*x < 0.f) {
      if constexpr (Level<Blocks>::kFused)
        *x = std::fma(alpha, std::exp(*x), -alpha);
      else
        *x = (std::exp(*x) - 1.f) * alpha;
    }
  }
};

template <typename Blocks>
int elu(Mat& m, float alpha) {
  simd::walk_channels<Blocks>(m, [&](int) { return EluOp<Blocks>{alpha}; });
  return 0;
}

template <typename Blocks>
struct SigmoidOp {
  template <typename V>
  int prepare() const {
    return 0;
  }
  template <typename V>
  void block(float* x, int, int) const {
    const typename V::Vec minus_x = V::Xor(V::Load(x), V::Bits(vector_math::kSignBit));
    V::Store(x, layer_math::refined_reciprocal<V>(layer_math::simd_exp<V>(minus_x, V::Set1(1.f))));
  }
  // No clamp and a true division: −100 gives 0 and +100 gives 1 exactly.
  void single(float* x, int) const { *x = 1.f / (1.f + std::exp(-*x)); }
};

template <typename Blocks>
int sigmoid(Mat& m) {
  simd::walk_channels<Blocks>(m, [](int) { return SigmoidOp<Blocks>(); });
  return 0;
}

template <typename Blocks>
struct TanhOp {
  template <typename V>
  int prepare() const {
    return 0;
  }
  template <typename V>
  void block(float* x, int, int) const {
    V::Store(x, layer_math::approx_tanh<V>(V::Load(x)));
  }
  void single(float* x, int) const { *x = std::tanh(*x); }
};

template <typename Blocks>
int tanh(Mat& m) {
  if (m.c <= 0)
    return 0;
  simd::walk_channels<Blocks>(m, [](int) { return TanhOp<Blocks>(); });
  return 0;
}

// ---------------------------------------------------------------- per line

// x · mul + add, the coefficients of the value's line.
template <typename Blocks>
struct MulAddOp {
  LineValues mul;
  LineValues add;
  template <typename V>
  std::pair<LineVector<V>, LineVector<V>> prepare() const {
    return {mul.template prepare<V>(), add.template prepare<V>()};
  }
  template <typename V>
  void block(float* x, int index, const std::pair<LineVector<V>, LineVector<V>>& k) const {
    V::Store(x, V::MulAdd(V::Load(x), mul.template at<V>(index, k.first),
                          add.template at<V>(index, k.second)));
  }
  void single(float* x, int index) const {
    *x = mul_add<Level<Blocks>::kFused>(*x, mul.scalar(index), add.scalar(index));
  }
};

template <typename Blocks>
int batch_norm(Mat& m, const float* mul, const float* add) {
  simd::walk_lines<Blocks>(m, [&](int line) {
    return MulAddOp<Blocks>{LineValues::for_run(mul, false, line, m.packing),
                            LineValues::for_run(add, false, line, m.packing)};
  });
  return 0;
}

// x · factor (+ bias), the factor of the value's line; the fused levels add
// the bias in the same rounding.
template <typename Blocks, bool kBias>
struct ScaleOp {
  LineValues factor;
  LineValues bias;
  template <typename V>
  std::pair<LineVector<V>, LineVector<V>> prepare() const {
    return {factor.template prepare<V>(),
            kBias ? bias.template prepare<V>() : LineVector<V>{V::Zero(), true}};
  }
  template <typename V>
  void block(float* x, int index, const std::pair<LineVector<V>, LineVector<V>>& k) const {
    const typename V::Vec s = factor.template at<V>(index, k.first);
    if constexpr (kBias)
      V::Store(x, V::MulAdd(V::Load(x), s, bias.template at<V>(index, k.second)));
    else
      V::Store(x, V::Mul(V::Load(x), s));
  }
  void single(float* x, int index) const {
    if constexpr (kBias)
      *x = mul_add<Level<Blocks>::kFused>(*x, factor.scalar(index), bias.scalar(index));
    else
      *x *= factor.scalar(index);
  }
};

template <typename Blocks>
int scale(Mat& m, const float* factors, const float* biases) {
  if (biases) {
    simd::walk_lines<Blocks>(m, [&](int line) {
      return ScaleOp<Blocks, true>{LineValues::for_run(factors, false, line, m.packing),
                                   LineValues::for_run(biases, false, line, m.packing)};
    });
  } else {
    simd::walk_lines<Blocks>(m, [&](int line) {
      return ScaleOp<Blocks, false>{LineValues::for_run(factors, false, line, m.packing),
                                    LineValues::for_run(factors, false, line, m.packing)};
    });
  }
  return 0;
}

// x < 0 → x · slope of the value's line (or the one shared slope).
template <typename Blocks>
struct PreluOp {
  LineValues slope;
  template <typename V>
  LineVector<V> prepare() const {
    return slope.template prepare<V>();
  }
  template <typename V>
  void block(float* x, int index, const LineVector<V>& prepared) const {
    const typename V::Vec s = slope.template at<V>(index, prepared);
    const typename V::Vec v = V::Load(x);
    // max(x, 0) + s · min(x, 0): one of the terms is always zero.
    V::Store(x, V::MulAdd(V::Min(v, V::Zero()), s, V::Max(v, V::Zero())));
  }
  void single(float* x, int index) const {
    if (*x < 0.f)
      *x *= slope.scalar(index);
  }
};

template <typename Blocks>
int prelu(Mat& m, const float* slopes, bool shared) {
  simd::walk_lines<Blocks>(m, [&](int line) {
    return PreluOp<Blocks>{LineValues::for_run(slopes, shared, line, m.packing)};
  });
  return 0;
}

template <typename Blocks>
struct AddOp {
  float addend;
  template <typename V>
  typename V::Vec prepare() const {
    return V::Set1(addend);
  }
  template <typename V>
  void block(float* x, int, typename V::Vec a) const {
    V::Store(x, V::Add(V::Load(x), a));
  }
  void single(float* x, int) const { *x += addend; }
};

// bias[q] added to every value of channel q (packing 1: a 1-D or 2-D blob is
// one channel).
template <typename Blocks>
int bias(Mat& m, const float* biases) {
  simd::walk_channels<Blocks>(m, [&](int q) { return AddOp<Blocks>{biases[q]}; });
  return 0;
}

// ---------------------------------------------------------------- Eltwise

// One left-fold step over a run of the top: out = left ∘ right.
template <typename Blocks>
struct EltwiseStep {
  enum Kind { kProduct, kSum, kMaximum, kWeightedFirst, kWeightedNext };
  Kind kind;
  const float* left;   // the run of bottom 0 (first step) or of the top
  const float* right;  // the run of bottom k
  float c_left;        // weighted first step: c0; else unused
  float c_right;       // weighted steps: ck
  template <typename V>
  std::pair<typename V::Vec, typename V::Vec> prepare() const {
    return {V::Set1(c_left), V::Set1(c_right)};
  }
  template <typename V>
  void block(float* out, int i, const std::pair<typename V::Vec, typename V::Vec>& c) const {
    const typename V::Vec a = V::Load(left + i);
    const typename V::Vec b = V::Load(right + i);
    switch (kind) {
      case kProduct:
        V::Store(out, V::Mul(a, b));
        break;
      case kSum:
        V::Store(out, V::Add(a, b));
        break;
      case kMaximum:
        // The generic class's std::max(a, b): a where the two compare
        // equal or either is NaN (the instruction returns its second
        // operand then).
        V::Store(out, V::Max(b, a));
        break;
      case kWeightedFirst:
        // c0 · b0 rounded, then c1 · b1 added (with one rounding where fused).
        V::Store(out, V::MulAdd(c.second, b, V::Mul(c.first, a)));
        break;
      default:
        V::Store(out, V::MulAdd(c.second, b, a));
        break;
    }
  }
  void single(float* out, int i) const {
    const float a = left[i];
    const float b = right[i];
    constexpr bool kFused = Level<Blocks>::kFused;
    switch (kind) {
      case kProduct:
        *out = a * b;
        break;
      case kSum:
        *out = a + b;
        break;
      case kMaximum:
        *out = a < b ? b : a;
        break;
      case kWeightedFirst:
        *out = mul_add<kFused>(c_right, b, c_left * a);
        break;
      default:
        *out = mul_add<kFused>(c_right, b, a);
        break;
    }
  }
};

// The bottoms have been checked (Eltwise::prepare_top) and the top made.
template <typename Blocks>
int eltwise(const std::vector<Mat>& bottoms, Mat& top, int operation, const Mat& coefficients) {
  using Step = EltwiseStep<Blocks>;
  const bool weighted = operation == 1 && coefficients.w != 0;
  const float* c = static_cast<const float*>(coefficients.data);
  const Mat& b0 = bottoms[0];
  const int n = b0.w * b0.h * b0.d * b0.packing;
  if (n <= 0)
    return 0;
  for (size_t k = 1; k < bottoms.size(); k++) {
    typename Step::Kind kind = operation == 0   ? Step::kProduct
                               : operation == 2 ? Step::kMaximum
                               : !weighted      ? Step::kSum
                               : k == 1         ? Step::kWeightedFirst
                                                : Step::kWeightedNext;
    const Mat& bk = bottoms[k];
    for (int q = 0; q < b0.c; q++) {
      float* out = static_cast<float*>(top.data) + q * top.cstep * top.packing;
      const float* left =
          k == 1 ? static_cast<const float*>(b0.data) + q * b0.cstep * b0.packing : out;
      const float* right = static_cast<const float*>(bk.data) + q * bk.cstep * bk.packing;
      const Step step{kind, left, right, weighted ? c[0] : 0.f, weighted ? c[k] : 0.f};
      simd::walk_run(out, n, step, Blocks());
    }
  }
  return 0;
}

}  // namespace elementwise
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_ELEMENTWISE_KERNELS_H_
