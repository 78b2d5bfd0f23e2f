// The in-place forward of the x86 LayerNorm classes, written once over a
// level's vector widths (`Blocks`, level_<isa>.h) and instantiated in each
// ISA file. A group is a flat run of floats whose lane L mod p (p the
// packing) belongs to one logical row or channel; each lane gets its own
// mean and scale. The sums take blocks of the widest width while they fit,
// then at most one block of each narrower width, then single values; every
// accumulator is folded by halves down to p lanes before the lanes are added.
// The fused levels fuse (x − m)² + acc, t·r − 3, x·a + b and its ·gamma + beta.
//
// Include only from ISA files (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LAYER_NORM_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LAYER_NORM_KERNELS_H_

#include <cmath>
#include <cstddef>

#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace layer_norm_kernel {

// Adds the accumulator, folded by halves to p lanes, into out[0 … p − 1]. An
// accumulator narrower than p never takes a block (runs are whole packed
// elements), so it has nothing to add.
template <typename V>
inline void fold_into(typename V::Vec acc, int p, float* out) {
  if (V::kLanes < p)
    return;
  float lanes[V::kLanes];
  V::Store(lanes, acc);
  for (int width = V::kLanes; width > p; width /= 2) {
    for (int j = 0; j < width / 2; j++)
      lanes[j] += lanes[j + width / 2];
  }
  for (int l = 0; l < p; l++)
    out[l] += lanes[l];
}

template <bool kSquares, typename V>
inline typename V::Vec accumulate(typename V::Vec acc, typename V::Vec x, typename V::Vec mean) {
  if constexpr (kSquares) {
    const typename V::Vec d = V::Sub(x, mean);
    return V::MulAdd(d, d, acc);
  } else {
    return V::Add(acc, x);
  }
}

// out[L] = the sum over lane L of the n floats at x (of (x − mean[L])² with
// kSquares); the scalar part (p = 1 only) uses mean[0].
template <bool kSquares, typename V0, typename... Vs>
inline void lane_sums(const float* x,
                      int n,
                      int p,
                      const float* mean,
                      float* out,
                      simd::Widths<V0, Vs...>) {
  for (int l = 0; l < p; l++)
    out[l] = 0.f;
  int i = 0;
  {
    typename V0::Vec acc = V0::Zero();
    const typename V0::Vec m = kSquares ? V0::LoadRepeated(mean, p) : V0::Zero();
    for (; i + V0::kLanes <= n; i += V0::kLanes)
      acc = accumulate<kSquares, V0>(acc, V0::Load(x + i), m);
    fold_into<V0>(acc, p, out);
  }
  (
      [&] {
        if (i + Vs::kLanes <= n) {
          const typename Vs::Vec m = kSquares ? Vs::LoadRepeated(mean, p) : Vs::Zero();
          fold_into<Vs>(accumulate<kSquares, Vs>(Vs::Zero(), Vs::Load(x + i), m), p, out);
          i += Vs::kLanes;
        }
      }(),
      ...);
  float tail = 0.f;
  for (; i < n; i++) {
    if constexpr (kSquares) {
      const float d = x[i] - mean[0];
      if constexpr (V0::kFused)
        tail = std::fma(d, d, tail);
      else
        tail += d * d;
    } else {
      tail += x[i];
    }
  }
  out[0] += tail;
}

// gamma (or beta) for the block of width V starting at float i: consecutive
// entries for p = 1, else entry (i + L) / p in lane L.
template <typename V>
inline typename V::Vec weights_at(const float* w, int i, int p) {
  if (p == 1)
    return V::Load(w + i);
  if (p >= V::kLanes)
    return V::Set1(w[i / p]);
  float lanes[V::kLanes];
  for (int l = 0; l < V::kLanes; l++)
    lanes[l] = w[(i + l) / p];
  return V::Load(lanes);
}

template <typename V>
inline void apply_block(float* x,
                        int i,
                        int p,
                        typename V::Vec a,
                        typename V::Vec b,
                        const float* gamma,
                        const float* beta) {
  typename V::Vec y = V::MulAdd(V::Load(x + i), a, b);
  if (gamma)
    y = V::MulAdd(y, weights_at<V>(gamma, i, p), weights_at<V>(beta, i, p));
  V::Store(x + i, y);
}

