// The Softmax kernels of the x86 classes, written once over a level's vector
// widths (Widths of simd.h) and instantiated in each level's file.
//
// softmax_packed_run normalises n consecutive elements of packing P: lane j
// of the packing is one line (P = 1: the whole run is one line). Maxima and
// sums are kept per lane of each width, then folded lane i into lane i mod P.
// softmax_strided_columns normalises `columns` consecutive elements across
// `count` rows `stride` floats apart; each column is one line holding all P
// lanes of its element in every row. Maxima and sums live in two scratch
// rows of columns · P floats, lane-wise during the passes and folded per
// element between them.
//
// Whole vectors take the vector exponential; only the fewer than 4 scalars
// left after the vectors of a run or of a row of columns (packing 1) take
// std::exp. Sums held per lane take the refined reciprocal: a packed run's
// and a packed column's at the width of the packing, the columns of packing
// 1 in the blocks of their row; the one total of a run of packing 1, and the
// last fewer than 4 columns of packing 1, an exact division.
// Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_SOFTMAX_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_SOFTMAX_KERNELS_H_

#include <cmath>
#include <cstddef>

#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/layer_math.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace softmax_x86 {

// Every helper is a template: a plain inline function here would be
// compiled into each ISA object outside its namespace.
//
// The running maxima start at the lowest finite float, as the generic class's.
#define SOFTMAX_X86_LOWEST (-3.4028235e38f)

// The widest packing and vector: 16 lanes; a lane pattern is read from any
// offset below 16, so it holds 32 floats.
#define SOFTMAX_X86_PATTERN 32

// lane[(offset + l) mod P] = combine(itself, lane l of v), for each lane l.
template <typename V, typename Combine>
VEXA_ISA_INLINE void fold_lanes(typename V::Vec v,
                                int offset,
                                int packing,
                                float* lane,
                                Combine combine) {
  float values[V::kLanes];
  V::Store(values, v);
  for (int l = 0; l < V::kLanes; l++) {
    float& target = lane[(offset + l) % packing];
    target = combine(target, values[l]);
  }
}

// pattern[k] = lane[k mod P]: the vector of the lanes at offset i is
// pattern + i mod P.
template <int kLength = SOFTMAX_X86_PATTERN>
VEXA_ISA_INLINE void repeat_lanes(const float* lane, int packing, float* pattern) {
  for (int k = 0; k < kLength; k++)
    pattern[k] = lane[k % packing];
}

struct MaxOf {
  template <typename T>
  T operator()(T a, T b) const {
    return isa_max(a, b);
  }
};
struct SumOf {
  template <typename T>
  T operator()(T a, T b) const {
    return a + b;
  }
};

// The P sums at p (P = 4, 8 or 16, one of the level's widths) replaced by
// their refined reciprocals at that width.
template <typename... Vs>
VEXA_ISA_INLINE void refined_reciprocals(float* p, int packing, simd::Widths<Vs...>) {
  (
      [&] {
        if (Vs::kLanes == packing)
          Vs::Store(p, layer_math::refined_reciprocal<Vs>(Vs::Load(p)));
      }(),
      ...);
}

