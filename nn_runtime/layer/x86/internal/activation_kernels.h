// The forward kernels of the x86 activation layers HardSigmoid, HardSwish,
// SELU, Mish and Swish, written once over a level's vector widths (`Blocks`,
// level_<isa>.h) and instantiated in each ISA file:
//
//   int Mish_fma::forward_in_place(Mat& blob, const NetOptions&) const {
//     return elementwise::mish<fma::Blocks>(blob);
//   }
//
// Vector blocks and the last values of a channel follow different rules on
// purpose: the blocks use the vector math (activation_math.h) and no thresholds,
// the last values (at most three per channel) the C library and the layer's
// thresholds. The two agree within the vector math's error, except at NaN
// and ±∞, where each layer's header says what either gives. Every kernel
// covers all w·h·d·packing values of each channel and leaves the room up to
// cstep alone.
//
// Templates over the level's lane types only; include only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_ACTIVATION_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_ACTIVATION_KERNELS_H_

#include <cmath>
#include <utility>

#include "nn_runtime/layer/x86/internal/activation_math.h"
#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace elementwise {

// The line alpha · x + beta limited to [0, 1] (a NaN line gives 0, −0 gives
// +0); kSwish multiplies it by x. The last values of a channel take the
// thresholds instead: below `lower` (or NaN) 0, above `upper` 1 or x
// unchanged (for a negative alpha: from `lower` up 0, below `upper` 1 or x).
template <typename Blocks, bool kSwish>
struct HardLineOp {
  float alpha;
  float beta;
  float lower;
  float upper;
  template <typename V>
  std::pair<typename V::Vec, typename V::Vec> prepare() const {
    return {V::Set1(alpha), V::Set1(beta)};
  }
  template <typename V>
  void block(float* x, int, const std::pair<typename V::Vec, typename V::Vec>& k) const {
    const typename V::Vec v = V::Load(x);
    // max answers its second operand for a NaN: the zero.
    const typename V::Vec line =
        V::Min(V::Max(V::MulAdd(v, k.first, k.second), V::Zero()), V::Set1(1.f));
    V::Store(x, kSwish ? V::Mul(line, v) : line);
  }
  void single(float* x, int) const {
    // A negative alpha turns the line round: 0 from `lower` up, 1 below
    // `upper` (hard_sigmoid.h).
    const bool zero = alpha < 0.f ? !(*x < lower) : !(*x >= lower);
    const bool one = alpha < 0.f ? *x < upper : *x > upper;
    if (zero) {
      *x = 0.f;
    } else if (one) {
      if (!kSwish)
        *x = 1.f;
    } else {
      const float line = mul_add<Level<Blocks>::kFused>(alpha, *x, beta);
      *x = kSwish ? line * *x : line;
    }
  }
};

template <typename Blocks>
int hard_sigmoid(Mat& m, float alpha, float beta, float lower, float upper) {
  simd::walk_channels<Blocks>(m, [&](int) {
    return HardLineOp<Blocks, false>{alpha, beta, lower, upper};
  });
  return 0;
}

template <typename Blocks>
int hard_swish(Mat& m, float alpha, float beta, float lower, float upper) {
  simd::walk_channels<Blocks>(m, [&](int) {
    return HardLineOp<Blocks, true>{alpha, beta, lower, upper};
  });
  return 0;
}

// lambda · (alpha · (e^min(x, 0) − 1) + max(x, 0)) in the blocks (a NaN lane
// gives +0); the last values: x < 0 → (e^x − 1) · lambda·alpha, else
// x · lambda.
template <typename Blocks>
struct SeluOp {
  float alpha;
  float lambda;
  template <typename V>
  std::pair<typename V::Vec, typename V::Vec> prepare() const {
    return {V::Set1(alpha), V::Set1(lambda)};
  }
  template <typename V>
  void block(float* x, int, const std::pair<typename V::Vec, typename V::Vec>& k) const {
    const typename V::Vec v = V::Load(x);
    const typename V::Vec em1 = activation_math::vec_exp<V>(V::Min(v, V::Zero()), V::Set1(-1.f));
    V::Store(x, V::Mul(V::MulAdd(em1, k.first, V::Max(v, V::Zero())), k.second));
  }
  void single(float* x, int) const {
    if (*x < 0.f) {
      const float k = lambda * alpha;
      if constexpr (Level<Blocks>::kFused)
        *x = std::fma(k, std::exp(*x), -k);
      else
        *x = (std::exp(*x) - 1.f) * k;
    } else {
      *x *= lambda;
    }
  }
};

template <typename Blocks>
int selu(Mat& m, float alpha, float lambda) {
  simd::walk_channels<Blocks>(m, [&](int) { return SeluOp<Blocks>{alpha, lambda}; });
  return 0;
}

// x · tanh(ln(1 + e^x)); the last values with the C library and no
// thresholds (so −30 gives −0 there).
template <typename Blocks>
struct MishOp {
  template <typename V>
  int prepare() const {
    return 0;
  }
  template <typename V>
  void block(float* x, int, int) const {
    V::Store(x, activation_math::mish<V>(V::Load(x)));
  }
  void single(float* x, int) const { *x = std::tanh(std::log(std::exp(*x) + 1.f)) * *x; }
};

template <typename Blocks>
int mish(Mat& m) {
  simd::walk_channels<Blocks>(m, [](int) { return MishOp<Blocks>(); });
  return 0;
}

// x / (1 + e^−x): the refined quotient with x as numerator in the blocks,
// a true division in the last values.
template <typename Blocks>
struct SwishOp {
  template <typename V>
  int prepare() const {
    return 0;
  }
  template <typename V>
  void block(float* x, int, int) const {
    const typename V::Vec v = V::Load(x);
    const typename V::Vec d =
        activation_math::vec_exp<V>(V::Xor(v, V::Bits(vector_math::kSignBit)), V::Set1(1.f));
    V::Store(x, activation_math::vec_div<V>(v, d));
  }
  void single(float* x, int) const { *x = *x / (std::exp(-*x) + 1.f); }
};

template <typename Blocks>
int swish(Mat& m) {
  simd::walk_channels<Blocks>(m, [](int) { return SwishOp<Blocks>(); });
  return 0;
}

}  // namespace elementwise
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_ACTIVATION_KERNELS_H_
