/*
 * Folds a float blob over a chosen set of its axes w, h, d and c, and scales, logs or square-roots
 * a blob in place. The public reduce_kernel_* functions pick an operation struct and hand over to
 * reduce_kernel, which sorts out the flags, has reduce_create_top shape the output and then runs
 * one loop nest per flag combination. Where w is folded, reduce_fold_run collapses contiguous
 * values to one; where w is kept, reduce_accumulate adds whole rows element by element into a
 * buffer that must already hold start(). Partial results from the scratch are joined with
 * combine(), not fold(), so no element is transformed twice. The in-place passes share
 * reduce_each_run, which finds the contiguous stretches of a blob.
 */
#include "nn_runtime/layer/internal/reduction_kernels.h"

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace {

// reduce_kernel's three parameters: fold() takes one element into a
// running value, combine() joins two partial results, start() is the value
// every fold and every accumulating buffer begins with. Transformed folds
// change each element before adding it and take their blocks one by one;
// plain ones add the elements themselves, four blocks at a time.
struct ReduceSumOp {
  // Lets reduce_fold_run combine raw elements directly in its four-block loop, which is correct
  // only while fold() and combine() do the same thing.
  static constexpr bool kTransformed = false;
  static float start() { return 0.f; }
  static float fold(float a, float x) { return a + x; }
  static float combine(float a, float b) { return a + b; }
};
// fold() and combine() differ here: fold(2, -3) is 5 while combine(2, -3) is -1. Raw elements must
// therefore go through fold(), which is why kTransformed has to be true.
struct ReduceAbsSumOp {
  static constexpr bool kTransformed = true;
  static float start() { return 0.f; }
  static float fold(float a, float x) { return a + std::fabs(x); }
  static float combine(float a, float b) { return a + b; }
};
struct ReduceSquareSumOp {
  static constexpr bool kTransformed = true;
  static float start() { return 0.f; }
  static float fold(float a, float x) {
    const float square = x * x;  // rounded before it is added
    return a + square;
  }
  static float combine(float a, float b) { return a + b; }
};
// The start value is finite, so a run without elements gives the lowest float rather than
// -infinity. When the comparison is false the second operand is taken, so swapping the operands
// would change what happens to a NaN.
struct ReduceMaxOp {
  static constexpr bool kTransformed = false;
  static float start() { return -std::numeric_limits<float>::max(); }
  static float fold(float a, float x) { return a > x ? a : x; }
  static float combine(float a, float b) { return a > b ? a : b; }
};
struct ReduceMinOp {
  static constexpr bool kTransformed = false;
  static float start() { return std::numeric_limits<float>::max(); }
  static float fold(float a, float x) { return a < x ? a : x; }
  static float combine(float a, float b) { return a < b ? a : b; }
};
// The start value is 1 because it also fills the spare lanes and the buffers; 0 would wipe out
// every product.
struct ReduceProductOp {
  static constexpr bool kTransformed = false;
  static float start() { return 1.f; }
  static float fold(float a, float x) { return a * x; }
  static float combine(float a, float b) { return a * b; }
};
// The exponential is taken at the full size of x, so one element of 89 already exceeds the float
// range (the limit is near 88.7) and makes the whole sum +infinity.
struct ReduceExpSumOp {
  static constexpr bool kTransformed = true;
  static float start() { return 0.f; }
  static float fold(float a, float x) { return a + std::exp(x); }
  static float combine(float a, float b) { return a + b; }
};
// A run of partial results: the combine takes the place of the element
// fold, and the blocks go four at a time.
template <typename Op>
struct ReducePartialsOp {
  // False even when Op itself is transformed, since partial results need no further change. With
  // squares, the row results 25 and 16 must give 41, not 625 + 256.
  static constexpr bool kTransformed = false;
  static float start() { return Op::start(); }
  static float fold(float a, float x) { return Op::combine(a, x); }
  static float combine(float a, float b) { return Op::combine(a, b); }
};

// n contiguous values folded into a running value that starts at s.
template <typename Op>
float reduce_fold_run(const float* x, size_t n, float s) {
  // Short runs stay strictly sequential, and n = 0 returns s unchanged. Callers that carry a value
  // from one run to the next rely on s being folded in exactly once.
  if (n < 8) {
    float r = s;
    for (size_t k = 0; k < n; k++)
      r = Op::fold(r, x[k]);
    return r;
  }
  const float e = Op::start();
  const size_t blocks = n / 8;
  // Only lane 0 receives s. The other seven lanes begin with the neutral value, because seeding
  // them with s as well would count it eight times in a sum.
  float a[4] = {s, e, e, e};
  float b[4] = {e, e, e, e};
  size_t k = 0;
  if (!Op::kTransformed) {
    // Takes 32 values per pass. With n = 43 there are 5 blocks: this loop covers values 0 to 31,
    // the next one block 4 (values 32 to 39), and the tail values 40 to 42. A transformed Op skips
    // this loop and takes all 5 blocks in the next.
    for (; k + 4 <= blocks; k += 4) {
      const float* x0 = x + 8 * k;
      for (int l = 0; l < 4; l++) {
        // The nesting fixes the rounding: float addition is not associative, so regrouping these
        // terms can change the last bits of a sum. Lanes a take the first half of each 8-value
        // block and lanes b the second half.
        a[l] = Op::combine(
            x0[24 + l], Op::combine(Op::combine(x0[16 + l], x0[8 + l]), Op::combine(x0[l], a[l])));
        b[l] = Op::combine(x0[28 + l], Op::combine(Op::combine(x0[20 + l], x0[12 + l]),
                                                   Op::combine(x0[4 + l], b[l])));
      }
    }
  }
  // For plain operations at most three blocks are left here; k carries on from the loop above, so
  // no block is folded twice.
  for (; k < blocks; k++) {
    for (int l = 0; l < 4; l++) {
      a[l] = Op::fold(a[l], x[8 * k + l]);
      b[l] = Op::fold(b[l], x[8 * k + 4 + l]);
    }
  }
  float c[4];
  for (int l = 0; l < 4; l++)
    c[l] = Op::combine(a[l], b[l]);
  // The lanes are joined in pairs, 1 with 3 and 0 with 2, before the tail is added. This order is
  // part of the result's rounding, just like the block grouping.
  float r = Op::combine(Op::combine(c[1], c[3]), Op::combine(c[0], c[2]));
  for (k = 8 * blocks; k < n; k++)
    r = Op::fold(r, x[k]);
  return r;
}

template <typename Op>
float reduce_fold_partials(const float* x, size_t n) {
  return reduce_fold_run<ReducePartialsOp<Op>>(x, n, Op::start());
}

// dst[k] = fold(dst[k], x[k]).
template <typename Op>
void reduce_accumulate(float* dst, const float* x, size_t n) {
  for (size_t k = 0; k < n; k++)
    dst[k] = Op::fold(dst[k], x[k]);
}

// dst[k] = combine(dst[k], partial[k]).
template <typename Op>
void reduce_accumulate_partials(float* dst, const float* partial, size_t n) {
  // Both sides are already folded values, so dst must hold start() or earlier partials of the same
  // operation.
  for (size_t k = 0; k < n; k++)
    dst[k] = Op::combine(dst[k], partial[k]);
}

// Writes the neutral value that the accumulating loops read back; without it they would add to
// whatever the memory held before.
void reduce_fill(float* p, size_t n, float e) {
  for (size_t k = 0; k < n; k++)
    p[k] = e;
}

// Every element of the storage, channel gaps included.
void reduce_fill(Mat& m, float e) {
  reduce_fill(static_cast<float*>(m.data), m.total(), e);
}

// Row or channel q of a top whose outermost kept axis is the bottom's c
// (or h of a 2-D bottom): row q of a 2-D top, channel q of a 3-D or 4-D
// one, value q of a 1-D one.
float* reduce_top_channel(Mat& top, int q) {
  // Only meaningful while c is kept. A 3-D or 4-D top steps by cstep to jump the channel gap, a
  // 2-D top has its rows packed w apart, and a 1-D top holds one value per channel.
  float* data = static_cast<float*>(top.data);
  if (top.dims >= 3)
    return data + q * top.cstep;
  return data + static_cast<size_t>(q) * (top.dims == 2 ? top.w : 1);
}

// The top: with keepdims the bottom's dims and 1 for every folded extent;
// without, one dimension per kept axis in the order w, h, d, c (none kept:
// one value).
void reduce_create_top(Mat& top,
                       const Mat& bottom,
                       const bool folded[4],
                       int keepdims,
                       Allocator* allocator) {
  const int dims = bottom.dims;
  const size_t elemsize = bottom.elemsize;
  // This order (w, h, d, c) matches the indices of folded[], so index 3 is c even for a 3-D
  // bottom, which has no d.
  const int extent[4] = {bottom.w, bottom.h, bottom.d, bottom.c};
  int kept_extent[4];
  for (int k = 0; k < 4; k++)
    kept_extent[k] = folded[k] ? 1 : extent[k];
  if (dims == 1) {
    top.create(1, elemsize, allocator);
    return;
  }
  if (keepdims != 0) {
    if (dims == 2)
      top.create(kept_extent[0], kept_extent[1], elemsize, allocator);
    else if (dims == 3)
      top.create(kept_extent[0], kept_extent[1], kept_extent[3], elemsize, allocator);
    else
      top.create(kept_extent[0], kept_extent[1], kept_extent[2], kept_extent[3], elemsize,
                 allocator);
    return;
  }
  int kept[4];
  int n = 0;
  for (int k = 0; k < 4; k++) {
    // Decides whether axis k is present in the bottom: w always, h from 2-D, d only in 4-D, c from
    // 3-D. A 4-D bottom of w 5, h 6, d 7, c 8 folded over h thus gives a 3-D top of 5, 7, 8, where
    // keepdims would give 5, 1, 7, 8.
    const bool exists = k < 2 ? (k == 0 || dims >= 2) : (k == 2 ? dims == 4 : dims >= 3);
    if (exists && !folded[k])
      kept[n++] = extent[k];
  }
  if (n == 0)
    top.create(1, elemsize, allocator);
  else if (n == 1)
    top.create(kept[0], elemsize, allocator);
  else if (n == 2)
    top.create(kept[0], kept[1], elemsize, allocator);
  else if (n == 3)
    top.create(kept[0], kept[1], kept[2], elemsize, allocator);
  else
    top.create(kept[0], kept[1], kept[2], kept[3], elemsize, allocator);
}

// The one body of every reduce_kernel_* (see the header for the order of
// the sums). Each flag combination writes straight into the top, except
// those that fold c with another axis (and the full fold of a 2-D bottom),
// which gather one partial result per channel (row) in the scratch first.
template <typename Op>
int reduce_kernel(const Mat& bottom,
                  Mat& top,
                  bool reduce_w,
                  bool reduce_h,
                  bool reduce_d,
                  bool reduce_c,
                  int keepdims,
                  const NetOptions& opt) {
  const int dims = bottom.dims;
  // The top is touched only after both this check and the flag check, so a 3-D bottom with nothing
  // but reduce_d set also returns 0 and leaves it alone.
  if (dims < 1 || dims > 4)
    return 0;
  // The flags this dims honours: w, h, d, c.
  const bool folded[4] = {dims == 1 || reduce_w, dims >= 2 && reduce_h, dims == 4 && reduce_d,
                          dims >= 3 && reduce_c};
  if (!folded[0] && !folded[1] && !folded[2] && !folded[3])
    return 0;
  // The top is created before the bottom's extents are read below, so bottom and top must be
  // different objects. It also comes before the scratch: a failed scratch returns -100 with the
  // top already allocated but not filled.
  reduce_create_top(top, bottom, folded, keepdims, opt.blob_alloc);
  if (top.empty())
    return -100;

  const float e = Op::start();
  const int w = bottom.w;
  const int h = dims >= 2 ? bottom.h : 1;
  const int d = dims == 4 ? bottom.d : 1;
  const int c = dims >= 3 ? bottom.c : 1;
  // Sizes are kept in size_t so that the products for plane and volume are not formed in int.
  const size_t row_size = static_cast<size_t>(w);
  const size_t plane = row_size * h;
  const size_t volume = plane * d;
  // Distance in values between channels. It can exceed volume, so runs may cover at most one
  // channel; a longer run would fold the gap into the result.
  const size_t cstep = dims >= 3 ? bottom.cstep : plane;
  const float* data = static_cast<const float*>(bottom.data);
  auto channel = [&](int q) { return data + q * cstep; };
  // Start of row i in depth slice z of channel q. Slices are packed without gaps inside a channel:
  // with w 4 and h 3, row(1, 2, 1) is cstep + (2 · 3 + 1) · 4 = cstep + 28.
  auto row = [&](int q, int z, int i) {
    return data + q * cstep + (static_cast<size_t>(z) * h + i) * row_size;
  };
  float* out = static_cast<float*>(top.data);

  if (dims == 1) {
    out[0] = reduce_fold_run<Op>(data, row_size, e);
    return 0;
  }

  // The scratch of one partial result per channel (per row of a 2-D
  // bottom), or per channel and kept coordinate: 1-D (n) or 3-D (sw, sh, c).
  Mat scratch;
  // The flat form ignores sh and is left unfilled because each of its values is assigned before it
  // is read. The 3-D form is filled with start(), since several cases accumulate into it or use
  // its values as seeds.
  auto make_scratch = [&](int sw, int sh, bool three_dims) {
    if (three_dims)
      scratch.create(sw, sh, c, bottom.elemsize, opt.temp_alloc);
    else
      scratch.create(sw, bottom.elemsize, opt.temp_alloc);
    if (scratch.empty()) {
      scratch.release();
      return false;
    }
    if (three_dims)
      reduce_fill(scratch, e);
    return true;
  };
  // Applies to the 3-D scratch only, where each bottom channel has a channel of its own.
  auto partial = [&](int q) { return static_cast<float*>(scratch.data) + q * scratch.cstep; };

  if (dims == 2) {
    if (folded[0] && folded[1]) {
      if (!make_scratch(h, 1, false))
        return -100;
      float* s = static_cast<float*>(scratch.data);
      for (int i = 0; i < h; i++)
        s[i] = reduce_fold_run<Op>(row(0, 0, i), row_size, e);
      out[0] = reduce_fold_partials<Op>(s, h);
    } else if (folded[0]) {
      for (int i = 0; i < h; i++)
        out[i] = reduce_fold_run<Op>(row(0, 0, i), row_size, e);
    } else {
      // Row 0 is accumulated like any other, so the top has to begin at the neutral value. The w
      // results are contiguous with and without keepdims.
      reduce_fill(top, e);
      for (int i = 0; i < h; i++)
        reduce_accumulate<Op>(out, row(0, 0, i), row_size);
    }
    return 0;
  }

  // A full fold, and a fold of everything but c: one run per channel.
  const bool planes_folded = folded[0] && folded[1] && (dims == 3 || folded[2]);
  // Each channel is folded as a single run of w·h·d values, leaving out the gap, and the c results
  // are then folded as a run of partials.
  if (planes_folded && folded[3]) {
    if (!make_scratch(c, 1, false))
      return -100;
    float* s = static_cast<float*>(scratch.data);
    for (int q = 0; q < c; q++)
      s[q] = reduce_fold_run<Op>(channel(q), volume, e);
    out[0] = reduce_fold_partials<Op>(s, c);
    return 0;
  }
  if (planes_folded) {
    for (int q = 0; q < c; q++)
      *reduce_top_channel(top, q) = reduce_fold_run<Op>(channel(q), volume, e);
    return 0;
  }

  // One bit per folded axis: w 1, h 2, d 4, c 8, so folding w and c gives 9. The combinations that
  // fold all of w, h and d have returned already and need no case below.
  const int mask =
      (folded[0] ? 1 : 0) | (folded[1] ? 2 : 0) | (folded[2] ? 4 : 0) | (folded[3] ? 8 : 0);
  if (dims == 3) {
    switch (mask) {
      case 1 | 8:  // w, c
        if (!make_scratch(1, h, true))
          return -100;
        for (int q = 0; q < c; q++)
          for (int i = 0; i < h; i++)
            partial(q)[i] = reduce_fold_run<Op>(row(q, 0, i), row_size, e);
        reduce_fill(top, e);
        for (int q = 0; q < c; q++)
          reduce_accumulate_partials<Op>(out, partial(q), h);
        return 0;
      case 2 | 8:  // h, c
        if (!make_scratch(w, 1, true))
          return -100;
        for (int q = 0; q < c; q++)
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(partial(q), row(q, 0, i), row_size);
        reduce_fill(top, e);
        for (int q = 0; q < c; q++)
          reduce_accumulate_partials<Op>(out, partial(q), row_size);
        return 0;
      case 1:  // w
        for (int q = 0; q < c; q++)
          for (int i = 0; i < h; i++)
            reduce_top_channel(top, q)[i] = reduce_fold_run<Op>(row(q, 0, i), row_size, e);
        return 0;
      case 2:  // h
        reduce_fill(top, e);
        for (int q = 0; q < c; q++)
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(reduce_top_channel(top, q), row(q, 0, i), row_size);
        return 0;
      // The only mask left for a 3-D bottom is c alone. The kept w·h plane is contiguous in both
      // shapes of the top, so whole planes are accumulated at once.
      default:  // c
        reduce_fill(top, e);
        for (int q = 0; q < c; q++)
          reduce_accumulate<Op>(out, channel(q), plane);
        return 0;
    }
  }

  switch (mask) {
    // w and h are adjacent in memory, so each depth slice is a single run of w·h values and yields
    // one partial.
    case 1 | 2 | 8:  // w, h, c
      if (!make_scratch(1, d, true))
        return -100;
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          partial(q)[z] = reduce_fold_run<Op>(row(q, z, 0), plane, e);
      reduce_fill(top, e);
      for (int q = 0; q < c; q++)
        reduce_accumulate_partials<Op>(out, partial(q), d);
      return 0;
    case 1 | 4 | 8:  // w, d, c: a row's value runs on through the slices
      if (!make_scratch(1, h, true))
        return -100;
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            partial(q)[i] = reduce_fold_run<Op>(row(q, z, i), row_size, partial(q)[i]);
      reduce_fill(top, e);
      for (int q = 0; q < c; q++)
        reduce_accumulate_partials<Op>(out, partial(q), h);
      return 0;
    case 2 | 4 | 8:  // h, d, c
      if (!make_scratch(w, 1, true))
        return -100;
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(partial(q), row(q, z, i), row_size);
      reduce_fill(top, e);
      for (int q = 0; q < c; q++)
        reduce_accumulate_partials<Op>(out, partial(q), row_size);
      return 0;
    case 1 | 2:  // w, h
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          reduce_top_channel(top, q)[z] = reduce_fold_run<Op>(row(q, z, 0), plane, e);
      return 0;
    // The same carrying of a row's value as in the w, d, c case, but straight into the top,
    // because c is kept. The h values are set to start() first as they serve as seeds for slice 0.
    case 1 | 4:  // w, d
      for (int q = 0; q < c; q++) {
        float* o = reduce_top_channel(top, q);
        reduce_fill(o, h, e);
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            o[i] = reduce_fold_run<Op>(row(q, z, i), row_size, o[i]);
      }
      return 0;
    // One value per row and slice, at index z · h + i. Both top shapes, h by d and 1 by h by d by
    // 1, hold these values without gaps, so out can be indexed the same way.
    case 1 | 8:  // w, c
      if (!make_scratch(h, d, true))
        return -100;
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++) {
            float& s = partial(q)[static_cast<size_t>(z) * h + i];
            s = reduce_fold_run<Op>(row(q, z, i), row_size, s);
          }
      reduce_fill(top, e);
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          reduce_accumulate_partials<Op>(out + static_cast<size_t>(z) * h,
                                         partial(q) + static_cast<size_t>(z) * h, h);
      return 0;
    case 2 | 4:  // h, d
      for (int q = 0; q < c; q++) {
        float* o = reduce_top_channel(top, q);
        reduce_fill(o, row_size, e);
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(o, row(q, z, i), row_size);
      }
      return 0;
    case 2 | 8:  // h, c
      if (!make_scratch(w, d, true))
        return -100;
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(partial(q) + z * row_size, row(q, z, i), row_size);
      reduce_fill(top, e);
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          reduce_accumulate_partials<Op>(out + z * row_size, partial(q) + z * row_size, row_size);
      return 0;
    // Slices of a channel are added on top of each other into one w·h plane, then the planes of
    // all channels are joined.
    case 4 | 8:  // d, c
      if (!make_scratch(w, h, true))
        return -100;
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(partial(q) + i * row_size, row(q, z, i), row_size);
      reduce_fill(top, e);
      for (int q = 0; q < c; q++)
        for (int i = 0; i < h; i++)
          reduce_accumulate_partials<Op>(out + i * row_size, partial(q) + i * row_size, row_size);
      return 0;
    case 1:  // w
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            reduce_top_channel(top, q)[static_cast<size_t>(z) * h + i] =
                reduce_fold_run<Op>(row(q, z, i), row_size, e);
      return 0;
    // Each slice keeps a row of its own in the top channel, so w · d values are filled and slice z
    // accumulates at offset z · w.
    case 2:  // h
      for (int q = 0; q < c; q++) {
        float* o = reduce_top_channel(top, q);
        reduce_fill(o, row_size * d, e);
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(o + z * row_size, row(q, z, i), row_size);
      }
      return 0;
    case 4:  // d
      for (int q = 0; q < c; q++) {
        float* o = reduce_top_channel(top, q);
        reduce_fill(o, plane, e);
        for (int z = 0; z < d; z++)
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(o + i * row_size, row(q, z, i), row_size);
      }
      return 0;
    // Without keepdims the top is 3-D and the bottom's depth slices become its channels, spaced by
    // its own cstep; with keepdims they remain slices of one channel, packed w·h apart. With 15
    // values per plane and a cstep of 16, slice 2 starts at 32 in the first shape and at 30 in the
    // second.
    default: {  // c: row i of slice z into row i of depth z of the top
      reduce_fill(top, e);
      for (int q = 0; q < c; q++)
        for (int z = 0; z < d; z++) {
          float* slice = keepdims != 0 ? out + z * plane : out + z * top.cstep;
          for (int i = 0; i < h; i++)
            reduce_accumulate<Op>(slice + i * row_size, row(q, z, i), row_size);
        }
      return 0;
    }
  }
}