// kPacking: the packing when it is known here (1), else 0 and `run_packing`
// holds it. Known, the lane folds and patterns need no division per lane.
template <int kPacking, typename V0, typename... Vs>
inline void softmax_packed_run_of(float* x, int n, int run_packing, simd::Widths<V0, Vs...>) {
  const int packing = kPacking > 0 ? kPacking : run_packing;
  const int length = n * packing;
  if (length <= 0 || packing > V0::kLanes)
    return;
  float lane[16];
  float pattern[SOFTMAX_X86_PATTERN];
  isa_fill(lane, lane + packing, SOFTMAX_X86_LOWEST);

  // Maxima: one accumulator for the widest blocks, one per narrower block.
  int i = 0;
  {
    typename V0::Vec acc = V0::Set1(SOFTMAX_X86_LOWEST);
    for (; i + V0::kLanes <= length; i += V0::kLanes)
      acc = V0::Max(acc, V0::Load(x + i));
    fold_lanes<V0>(acc, 0, packing, lane, MaxOf());
  }
  (
      [&] {
        if (i + Vs::kLanes <= length) {
          fold_lanes<Vs>(Vs::Load(x + i), i, packing, lane, MaxOf());
          i += Vs::kLanes;
        }
      }(),
      ...);
  for (int k = i; k < length; k++)
    lane[0] = isa_max(lane[0], x[k]);  // only with packing 1
  repeat_lanes(lane, packing, pattern);

  // Exponentials and their sums.
  float sum[16];
  isa_fill(sum, sum + packing, 0.f);
  i = 0;
  {
    const typename V0::Vec m = V0::Load(pattern);
    typename V0::Vec acc = V0::Zero();
    for (; i + V0::kLanes <= length; i += V0::kLanes) {
      const typename V0::Vec e = layer_math::approx_exp<V0>(V0::Sub(V0::Load(x + i), m));
      V0::Store(x + i, e);
      acc = V0::Add(acc, e);
    }
    fold_lanes<V0>(acc, 0, packing, sum, SumOf());
  }
  (
      [&] {
        if (i + Vs::kLanes <= length) {
          const typename Vs::Vec m = Vs::Load(pattern + i % packing);
          const typename Vs::Vec e = layer_math::approx_exp<Vs>(Vs::Sub(Vs::Load(x + i), m));
          Vs::Store(x + i, e);
          fold_lanes<Vs>(e, i, packing, sum, SumOf());
          i += Vs::kLanes;
        }
      }(),
      ...);
  for (int k = i; k < length; k++) {
    x[k] = std::exp(x[k] - lane[0]);
    sum[0] += x[k];
  }
  if (packing == 1)
    sum[0] = 1.f / sum[0];  // one total covers the whole run: exactly
  else
    refined_reciprocals(sum, packing, simd::Widths<V0, Vs...>());
  repeat_lanes(sum, packing, pattern);

  // Scaling.
  i = 0;
  {
    const typename V0::Vec r = V0::Load(pattern);
    for (; i + V0::kLanes <= length; i += V0::kLanes)
      V0::Store(x + i, V0::Mul(V0::Load(x + i), r));
  }
  (
      [&] {
        if (i + Vs::kLanes <= length) {
          Vs::Store(x + i, Vs::Mul(Vs::Load(x + i), Vs::Load(pattern + i % packing)));
          i += Vs::kLanes;
        }
      }(),
      ...);
  for (int k = i; k < length; k++)
    x[k] *= sum[0];
}

template <typename... Vs>
void softmax_packed_run(float* x, int n, int packing, simd::Widths<Vs...> widths) {
  // Rows of plain floats (the attention's scores, every 1-D blob) are the
  // common case: their lane folds are plain loops over the lanes.
  if (packing == 1)
    softmax_packed_run_of<1>(x, n, 1, widths);
  else
    softmax_packed_run_of<0>(x, n, packing, widths);
}

// row[s] = step(row[s], aux[s]) over s < n in the level's blocks (widest
// while they fit, then one of each narrower width), then single values.
template <typename Step, typename V0, typename... Vs>
inline void softmax_row(float* row, float* aux, int n, Step step, simd::Widths<V0, Vs...>) {
  int s = 0;
  for (; s + V0::kLanes <= n; s += V0::kLanes)
    step.template block<V0>(row + s, aux + s);
  (
      [&] {
        if (s + Vs::kLanes <= n) {
          step.template block<Vs>(row + s, aux + s);
          s += Vs::kLanes;
        }
      }(),
      ...);
  for (; s < n; s++)
    step.single(row + s, aux + s);
}

