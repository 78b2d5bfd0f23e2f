#include "nn_runtime/layer/reduction.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

constexpr float kReductionLowest = -std::numeric_limits<float>::max();
constexpr float kReductionHighest = std::numeric_limits<float>::max();
// 2^-23: a coefficient this close to 1 leaves the results unscaled.
constexpr float kReductionUnitSlack = 1.1920929e-7f;

// The folds. fold() takes one element (exponentials: less the fold's
// shift, its maximum); combine() joins two partial results. Transformed
// folds change each element before adding it and take their blocks one by
// one; plain folds add the elements themselves, four blocks at a time.
struct SumFold {
  static constexpr bool kTransformed = false;
  static float start() { return 0.f; }
  static float fold(float a, float x, float) { return a + x; }
  static float combine(float a, float b) { return a + b; }
};
struct AbsSumFold {
  static constexpr bool kTransformed = true;
  static float start() { return 0.f; }
  static float fold(float a, float x, float) { return a + std::fabs(x); }
  static float combine(float a, float b) { return a + b; }
};
struct SquareSumFold {
  static constexpr bool kTransformed = true;
  static float start() { return 0.f; }
  static float fold(float a, float x, float) {
    const float square = x * x;
    return a + square;
  }
  static float combine(float a, float b) { return a + b; }
};
struct MaxFold {
  static constexpr bool kTransformed = false;
  static float start() { return kReductionLowest; }
  static float fold(float a, float x, float) { return a > x ? a : x; }
  static float combine(float a, float b) { return a > b ? a : b; }
};
struct MinFold {
  static constexpr bool kTransformed = false;
  static float start() { return kReductionHighest; }
  static float fold(float a, float x, float) { return a < x ? a : x; }
  static float combine(float a, float b) { return a < b ? a : b; }
};
struct ProductFold {
  static constexpr bool kTransformed = false;
  static float start() { return 1.f; }
  static float fold(float a, float x, float) { return a * x; }
  static float combine(float a, float b) { return a * b; }
};
struct ExpSumFold {
  static constexpr bool kTransformed = true;
  static float start() { return 0.f; }
  static float fold(float a, float x, float shift) { return a + std::exp(x - shift); }
  static float combine(float a, float b) { return a + b; }
};
// Folds partial results: the combine takes the place of the element fold.
template <typename Op>
struct PartialsFold {
  static constexpr bool kTransformed = false;
  static float start() { return Op::start(); }
  static float fold(float a, float x, float) { return Op::combine(a, x); }
  static float combine(float a, float b) { return Op::combine(a, b); }
};

// Folds n contiguous values into a running value that starts at s: runs of
// eight and more in two four-lane accumulators (the running value in lane 0
// of the first), the rest one by one. The order is fixed so that a result
// does not depend on the build.
template <typename Op>
float reduction_fold_run(const float* x, int n, float s, float shift) {
  if (n < 8) {
    float r = s;
    for (int k = 0; k < n; k++)
      r = Op::fold(r, x[k], shift);
    return r;
  }
  const float e = Op::start();
  const int blocks = n / 8;
  float a[4] = {s, e, e, e};
  float b[4] = {e, e, e, e};
  int k = 0;
  if (!Op::kTransformed) {
    for (; k + 4 <= blocks; k += 4) {
      for (int l = 0; l < 4; l++) {
        const float* x0 = x + 8 * k;
        a[l] = Op::combine(
            x0[24 + l], Op::combine(Op::combine(x0[16 + l], x0[8 + l]), Op::combine(x0[l], a[l])));
        b[l] = Op::combine(x0[28 + l], Op::combine(Op::combine(x0[20 + l], x0[12 + l]),
                                                   Op::combine(x0[4 + l], b[l])));
      }
    }
  }
  for (; k < blocks; k++) {
    for (int l = 0; l < 4; l++) {
      a[l] = Op::fold(a[l], x[8 * k + l], shift);
      b[l] = Op::fold(b[l], x[8 * k + 4 + l], shift);
    }
  }
  float c[4];
  for (int l = 0; l < 4; l++)
    c[l] = Op::combine(a[l], b[l]);
  float r = Op::combine(Op::combine(c[1], c[3]), Op::combine(c[0], c[2]));
  for (k = 8 * blocks; k < n; k++)
    r = Op::fold(r, x[k], shift);
  return r;
}