// f(run, n) over the element runs of m (see mat_scale_inplace).
template <typename F>
void reduce_each_run(Mat& m, F f) {
  if (m.data == nullptr)
    return;
  float* data = static_cast<float*>(m.data);
  if (m.dims == 1 || m.dims == 2) {
    // The product is formed in 64 bits, as w · h may not fit an int; a zero or negative extent
    // then fails the test below and f is not called.
    const long long n = static_cast<long long>(m.w) * (m.dims == 2 ? m.h : 1);
    if (n > 0)
      f(data, static_cast<size_t>(n));
    return;
  }
  if (m.dims != 3 && m.dims != 4)
    return;
  const long long n = static_cast<long long>(m.w) * m.h * (m.dims == 4 ? m.d : 1);
  if (n <= 0)
    return;
  if (m.c == 1) {
    f(data, static_cast<size_t>(n));
    return;
  }
  // One call per channel keeps f away from the gaps, and f sees each channel as a separate run, so
  // any grouping or tail handling inside f restarts there.
  for (int q = 0; q < m.c; q++)
    f(data + q * m.cstep, static_cast<size_t>(n));
}

// Square roots of four values at a time by the reciprocal-root estimate and
// one Newton step, the rest correctly rounded. NaN and +infinity take their
// own value: the estimate alone would clear a NaN with the negatives and
// turn +infinity into NaN (infinity · 0).
void reduce_sqrt_run(float* x, size_t n) {
  const float smallest = std::numeric_limits<float>::min();
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128 in = _mm_loadu_ps(x + k);
    // Lanes that are negative, zero, subnormal or NaN fail this comparison. They are zeroed before
    // the estimate, and the mask is applied again to the root because 0 times the infinite
    // estimate is NaN.
    const __m128 keep = _mm_cmpge_ps(in, _mm_set1_ps(smallest));
    const __m128 v = _mm_and_ps(in, keep);
    const __m128 r = _mm_rsqrt_ps(v);
    const __m128 vr = _mm_mul_ps(v, r);
    // Newton step for v · r with the signs arranged as (v·r · -0.5) · (v·r·r - 3). For v = 4 and r
    // = 0.5: v·r is 2, the factors are -1 and 1 - 3 = -2, and the root is 2.
    const __m128 root = _mm_mul_ps(_mm_mul_ps(vr, _mm_set1_ps(-0.5f)),
                                   _mm_add_ps(_mm_mul_ps(vr, r), _mm_set1_ps(-3.f)));
    const __m128 own = _mm_or_ps(_mm_cmpunord_ps(in, in), _mm_cmpeq_ps(in, infinity));
    _mm_storeu_ps(x + k,
                  _mm_or_ps(_mm_and_ps(own, in), _mm_andnot_ps(own, _mm_and_ps(root, keep))));
  }
  // The comparison is false for NaN, so it reaches std::sqrt and stays NaN, in agreement with the
  // vector path. In a run of 6 values the first four use the estimate and the last two come here.
  for (; k < n; k++)
    x[k] = x[k] < smallest ? 0.f : std::sqrt(x[k]);
}

}  // namespace