// Normalises one group of n floats (n / p values per lane) in place.
// `divide`: the 1-D form, the sums divided by the count; else multiplied by
// `inv`. gamma and beta are null without affine.
template <typename V0, typename... Vs>
inline void normalise_group(float* x,
                            int n,
                            int p,
                            bool divide,
                            float inv,
                            float eps,
                            const float* gamma,
                            const float* beta,
                            simd::Widths<V0, Vs...> widths) {
  if (n <= 0)
    return;
  const float count = static_cast<float>(n / p);
  float mean[16], var[16], scale[16], shift[16];
  lane_sums<false>(x, n, p, mean, mean, widths);
  for (int l = 0; l < p; l++)
    mean[l] = divide ? mean[l] / count : mean[l] * inv;
  lane_sums<true>(x, n, p, mean, var, widths);
  for (int l = 0; l < p; l++)
    var[l] = (divide ? var[l] / count : var[l] * inv) + eps;
  // a = (r·−0.5)·((v·r)·r − 3) on the estimate r, lane by lane.
  {
    const typename V0::Vec v = V0::LoadRepeated(var, p);
    const typename V0::Vec r = V0::RSqrt12(v);
    const typename V0::Vec t = V0::MulAdd(V0::Mul(v, r), r, V0::Set1(-3.f));
    V0::Store(scale, V0::Mul(V0::Mul(r, V0::Set1(-0.5f)), t));
  }
  for (int l = 0; l < p; l++)
    shift[l] = -mean[l] * scale[l];
  int i = 0;
  {
    const typename V0::Vec a = V0::LoadRepeated(scale, p);
    const typename V0::Vec b = V0::LoadRepeated(shift, p);
    for (; i + V0::kLanes <= n; i += V0::kLanes)
      apply_block<V0>(x, i, p, a, b, gamma, beta);
  }
  (
      [&] {
        if (i + Vs::kLanes <= n) {
          apply_block<Vs>(x, i, p, Vs::LoadRepeated(scale, p), Vs::LoadRepeated(shift, p), gamma,
                          beta);
          i += Vs::kLanes;
        }
      }(),
      ...);
  for (; i < n; i++) {
    float y;
    if constexpr (V0::kFused) {
      y = std::fma(x[i], scale[0], shift[0]);
      if (gamma)
        y = std::fma(y, gamma[i], beta[i]);
    } else {
      y = x[i] * scale[0] + shift[0];
      if (gamma)
        y = y * gamma[i] + beta[i];
    }
    x[i] = y;
  }
}

// The whole blob, after the class's checks: `length` values per group (per
// lane); a 3-D blob has row groups when `length` is its w, else planes.
template <typename Blocks>
inline void normalise(Mat& m, int length, float eps, const float* gamma, const float* beta) {
  float* data = static_cast<float*>(m.data);
  const int p = m.packing;
  const float inv = 1.f / static_cast<float>(length);
  if (m.dims == 1) {
    // The unpacked sequence: all lanes one group.
    normalise_group(data, m.w * p, 1, true, inv, eps, gamma, beta, Blocks());
    return;
  }
  if (m.dims == 2) {
    for (int i = 0; i < m.h; i++)
      normalise_group(data + static_cast<size_t>(i) * m.w * p, m.w * p, p, false, inv, eps, gamma,
                      beta, Blocks());
    return;
  }
  for (int q = 0; q < m.c; q++) {
    float* channel = data + q * m.cstep * p;
    if (length == m.w) {
      for (int i = 0; i < m.h; i++)
        normalise_group(channel + static_cast<size_t>(i) * m.w * p, m.w * p, p, false, inv, eps,
                        gamma, beta, Blocks());
    } else {
      normalise_group(channel, m.w * m.h * p, p, false, inv, eps, gamma, beta, Blocks());
    }
  }
}

}  // namespace layer_norm_kernel
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LAYER_NORM_KERNELS_H_