// The bottom as (w, h, d, c) and which of them fold.
struct ReductionShape {
  int extent[4];  // w, h, d, c
  bool folded[4];
  size_t cstep;
  int kept(int axis) const { return folded[axis] ? 1 : extent[axis]; }
  size_t out_count() const { return static_cast<size_t>(kept(0)) * kept(1) * kept(2) * kept(3); }
  // Index of the output element of input coordinates (c q, d z, h i, w j)
  // in the dense natural order of the kept coordinates.
  size_t out_index(int q, int z, int i, int j) const {
    const size_t qq = folded[3] ? 0 : q, zz = folded[2] ? 0 : z, ii = folded[1] ? 0 : i,
                 jj = folded[0] ? 0 : j;
    return ((qq * kept(2) + zz) * kept(1) + ii) * kept(0) + jj;
  }
};

// Folds the bottom into `out` (dense, out_count values); `shift` (dense,
// same order, or null) is subtracted from every element of its output
// before the exponential. -100 when a scratch cannot be allocated.
template <typename Op>
int reduction_fold(const Mat& bottom,
                   const ReductionShape& s,
                   float* out,
                   const float* shift,
                   const NetOptions& opt) {
  const int w = s.extent[0], h = s.extent[1], d = s.extent[2], c = s.extent[3];
  const float* data = static_cast<const float*>(bottom.data);
  const size_t count = s.out_count();
  for (size_t k = 0; k < count; k++)
    out[k] = Op::start();
  const bool all = s.folded[0] && s.folded[1] && s.folded[2] && s.folded[3];
  const size_t plane = static_cast<size_t>(w) * h * d;
  if (all && (bottom.dims >= 2)) {
    // Partial results per row (2-D) or per channel, then their fold.
    const int parts = bottom.dims == 2 ? h : c;
    const int run = bottom.dims == 2 ? w : static_cast<int>(plane);
    const size_t stride = bottom.dims == 2 ? static_cast<size_t>(w) : s.cstep;
    Mat scratch;
    scratch.create(parts, 4u, opt.temp_alloc);
    if (scratch.empty())
      return -100;
    float* partial = static_cast<float*>(scratch.data);
    const float sh = shift ? shift[0] : 0.f;
    for (int p = 0; p < parts; p++)
      partial[p] = reduction_fold_run<Op>(data + p * stride, run, Op::start(), sh);
    out[0] = reduction_fold_run<PartialsFold<Op>>(partial, parts, Op::start(), 0.f);
    return 0;
  }
  // w and h (and d) folded, c kept: each slice or channel is one run.
  if (s.folded[0] && s.folded[1] && !s.folded[3]) {
    const int slices = s.folded[2] ? 1 : d;
    const size_t run = s.folded[2] ? plane : static_cast<size_t>(w) * h;
    for (int q = 0; q < c; q++) {
      for (int z = 0; z < slices; z++) {
        const size_t o = s.out_index(q, z, 0, 0);
        out[o] = reduction_fold_run<Op>(data + q * s.cstep + z * run, static_cast<int>(run), out[o],
                                        shift ? shift[o] : 0.f);
      }
    }
    return 0;
  }
  // Row by row: a folded w folds each row on from its output's value; a kept
  // w adds the row into its output row element by element.
  for (int q = 0; q < c; q++) {
    for (int z = 0; z < d; z++) {
      for (int i = 0; i < h; i++) {
        const float* row = data + q * s.cstep + (static_cast<size_t>(z) * h + i) * w;
        const size_t o = s.out_index(q, z, i, 0);
        if (s.folded[0]) {
          out[o] = reduction_fold_run<Op>(row, w, out[o], shift ? shift[o] : 0.f);
        } else {
          for (int j = 0; j < w; j++)
            out[o + j] = Op::fold(out[o + j], row[j], shift ? shift[o + j] : 0.f);
        }
      }
    }
  }
  return 0;
}