int reduce_kernel_asum(const Mat& bottom_blob,
                       Mat& top_blob,
                       bool reduce_w,
                       bool reduce_h,
                       bool reduce_d,
                       bool reduce_c,
                       float coefficient,
                       int keepdims,
                       const NetOptions& opt) {
  // The fold runs unscaled and the coefficient is applied once per finished result, so it does not
  // affect the rounding of the sums. On an error the top is not scaled.
  const int code = reduce_kernel<ReduceAbsSumOp>(bottom_blob, top_blob, reduce_w, reduce_h,
                                                 reduce_d, reduce_c, keepdims, opt);
  if (code != 0)
    return code;
  // 2^-23: a coefficient this close to 1 (or NaN) leaves the sums unscaled.
  if (std::fabs(coefficient - 1.f) > 1.1920929e-7f)
    mat_scale_inplace(top_blob, coefficient);
  return 0;
}

int reduce_kernel_sum(const Mat& bottom_blob,
                      Mat& top_blob,
                      bool reduce_w,
                      bool reduce_h,
                      bool reduce_d,
                      bool reduce_c,
                      int keepdims,
                      const NetOptions& opt) {
  return reduce_kernel<ReduceSumOp>(bottom_blob, top_blob, reduce_w, reduce_h, reduce_d, reduce_c,
                                    keepdims, opt);
}

