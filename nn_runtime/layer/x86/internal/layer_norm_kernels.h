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

// out[g][L] = the sum over lane L of the n floats at x[g] (of (x − mean[g][L])²
// with kSquares), for G groups at once; the scalar part (p = 1 only) uses
// mean[g][0]. Each group keeps its own chain of additions, as alone; the G
// chains of the widest blocks run side by side so that their latencies
// overlap.
template <int G, bool kSquares, typename V0, typename... Vs>
inline void lane_sums(float* const* x,
                      int n,
                      int p,
                      const float (*mean)[16],
                      float (*out)[16],
                      simd::Widths<V0, Vs...>) {
  for (int g = 0; g < G; g++)
    for (int l = 0; l < p; l++)
      out[g][l] = 0.f;
  int i = 0;
  {
    typename V0::Vec acc[G], m[G];
    for (int g = 0; g < G; g++) {
      acc[g] = V0::Zero();
      m[g] = kSquares ? V0::LoadRepeated(mean[g], p) : V0::Zero();
    }
    for (; i + V0::kLanes <= n; i += V0::kLanes) {
#pragma GCC unroll 4
      for (int g = 0; g < G; g++)
        acc[g] = accumulate<kSquares, V0>(acc[g], V0::Load(x[g] + i), m[g]);
    }
    for (int g = 0; g < G; g++)
      fold_into<V0>(acc[g], p, out[g]);
  }
  (
      [&] {
        if (i + Vs::kLanes <= n) {
          for (int g = 0; g < G; g++) {
            const typename Vs::Vec m = kSquares ? Vs::LoadRepeated(mean[g], p) : Vs::Zero();
            fold_into<Vs>(accumulate<kSquares, Vs>(Vs::Zero(), Vs::Load(x[g] + i), m), p, out[g]);
          }
          i += Vs::kLanes;
        }
      }(),
      ...);
  for (int g = 0; g < G; g++) {
    float tail = 0.f;
    for (int j = i; j < n; j++) {
      if constexpr (kSquares) {
        const float d = x[g][j] - mean[g][0];
        if constexpr (V0::kFused)
          tail = std::fma(d, d, tail);
        else
          tail += d * d;
      } else {
        tail += x[g][j];
      }
    }
    out[g][0] += tail;
  }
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

// Normalises G groups of n floats (n / p values per lane) in place, each
// as alone. `divide`: the 1-D form, the sums divided by the count; else
// multiplied by `inv`. gamma and beta are null without affine.
template <int G, typename V0, typename... Vs>
inline void normalise_groups(float* const* groups,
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
  float mean[G][16], var[G][16];
  lane_sums<G, false>(groups, n, p, mean, mean, widths);
  for (int g = 0; g < G; g++)
    for (int l = 0; l < p; l++)
      mean[g][l] = divide ? mean[g][l] / count : mean[g][l] * inv;
  lane_sums<G, true>(groups, n, p, mean, var, widths);
  for (int g = 0; g < G; g++) {
    float* x = groups[g];
    float scale[16], shift[16];
    for (int l = 0; l < p; l++)
      var[g][l] = (divide ? var[g][l] / count : var[g][l] * inv) + eps;
    // a = (r·−0.5)·((v·r)·r − 3) on the estimate r, lane by lane: the
    // 14-bit estimate for the rows and planes of packing 16 (only the
    // AVX-512 class has it; a 1-D blob comes here as packing 1), the 12-bit
    // one otherwise.
    {
      const typename V0::Vec v = V0::LoadRepeated(var[g], p);
      const typename V0::Vec r = p == 16 ? V0::RSqrt(v) : V0::RSqrt12(v);
      const typename V0::Vec t = V0::MulAdd(V0::Mul(v, r), r, V0::Set1(-3.f));
      V0::Store(scale, V0::Mul(V0::Mul(r, V0::Set1(-0.5f)), t));
    }
    for (int l = 0; l < p; l++)
      shift[l] = -mean[g][l] * scale[l];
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
}

// `count` groups of n floats, `stride` floats apart: four at a time, then
// one by one.
template <typename Blocks>
inline void normalise_rows(float* first,
                           size_t stride,
                           int count,
                           int n,
                           int p,
                           float inv,
                           float eps,
                           const float* gamma,
                           const float* beta) {
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    float* const rows[4] = {first + i * stride, first + (i + 1) * stride, first + (i + 2) * stride,
                            first + (i + 3) * stride};
    normalise_groups<4>(rows, n, p, false, inv, eps, gamma, beta, Blocks());
  }
  for (; i < count; i++) {
    float* const row = first + i * stride;
    normalise_groups<1>(&row, n, p, false, inv, eps, gamma, beta, Blocks());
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
    normalise_groups<1>(&data, m.w * p, 1, true, inv, eps, gamma, beta, Blocks());
    return;
  }
  const size_t row = static_cast<size_t>(m.w) * p;
  if (m.dims == 2) {
    normalise_rows<Blocks>(data, row, m.h, m.w * p, p, inv, eps, gamma, beta);
    return;
  }
  for (int q = 0; q < m.c; q++) {
    float* channel = data + q * m.cstep * p;
    if (length == m.w) {
      normalise_rows<Blocks>(channel, row, m.h, m.w * p, p, inv, eps, gamma, beta);
    } else {
      normalise_groups<1>(&channel, m.w * m.h * p, p, false, inv, eps, gamma, beta, Blocks());
    }
  }
}

}  // namespace layer_norm_kernel
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LAYER_NORM_KERNELS_H_