template <typename T = float>
struct ColumnMax {
  template <typename V>
  void block(float* row, float* maxima) const {
    V::Store(maxima, V::Max(V::Load(maxima), V::Load(row)));
  }
  void single(T* row, T* maxima) const { *maxima = isa_max(*maxima, *row); }
};

template <typename T = float>
struct ColumnExp {
  float* sums;
  float* maxima;
  template <typename V>
  void block(float* row, float* sum) const {
    const typename V::Vec e =
        layer_math::approx_exp<V>(V::Sub(V::Load(row), V::Load(maxima + (sum - sums))));
    V::Store(row, e);
    V::Store(sum, V::Add(V::Load(sum), e));
  }
  VEXA_ISA_INLINE void single(T* row, T* sum) const {
    *row = std::exp(*row - maxima[sum - sums]);
    *sum += *row;
  }
};

// e^(x − max) in place, each value against the maximum at its place in
// `maxima` (the second row softmax_row walks).
template <typename T = float>
struct ColumnExpInPlace {
  template <typename V>
  void block(float* row, float* maximum) const {
    V::Store(row, layer_math::approx_exp<V>(V::Sub(V::Load(row), V::Load(maximum))));
  }
  VEXA_ISA_INLINE void single(T* row, T* maximum) const { *row = std::exp(*row - *maximum); }
};

// The sums' reciprocals at packing 1: refined estimates in the blocks, an
// exact division for the last columns.
template <typename T = float>
struct ColumnReciprocal {
  template <typename V>
  void block(float* sum, float*) const {
    V::Store(sum, layer_math::refined_reciprocal<V>(V::Load(sum)));
  }
  void single(T* sum, T*) const { *sum = 1.f / *sum; }
};

template <typename T = float>
struct ColumnScale {
  template <typename V>
  void block(float* row, float* reciprocal) const {
    V::Store(row, V::Mul(V::Load(row), V::Load(reciprocal)));
  }
  void single(T* row, T* reciprocal) const { *row *= *reciprocal; }
};

template <typename Blocks>
void softmax_strided_columns(float* x,
                             int count,
                             int packing,
                             size_t stride,
                             int columns,
                             float* maxima,
                             float* sums) {
  const int n = columns * packing;
  isa_fill(maxima, maxima + n, SOFTMAX_X86_LOWEST);
  isa_fill(sums, sums + n, 0.f);
  for (int k = 0; k < count; k++)
    softmax_row(x + k * stride, maxima, n, ColumnMax<>(), Blocks());
  if (packing > 1) {
    for (int j = 0; j < columns; j++) {
      float* element = maxima + j * packing;
      // A loop, not std::max_element: that template's out-of-line copy would
      // be shared with callers of other levels (see isa_inline.h).
      float m = element[0];
      for (int l = 1; l < packing; l++) {
        if (m < element[l])
          m = element[l];
      }
      isa_fill(element, element + packing, m);
    }
  }
  if (packing > 1) {
    // Row by row, each element's P new values summed in lane order and
    // added to its column's total (kept in the element's first lane).
    for (int k = 0; k < count; k++) {
      float* row = x + k * stride;
      softmax_row(row, maxima, n, ColumnExpInPlace<>(), Blocks());
      for (int j = 0; j < columns; j++) {
        const float* element = row + j * packing;
        float s = 0.f;
        for (int p = 0; p < packing; p++)
          s += element[p];
        sums[j * packing] += s;
      }
    }
    // A column's one total in each of its lanes, then their reciprocals at
    // the packing's width, as a run's.
    for (int j = 0; j < columns; j++) {
      float* element = sums + j * packing;
      isa_fill(element, element + packing, element[0]);
      refined_reciprocals(element, packing, Blocks());
    }
  } else {
    for (int k = 0; k < count; k++)
      softmax_row(x + k * stride, sums, n, ColumnExp<>{sums, maxima}, Blocks());
    softmax_row(sums, sums, n, ColumnReciprocal<>(), Blocks());
  }
  for (int k = 0; k < count; k++)
    softmax_row(x + k * stride, sums, n, ColumnScale<>(), Blocks());
}