int reduce_kernel_sumsq(const Mat& bottom_blob,
                        Mat& top_blob,
                        bool reduce_w,
                        bool reduce_h,
                        bool reduce_d,
                        bool reduce_c,
                        int keepdims,
                        const NetOptions& opt) {
  return reduce_kernel<ReduceSquareSumOp>(bottom_blob, top_blob, reduce_w, reduce_h, reduce_d,
                                          reduce_c, keepdims, opt);
}

int reduce_kernel_max(const Mat& bottom_blob,
                      Mat& top_blob,
                      bool reduce_w,
                      bool reduce_h,
                      bool reduce_d,
                      bool reduce_c,
                      int keepdims,
                      const NetOptions& opt) {
  return reduce_kernel<ReduceMaxOp>(bottom_blob, top_blob, reduce_w, reduce_h, reduce_d, reduce_c,
                                    keepdims, opt);
}

int reduce_kernel_min(const Mat& bottom_blob,
                      Mat& top_blob,
                      bool reduce_w,
                      bool reduce_h,
                      bool reduce_d,
                      bool reduce_c,
                      int keepdims,
                      const NetOptions& opt) {
  return reduce_kernel<ReduceMinOp>(bottom_blob, top_blob, reduce_w, reduce_h, reduce_d, reduce_c,
                                    keepdims, opt);
}

