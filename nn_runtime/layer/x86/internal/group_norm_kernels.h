// The in-place forward of the x86 GroupNorm classes, written once over a
// level's vector widths (`Blocks`, level_<isa>.h) and instantiated in each
// ISA file. Sums run over contiguous runs (the whole group of a 1-D or 2-D
// blob, one channel of a 3-D or 4-D blob): whole vectors of the widest width,
// then of each narrower width, reduced across their lanes into the group's
// running total, then the last values one at a time. The transform costs one
// multiply-add per value (fused on the FMA and AVX-512 levels).
//
// Include only from ISA files (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_GROUP_NORM_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_GROUP_NORM_KERNELS_H_

#include <cmath>
#include <cstddef>

#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/simd.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace group_norm_kernel {

template <typename V>
inline float lane_total(typename V::Vec acc) {
  float lanes[V::kLanes];
  V::Store(lanes, acc);
  for (int width = V::kLanes; width > 1; width /= 2) {
    for (int j = 0; j < width / 2; j++)
      lanes[j] += lanes[j + width / 2];
  }
  return lanes[0];
}

template <bool kSquares, typename V>
inline typename V::Vec run_term(typename V::Vec acc, const float* x, typename V::Vec mean) {
  if constexpr (kSquares) {
    const typename V::Vec d = V::Sub(V::Load(x), mean);
    return V::MulAdd(d, d, acc);
  } else {
    return V::Add(acc, V::Load(x));
  }
}

// Adds the run's sum (of (x − mean)² with kSquares) to `total`.
template <bool kSquares, typename V0, typename... Vs>
inline float add_run(const float* x, int n, float mean, float total, simd::Widths<V0, Vs...>) {
  int i = 0;
  {
    typename V0::Vec acc = V0::Zero();
    const typename V0::Vec m = V0::Set1(mean);
    bool used = false;
    for (; i + V0::kLanes <= n; i += V0::kLanes) {
      acc = run_term<kSquares, V0>(acc, x + i, m);
      used = true;
    }
    if (used)
      total += lane_total<V0>(acc);
  }
  (
      [&] {
        typename Vs::Vec acc = Vs::Zero();
        bool used = false;
        for (; i + Vs::kLanes <= n; i += Vs::kLanes) {
          acc = run_term<kSquares, Vs>(acc, x + i, Vs::Set1(mean));
          used = true;
        }
        if (used)
          total += lane_total<Vs>(acc);
      }(),
      ...);
  for (; i < n; i++) {
    if constexpr (kSquares) {
      const float d = x[i] - mean;
      if constexpr (V0::kFused)
        total = std::fma(d, d, total);
      else
        total += d * d;
    } else {
      total += x[i];
    }
  }
  return total;
}

// x·a + b over a run.
template <typename V0, typename... Vs>
inline void transform_run(float* x, int n, float a, float b, simd::Widths<V0, Vs...>) {
  int i = 0;
  {
    const typename V0::Vec av = V0::Set1(a), bv = V0::Set1(b);
    for (; i + V0::kLanes <= n; i += V0::kLanes)
      V0::Store(x + i, V0::MulAdd(V0::Load(x + i), av, bv));
  }
  (
      [&] {
        for (; i + Vs::kLanes <= n; i += Vs::kLanes)
          Vs::Store(x + i, Vs::MulAdd(Vs::Load(x + i), Vs::Set1(a), Vs::Set1(b)));
      }(),
      ...);
  for (; i < n; i++) {
    if constexpr (V0::kFused)
      x[i] = std::fma(x[i], a, b);
    else
      x[i] = x[i] * a + b;
  }
}

// The 1-D form with affine: (x·r + s)·gamma[c] + beta[c] per value.
template <typename V0, typename... Vs>
inline void transform_values(float* x,
                             int n,
                             float r,
                             float s,
                             const float* gamma,
                             const float* beta,
                             simd::Widths<V0, Vs...>) {
  int i = 0;
  auto block = [&](auto tag) {
    using V = decltype(tag);
    const typename V::Vec y = V::MulAdd(V::Load(x + i), V::Set1(r), V::Set1(s));
    V::Store(x + i, V::MulAdd(y, V::Load(gamma + i), V::Load(beta + i)));
  };
  for (; i + V0::kLanes <= n; i += V0::kLanes)
    block(V0());
  (
      [&] {
        for (; i + Vs::kLanes <= n; i += Vs::kLanes)
          block(Vs());
      }(),
      ...);
  for (; i < n; i++) {
    if constexpr (V0::kFused)
      x[i] = std::fma(std::fma(x[i], r, s), gamma[i], beta[i]);
    else
      x[i] = (x[i] * r + s) * gamma[i] + beta[i];
  }
}

// The blob after the class's checks: K = per_group channels per group.
template <typename Blocks, typename V4>
inline void normalise(Mat& m,
                      int group_count,
                      int per_group,
                      float eps,
                      const float* gamma,
                      const float* beta) {
  const int size = m.dims == 1 ? 1 : m.dims == 2 ? m.w : m.w * m.h * m.d;
  const size_t stride = m.dims == 1 ? 1 : m.dims == 2 ? static_cast<size_t>(m.w) : m.cstep;
  // Runs: the whole group when its channels lie back to back (1-D, 2-D).
  const bool contiguous = m.dims <= 2;
  const int n = per_group * size;
  const float inv = 1.f / static_cast<float>(n);
  for (int group = 0; group < group_count; group++) {
    float* first = static_cast<float*>(m.data) + group * per_group * stride;
    float sum = 0.f;
    if (contiguous) {
      sum = add_run<false>(first, n, 0.f, sum, Blocks());
    } else {
      for (int j = 0; j < per_group; j++)
        sum = add_run<false>(first + j * stride, size, 0.f, sum, Blocks());
    }
    const float mean = sum * inv;
    float sqsum = 0.f;
    if (contiguous) {
      sqsum = add_run<true>(first, n, mean, sqsum, Blocks());
    } else {
      for (int j = 0; j < per_group; j++)
        sqsum = add_run<true>(first + j * stride, size, mean, sqsum, Blocks());
    }
    float v;
    if constexpr (V4::kFused)
      v = std::fma(sqsum, inv, eps);
    else
      v = sqsum * inv + eps;
    // r = (−0.5·r0)·(v·r0·r0 − 3) on the 12-bit estimate r0.
    float r0;
    _mm_store_ss(&r0, V4::RSqrt(V4::Set1(v)));
    const float r = (-0.5f * r0) * (v * r0 * r0 - 3.f);
    const float s = -mean * r;
    if (!gamma) {
      if (contiguous) {
        transform_run(first, n, r, s, Blocks());
      } else {
        for (int j = 0; j < per_group; j++)
          transform_run(first + j * stride, size, r, s, Blocks());
      }
      continue;
    }
    const int c0 = group * per_group;
    if (m.dims == 1) {
      transform_values(first, n, r, s, gamma + c0, beta + c0, Blocks());
      continue;
    }
    for (int j = 0; j < per_group; j++) {
      const float a = r * gamma[c0 + j];
      float b;
      if constexpr (V4::kFused)
        b = std::fma(gamma[c0 + j], s, beta[c0 + j]);
      else
        b = gamma[c0 + j] * s + beta[c0 + j];
      transform_run(first + j * stride, size, a, b, Blocks());
    }
  }
}

}  // namespace group_norm_kernel
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_GROUP_NORM_KERNELS_H_
