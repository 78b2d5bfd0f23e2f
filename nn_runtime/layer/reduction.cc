#include "nn_runtime/layer/reduction.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "nn_runtime/layer/internal/reduction_kernels.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Element strides of a top per bottom axis (w, h, d, c), 0 for a folded
// one: where each bottom element's result lies.
struct ReductionTopStrides {
  size_t stride[4];
};

ReductionTopStrides reduction_top_strides(const Mat& top,
                                          int dims,
                                          const bool folded[4],
                                          int keepdims) {
  ReductionTopStrides s = {{0, 0, 0, 0}};
  // The top's axis strides, innermost first (for 3-D the third is c's).
  const size_t top_stride[4] = {1, static_cast<size_t>(top.w),
                                top.dims == 4 ? static_cast<size_t>(top.w) * top.h : top.cstep,
                                top.cstep};
  const bool exists[4] = {true, dims >= 2, dims == 4, dims >= 3};
  int next = 0;
  for (int k = 0; k < 4; k++) {
    if (!exists[k] || folded[k])
      continue;
    // With keepdims the top has the bottom's axes; without, the kept ones
    // become its axes in order.
    const int axis = keepdims != 0 ? (dims == 3 && k == 3 ? 2 : k) : next;
    s.stride[k] = top_stride[axis];
    next++;
  }
  return s;
}

// f(slot) for the element index of every result in the top (channel gaps
// left out).
template <typename F>
void reduction_each_slot(const Mat& top, F f) {
  const int channels = top.dims >= 3 ? top.c : 1;
  const size_t n =
      static_cast<size_t>(top.w) * (top.dims >= 2 ? top.h : 1) * (top.dims == 4 ? top.d : 1);
  for (int q = 0; q < channels; q++)
    for (size_t k = 0; k < n; k++)
      f(q * top.cstep + k);
}

bool log_sum_exp_out_of_range(float sum) {
  return sum == std::numeric_limits<float>::infinity() || sum < std::numeric_limits<float>::min();
}