int reduce_kernel_prod(const Mat& bottom_blob,
                       Mat& top_blob,
                       bool reduce_w,
                       bool reduce_h,
                       bool reduce_d,
                       bool reduce_c,
                       int keepdims,
                       const NetOptions& opt) {
  return reduce_kernel<ReduceProductOp>(bottom_blob, top_blob, reduce_w, reduce_h, reduce_d,
                                        reduce_c, keepdims, opt);
}

int reduce_kernel_sumexp(const Mat& bottom_blob,
                         Mat& top_blob,
                         bool reduce_w,
                         bool reduce_h,
                         bool reduce_d,
                         bool reduce_c,
                         int keepdims,
                         const NetOptions& opt) {
  return reduce_kernel<ReduceExpSumOp>(bottom_blob, top_blob, reduce_w, reduce_h, reduce_d,
                                       reduce_c, keepdims, opt);
}

void mat_scale_inplace(Mat& m, float s) {
  // A plain multiplication per element with no shortcut for s equal to 1 or 0, so a NaN or
  // infinity times 0 gives NaN.
  reduce_each_run(m, [s](float* x, size_t n) {
    for (size_t k = 0; k < n; k++)
      x[k] *= s;
  });
}

// Follows std::log for special inputs: 0 gives -infinity and a negative value gives NaN.
void mat_log_inplace(Mat& m) {
  reduce_each_run(m, [](float* x, size_t n) {
    for (size_t k = 0; k < n; k++)
      x[k] = std::log(x[k]);
  });
}

// Since the runs restart at each channel, the number of values taking the exact tail path depends
// on the size of one channel, not on the whole blob.
void mat_sqrt_inplace(Mat& m) {
  reduce_each_run(m, reduce_sqrt_run);
}

}  // namespace vexa
}  // namespace mirava