// The per-call scratch: two rows of `width` floats (maxima, sums) per
// worker; every call uses the first worker's rows.
template <typename Blocks>
struct SoftmaxScratch {
  Mat mat;
  bool create(int width, const NetOptions& opt) {
    mat.create(width, 2, isa_max(opt.num_threads, 1), 4u, opt.temp_alloc);
    return !mat.empty();
  }
  float* maxima() { return static_cast<float*>(mat.data); }
  float* sums() { return static_cast<float*>(mat.data) + mat.w; }
};

// Columns in chunks of ceil(positions / num_threads), one after another.
template <typename Blocks>
int softmax_chunked(float* x,
                    int positions,
                    int count,
                    int packing,
                    size_t stride,
                    const NetOptions& opt) {
  const int threads = isa_max(opt.num_threads, 1);
  const int chunk = (isa_max(positions, 0) + threads - 1) / threads;
  // No positions make an empty scratch: -100, as any scratch that cannot be
  // made.
  SoftmaxScratch<Blocks> scratch;
  if (!scratch.create(chunk * packing, opt))
    return -100;
  for (int start = 0; start < positions; start += chunk)
    softmax_strided_columns<Blocks>(x + static_cast<size_t>(start) * packing, count, packing,
                                    stride, isa_min(chunk, positions - start), scratch.maxima(),
                                    scratch.sums());
  return 0;
}

template <typename Blocks>
int softmax_forward(Mat& m, int softmax_axis, const NetOptions& opt) {
  const int a = softmax_axis < 0 ? softmax_axis + m.dims : softmax_axis;
  const int p = m.packing;
  float* data = static_cast<float*>(m.data);
  const size_t row = static_cast<size_t>(m.w) * p;
  const size_t plane = row * m.h;
  const size_t channel_step = m.cstep * p;
  switch (m.dims) {
    case 1:
      softmax_packed_run(data, m.w * p, 1, Blocks());
      return 0;
    case 2:
      if (a == 0)
        return softmax_chunked<Blocks>(data, m.w, m.h, p, row, opt);
      if (a == 1)
        for (int y = 0; y < m.h; y++)
          softmax_packed_run(data + y * row, m.w, p, Blocks());
      return 0;
    case 3:
    case 4:
      break;
    default:
      return 0;
  }
  if (a == 0)
    return softmax_chunked<Blocks>(data, m.w * m.h * m.d, m.c, p, channel_step, opt);
  if (a < 0 || a >= m.dims)
    return 0;
  const int inner = m.dims == 3 ? a + 1 : a;  // 1 = d, 2 = h, 3 = w
  if (inner == 3) {
    for (int q = 0; q < m.c; q++)
      for (int r = 0; r < m.h * m.d; r++)
        softmax_packed_run(data + q * channel_step + r * row, m.w, p, Blocks());
    return 0;
  }
  // Along d or h every lane of every column is a line of its own.
  const size_t columns = inner == 1 ? plane : row;
  SoftmaxScratch<Blocks> scratch;
  if (!scratch.create(static_cast<int>(columns), opt))
    return -100;
  for (int q = 0; q < m.c; q++) {
    float* channel = data + q * channel_step;
    if (inner == 1) {
      softmax_strided_columns<Blocks>(channel, m.d, 1, plane, static_cast<int>(columns),
                                      scratch.maxima(), scratch.sums());
    } else {
      for (int z = 0; z < m.d; z++)
        softmax_strided_columns<Blocks>(channel + z * plane, m.h, 1, row, static_cast<int>(columns),
                                        scratch.maxima(), scratch.sums());
    }
  }
  return 0;
}

}  // namespace softmax_x86
}  // namespace vexa
}  // namespace mirava

#undef SOFTMAX_X86_LOWEST
#undef SOFTMAX_X86_PATTERN

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_SOFTMAX_KERNELS_H_
