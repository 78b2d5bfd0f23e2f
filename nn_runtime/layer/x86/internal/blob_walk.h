// How the x86 layer kernels walk a blob: each channel (or row, or the whole
// of a 1-D blob) is one flat run of floats, whatever its packing, taken in
// vector blocks widest first, then single values. Written once over the lane
// types of simd.h; include only from ISA code.
//
//   struct Halve {
//     template <typename V> typename V::Vec prepare() const { return V::Set1(0.5f); }
//     template <typename V> void block(float* x, int, typename V::Vec half) const {
//       V::Store(x, V::Mul(V::Load(x), half));
//     }
//     void single(float* x, int) const { *x *= 0.5f; }
//   };
//   walk_run(run, n, Halve(), Blocks());
//
// An op's prepare<V>() builds what its blocks of width V need (broadcast
// constants, a row's coefficients) once per run and width, so that nothing
// the blocks read has to be reloaded after their stores.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_BLOB_WALK_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_BLOB_WALK_H_

#include <cstddef>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace simd {

// The vector widths of a level, widest first.
template <typename... Vs>
struct Widths {};

// Blocks of the widest width while they fit, then at most one block of
// each narrower width, then single values; `index` is the position in the
// run of the block's first value.
template <typename Op, typename V0, typename... Vs>
inline void walk_run(float* x, int n, Op op, Widths<V0, Vs...>) {
  int i = 0;
  {
    const auto k = op.template prepare<V0>();
    for (; i + V0::kLanes <= n; i += V0::kLanes)
      op.template block<V0>(x + i, i, k);
  }
  (
      [&] {
        if (i + Vs::kLanes <= n) {
          op.template block<Vs>(x + i, i, op.template prepare<Vs>());
          i += Vs::kLanes;
        }
      }(),
      ...);
  for (; i < n; i++)
    op.single(x + i, i);
}

// Channel q starts q·cstep elements, each of `packing` floats, after data.
// (No helper function for it: a non-template inline function here would be
// compiled into every ISA object outside its namespace.)

// Runs make_op(q) over the w·h·d·packing floats of each channel q; a 1-D or
// 2-D blob is one channel.
template <typename Blocks, typename MakeOp>
inline void walk_channels(const Mat& m, MakeOp make_op) {
  const int n = m.w * m.h * m.d * m.packing;
  if (m.dims < 1 || m.dims > 4 || n <= 0)
    return;
  for (int q = 0; q < m.c; q++)
    walk_run(static_cast<float*>(m.data) + q * m.cstep * m.packing, n, make_op(q), Blocks());
}

// Runs make_op(line) over each line of a blob whose lines have values of
// their own (coefficients, slopes, factors): a 1-D blob is one line of its
// w·packing floats (make_op(-1): the op indexes by position), a 2-D blob has
// its h rows, a 3-D or 4-D blob its c channels, each of w·(h·d)·packing
// floats. Lane l of line i belongs to unpacked line i·packing + l.
template <typename Blocks, typename MakeOp>
inline void walk_lines(const Mat& m, MakeOp make_op) {
  const int p = m.packing;
  switch (m.dims) {
    case 1:
      if (m.w > 0)
        walk_run(static_cast<float*>(m.data), m.w * p, make_op(-1), Blocks());
      return;
    case 2:
      for (int i = 0; i < m.h; i++)
        walk_run(static_cast<float*>(m.data) + static_cast<size_t>(i) * m.w * p, m.w * p,
                 make_op(i), Blocks());
      return;
    case 3:
    case 4:
      if (m.w * m.h * m.d <= 0)
        return;
      for (int q = 0; q < m.c; q++)
        walk_run(static_cast<float*>(m.data) + q * m.cstep * p, m.w * m.h * m.d * p, make_op(q),
                 Blocks());
      return;
    default:
      return;
  }
}

}  // namespace simd
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_BLOB_WALK_H_