// LogSumExp of the results whose plain sum of exponentials (|sums|) left the
// float range: the result's maximum m comes off its exponents and back onto
// the logarithm, log Σ e^(x − m) + m, written over those results of |top|
// only (their slots hold the shifted sums meanwhile). The exponentials go in
// element order; the maxima lie in a Mat of the top's shape from temp_alloc.
int reduction_shifted_log_sum_exp(const Mat& bottom,
                                  const Mat& sums,
                                  Mat& top,
                                  const bool folded[4],
                                  int keepdims,
                                  const NetOptions& opt) {
  NetOptions scratch_opt = opt;
  scratch_opt.blob_alloc = opt.temp_alloc;
  Mat maxima;
  if (reduce_kernel_max(bottom, maxima, folded[0], folded[1], folded[2], folded[3], keepdims,
                        scratch_opt) != 0 ||
      maxima.empty())
    return -100;
  float* shift = static_cast<float*>(maxima.data);
  const float* plain = static_cast<const float*>(sums.data);
  float* out = static_cast<float*>(top.data);
  reduction_each_slot(top, [&](size_t k) {
    shift[k] = std::isfinite(shift[k]) ? shift[k] : 0.f;
    if (log_sum_exp_out_of_range(plain[k]))
      out[k] = 0.f;
  });
  const int dims = bottom.dims;
  const ReductionTopStrides s = reduction_top_strides(top, dims, folded, keepdims);
  const int w = bottom.w, h = dims >= 2 ? bottom.h : 1, d = dims == 4 ? bottom.d : 1,
            c = dims >= 3 ? bottom.c : 1;
  const size_t cstep = dims >= 3 ? bottom.cstep : static_cast<size_t>(w) * h;
  const float* x = static_cast<const float*>(bottom.data);
  for (int q = 0; q < c; q++)
    for (int z = 0; z < d; z++)
      for (int i = 0; i < h; i++) {
        const float* row = x + q * cstep + (static_cast<size_t>(z) * h + i) * w;
        const size_t base = q * s.stride[3] + z * s.stride[2] + i * s.stride[1];
        for (int j = 0; j < w; j++) {
          const size_t o = base + j * s.stride[0];
          if (log_sum_exp_out_of_range(plain[o]))
            out[o] += std::exp(row[j] - shift[o]);
        }
      }
  reduction_each_slot(top, [&](size_t k) {
    if (log_sum_exp_out_of_range(plain[k]))
      out[k] = std::log(out[k]) + shift[k];
  });
  return 0;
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
  if (dims < 1 || dims > 4) {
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
  if (reduce_all == 0 && dims > 1 && !marks[0] && !marks[1] && !marks[2] && !marks[3]) {
    vexa_log(kLogError, "Reduction axes fold nothing of a %d-D blob", dims);
    return -1;
  }
  // The flags (w, h, d, c): every axis, or the marked ones from the
  // outermost; a 1-D bottom always folds w.
  const bool all = reduce_all != 0;
  bool folded[4] = {false, false, false, false};
  folded[0] = all || dims == 1 || marks[dims - 1];
  if (dims >= 2)
    folded[1] = all || marks[dims - 2];
  if (dims == 4)
    folded[2] = all || marks[1];
  if (dims >= 3)
    folded[3] = all || marks[0];
  const bool rw = folded[0], rh = folded[1], rd = folded[2], rc = folded[3];

  int code = 0;
  switch (operation) {
    case kReductionSum:
    case kReductionMean:
    case kReductionLogSum:
      code = reduce_kernel_sum(bottom_blob, top_blob, rw, rh, rd, rc, keepdims, opt);
      break;
    case kReductionSumAbs:
      return reduce_kernel_asum(bottom_blob, top_blob, rw, rh, rd, rc, coefficient, keepdims, opt);
    case kReductionL1Norm:
      return reduce_kernel_asum(bottom_blob, top_blob, rw, rh, rd, rc, 1.f, keepdims, opt);
    case kReductionSumSquares:
    case kReductionL2Norm:
      code = reduce_kernel_sumsq(bottom_blob, top_blob, rw, rh, rd, rc, keepdims, opt);
      break;
    case kReductionMax:
      code = reduce_kernel_max(bottom_blob, top_blob, rw, rh, rd, rc, keepdims, opt);
      break;
    case kReductionMin:
      code = reduce_kernel_min(bottom_blob, top_blob, rw, rh, rd, rc, keepdims, opt);
      break;
    case kReductionProduct:
      code = reduce_kernel_prod(bottom_blob, top_blob, rw, rh, rd, rc, keepdims, opt);
      break;
    case kReductionLogSumExp:
      code = reduce_kernel_sumexp(bottom_blob, top_blob, rw, rh, rd, rc, keepdims, opt);
      break;
    default:
      return -1;
  }
  if (code != 0)
    return -100;

  switch (operation) {
    case kReductionSum:
    case kReductionSumSquares:
    case kReductionMax:
    case kReductionMin:
    case kReductionProduct:
      // 2^-23: a coefficient this close to 1 (or NaN) leaves the results
      // unscaled.
      if (std::fabs(coefficient - 1.f) > 1.1920929e-7f)
        mat_scale_inplace(top_blob, coefficient);
      return 0;
    case kReductionMean: {
      // The count of folded values, in 64 bits.
      const int64_t extent[4] = {bottom_blob.w, dims >= 2 ? bottom_blob.h : 1,
                                 dims == 4 ? bottom_blob.d : 1, dims >= 3 ? bottom_blob.c : 1};
      int64_t n = 1;
      for (int k = 0; k < 4; k++)
        n *= folded[k] ? extent[k] : 1;
      mat_scale_inplace(top_blob, coefficient / static_cast<float>(n));
      return 0;
    }
    case kReductionL2Norm:
      mat_sqrt_inplace(top_blob);
      return 0;
    case kReductionLogSum:
      mat_log_inplace(top_blob);
      return 0;
    case kReductionLogSumExp: {
      bool out_of_range = false;
      const float* sums = static_cast<const float*>(top_blob.data);
      reduction_each_slot(top_blob, [&](size_t k) {
        out_of_range = out_of_range || log_sum_exp_out_of_range(sums[k]);
      });
      if (!out_of_range) {
        mat_log_inplace(top_blob);
        return 0;
      }
      // Only the results out of range are computed again: the others keep
      // the logarithm of their plain sums.
      const Mat plain_sums = top_blob.clone(opt.temp_alloc);
      if (plain_sums.empty())
        return -100;
      mat_log_inplace(top_blob);
      return reduction_shifted_log_sum_exp(bottom_blob, plain_sums, top_blob, folded, keepdims,
                                           opt);
    }
    default:
      return 0;
  }
}

}  // namespace vexa
}  // namespace mirava