// Square roots of four values at a time by the reciprocal-root estimate and
// one Newton step, the rest correctly rounded. One rule at every position:
// negative, zero and subnormal values give 0, NaN stays NaN and +infinity
// (an overflowed sum of squares) stays +infinity. The estimate alone would
// clear a NaN with the negatives and turn +infinity into NaN (inf · 0), so
// those lanes take their own value.
void reduction_sqrt(float* x, size_t n) {
  const float smallest = std::numeric_limits<float>::min();
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128 in = _mm_loadu_ps(x + k);
    const __m128 keep = _mm_cmpge_ps(in, _mm_set1_ps(smallest));
    const __m128 v = _mm_and_ps(in, keep);
    const __m128 r = _mm_rsqrt_ps(v);
    const __m128 vr = _mm_mul_ps(v, r);
    const __m128 root = _mm_mul_ps(_mm_mul_ps(vr, _mm_set1_ps(-0.5f)),
                                   _mm_add_ps(_mm_mul_ps(vr, r), _mm_set1_ps(-3.f)));
    const __m128 own = _mm_or_ps(_mm_cmpunord_ps(in, in), _mm_cmpeq_ps(in, infinity));
    _mm_storeu_ps(x + k,
                  _mm_or_ps(_mm_and_ps(own, in), _mm_andnot_ps(own, _mm_and_ps(root, keep))));
  }
  for (; k < n; k++)
    x[k] = x[k] < smallest ? 0.f : std::sqrt(x[k]);
}

}  // namespace

Reduction::Reduction() : operation(0), reduce_all(1), coefficient(1.f), keepdims(0) {
  single_blob_io = true;
}

Reduction::~Reduction() = default;

int Reduction::load_param(const ParamDict& pd) {
  operation = pd.get_int(0, 0);
  reduce_all = pd.get_int(1, 1);
  coefficient = pd.get_float(2, 1.f);
  axes = pd.get_array(3, Mat());
  keepdims = pd.get_int(4, 0);
  const bool has_axes = !axes.empty();
  if (pd.get_int(5, 0) == 0 && has_axes) {
    vexa_log(kLogError, "param is too old, please regenerate!");
    return -1;
  }
  if (operation < kReductionSum || operation > kReductionLogSumExp) {
    vexa_log(kLogError, "Reduction operation %d is outside 0-10", operation);
    return -1;
  }
  if (has_axes) {
    const int* a = static_cast<const int*>(axes.data);
    for (int k = 0; k < axes.w; k++) {
      if (a[k] < -4 || a[k] > 3) {
        vexa_log(kLogError, "Reduction axis %d is outside -4..3", a[k]);
        return -1;
      }
    }
  }
  return 0;
}

int Reduction::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4 || bottom_blob.empty()) {
    vexa_log(kLogError, "Reduction takes a 1-D to 4-D blob");
    return -1;
  }
  // Axis positions numbered from the outermost axis of the bottom.
  bool marks[4] = {false, false, false, false};
  if (reduce_all == 0 && !axes.empty()) {
    const int* a = static_cast<const int*>(axes.data);
    for (int k = 0; k < axes.w; k++) {
      const int axis = a[k] < 0 ? a[k] + dims : a[k];
      if (axis < 0 || axis >= dims) {
        vexa_log(kLogError, "Reduction axis %d is not an axis of a %d-D blob", a[k], dims);
        return -1;
      }
      marks[axis] = true;
    }
  }
  ReductionShape s;
  s.extent[0] = bottom_blob.w;
  s.extent[1] = dims >= 2 ? bottom_blob.h : 1;
  s.extent[2] = dims == 4 ? bottom_blob.d : 1;
  s.extent[3] = dims >= 3 ? bottom_blob.c : 1;
  s.cstep = dims >= 3 ? bottom_blob.cstep : 0;
  // Flags per axis (w, h, d, c); axes the bottom lacks count as folded.
  const bool all = reduce_all != 0 || dims == 1;
  s.folded[0] = all || marks[dims - 1];
  s.folded[1] = dims < 2 || all || marks[dims - 2];
  s.folded[2] = dims < 4 || all || marks[1];
  s.folded[3] = dims < 3 || all || marks[0];
  if (!all && !marks[0] && !marks[1] && !marks[2] && !marks[3]) {
    vexa_log(kLogError, "Reduction axes fold nothing of a %d-D blob", dims);
    return -1;
  }

  // The top: kept axes in the order w, h, d, c; with keepdims the bottom's
  // dims with folded extents 1.
  const size_t elemsize = bottom_blob.elemsize;
  if (keepdims != 0) {
    const int w = s.kept(0), h = s.kept(1), d = s.kept(2), c = s.kept(3);
    if (dims == 1)
      top_blob.create(1, elemsize, opt.blob_alloc);
    else if (dims == 2)
      top_blob.create(w, h, elemsize, opt.blob_alloc);
    else if (dims == 3)
      top_blob.create(w, h, c, elemsize, opt.blob_alloc);
    else
      top_blob.create(w, h, d, c, elemsize, opt.blob_alloc);
  } else {
    int kept[4];
    int n = 0;
    for (int axis = 0; axis < 4; axis++) {
      const bool exists = axis == 0 || (axis == 1 && dims >= 2) || (axis == 2 && dims == 4) ||
                          (axis == 3 && dims >= 3);
      if (exists && !s.folded[axis])
        kept[n++] = s.extent[axis];
    }
    if (n == 0)
      top_blob.create(1, elemsize, opt.blob_alloc);
    else if (n == 1)
      top_blob.create(kept[0], elemsize, opt.blob_alloc);
    else if (n == 2)
      top_blob.create(kept[0], kept[1], elemsize, opt.blob_alloc);
    else if (n == 3)
      top_blob.create(kept[0], kept[1], kept[2], elemsize, opt.blob_alloc);
    else
      top_blob.create(kept[0], kept[1], kept[2], kept[3], elemsize, opt.blob_alloc);
  }
  if (top_blob.empty())
    return -100;

  const size_t count = s.out_count();
  Mat dense;
  dense.create(static_cast<int>(count), 4u, opt.temp_alloc);
  if (dense.empty())
    return -100;
  float* out = static_cast<float*>(dense.data);
  int code = 0;
  switch (operation) {
    case kReductionSum:
    case kReductionMean:
    case kReductionLogSum:
      code = reduction_fold<SumFold>(bottom_blob, s, out, nullptr, opt);
      break;
    case kReductionSumAbs:
    case kReductionL1Norm:
      code = reduction_fold<AbsSumFold>(bottom_blob, s, out, nullptr, opt);
      break;
    case kReductionSumSquares:
    case kReductionL2Norm:
      code = reduction_fold<SquareSumFold>(bottom_blob, s, out, nullptr, opt);
      break;
    case kReductionMax:
      code = reduction_fold<MaxFold>(bottom_blob, s, out, nullptr, opt);
      break;
    case kReductionMin:
      code = reduction_fold<MinFold>(bottom_blob, s, out, nullptr, opt);
      break;
    case kReductionProduct:
      code = reduction_fold<ProductFold>(bottom_blob, s, out, nullptr, opt);
      break;
    case kReductionLogSumExp: {
      // The fold's maximum comes off every exponent and back onto the log,
      // so that large values do not overflow the sum.
      Mat maxima;
      maxima.create(static_cast<int>(count), 4u, opt.temp_alloc);
      if (maxima.empty())
        return -100;
      float* shift = static_cast<float*>(maxima.data);
      code = reduction_fold<MaxFold>(bottom_blob, s, shift, nullptr, opt);
      if (code != 0)
        return -100;
      for (size_t k = 0; k < count; k++) {
        if (!std::isfinite(shift[k]))
          shift[k] = 0.f;
      }
      code = reduction_fold<ExpSumFold>(bottom_blob, s, out, shift, opt);
      if (code != 0)
        return -100;
      for (size_t k = 0; k < count; k++)
        out[k] = std::log(out[k]) + shift[k];
      break;
    }
    default:
      return -1;
  }
  if (code != 0)
    return -100;

  switch (operation) {
    case kReductionSum:
    case kReductionSumAbs:
    case kReductionSumSquares:
    case kReductionMax:
    case kReductionMin:
    case kReductionProduct:
      if (std::fabs(coefficient - 1.f) > kReductionUnitSlack) {
        for (size_t k = 0; k < count; k++)
          out[k] *= coefficient;
      }
      break;
    case kReductionMean: {
      size_t n = 1;
      for (int axis = 0; axis < 4; axis++)
        n *= s.folded[axis] ? s.extent[axis] : 1;
      const float factor = coefficient / static_cast<float>(n);
      for (size_t k = 0; k < count; k++)
        out[k] *= factor;
      break;
    }
    case kReductionL2Norm:
      reduction_sqrt(out, count);
      break;
    case kReductionLogSum:
      for (size_t k = 0; k < count; k++)
        out[k] = std::log(out[k]);
      break;
    default:
      break;
  }

  // Into the top, channel by channel where it has channels.
  if (top_blob.dims >= 3) {
    const size_t per_channel = static_cast<size_t>(top_blob.w) * top_blob.h * top_blob.d;
    for (int q = 0; q < top_blob.c; q++) {
      std::memcpy(static_cast<float*>(top_blob.data) + q * top_blob.cstep, out + q * per_channel,
                  per_channel * sizeof(float));
    }
  } else {
    std::memcpy(top_blob.data, out, count * sizeof(float));
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
