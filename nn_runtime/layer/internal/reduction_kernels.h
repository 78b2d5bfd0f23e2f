// The folds of the Reduction layer: one kernel body (reduction_kernels.cc)
// instantiated per operation, and the in-place passes run on its finished
// output.
//
//   if (int code = reduce_kernel_sum(bottom, top, true, true, false, false, keepdims, opt))
//     return code;
//   mat_scale_inplace(top, coefficient);
//
// Each reduce_kernel_* folds an unpacked fp32 blob (dims 1 to 4) over the
// axes whose flags are set, creates `top` (the input's elemsize, packing 1,
// opt.blob_alloc) and fills it. Which flags count depends on dims: dims 1
// always folds w and ignores all four; dims 2 honours w and h; dims 3 w, h
// and c; dims 4 all four. Folded axes are dropped from the top, or kept
// with extent 1 when `keepdims` is non-zero; the element for given kept
// coordinates has the same index either way.
//
// Order of the sums (the same for every operation, so a result does not
// depend on the build): a contiguous run of n values goes into a running
// value s one by one when n < 8; longer runs go eight at a time into two
// four-lane accumulators (s in lane 0 of the first), the blocks one by one
// for folds that transform each value (|x|, x·x, e^x) and four at a time,
// grouped x3 + ((x2 + x1) + (x0 + A)), for folds that add the values
// themselves (and for every fold of partial results); then the lanes are
// joined as (C1 + C3) + (C0 + C2) and the tail added one by one. A fold of
// c together with other axes, and the full fold of a 2-D blob, first
// gathers partial results per channel (per row) in one scratch Mat from
// opt.temp_alloc and then adds those up channel by channel; a fold of w
// and d carries a row's running value from one depth slice into the next.
//
// Threads: pure functions of their arguments; any thread.
// Ownership: the top is the caller's; the scratch is released on return.
// Errors: -100 when the top or the scratch cannot be allocated (a scratch
// with no elements included: a 2-D fold of both axes with h 0, a full fold
// with c 0); 0 otherwise, also for dims outside 1..4 or when no honoured
// flag is set (the top is then left as it was).
#ifndef NN_RUNTIME_LAYER_INTERNAL_REDUCTION_KERNELS_H_
#define NN_RUNTIME_LAYER_INTERNAL_REDUCTION_KERNELS_H_

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

class NetOptions;

// Σ|x|, then times `coefficient` unless it lies within 2^−23 of 1 (or is
// NaN); the step also runs on a top the fold left as it was.
int reduce_kernel_asum(const Mat& bottom_blob,
                       Mat& top_blob,
                       bool reduce_w,
                       bool reduce_h,
                       bool reduce_d,
                       bool reduce_c,
                       float coefficient,
                       int keepdims,
                       const NetOptions& opt);
// Σx.
int reduce_kernel_sum(const Mat& bottom_blob,
                      Mat& top_blob,
                      bool reduce_w,
                      bool reduce_h,
                      bool reduce_d,
                      bool reduce_c,
                      int keepdims,
                      const NetOptions& opt);
// Σx·x, each square rounded to float before it is added.
int reduce_kernel_sumsq(const Mat& bottom_blob,
                        Mat& top_blob,
                        bool reduce_w,
                        bool reduce_h,
                        bool reduce_d,
                        bool reduce_c,
                        int keepdims,
                        const NetOptions& opt);
// The maximum, from the lowest finite float.
int reduce_kernel_max(const Mat& bottom_blob,
                      Mat& top_blob,
                      bool reduce_w,
                      bool reduce_h,
                      bool reduce_d,
                      bool reduce_c,
                      int keepdims,
                      const NetOptions& opt);
// The minimum, from the largest finite float.
int reduce_kernel_min(const Mat& bottom_blob,
                      Mat& top_blob,
                      bool reduce_w,
                      bool reduce_h,
                      bool reduce_d,
                      bool reduce_c,
                      int keepdims,
                      const NetOptions& opt);
// Πx, from 1.
int reduce_kernel_prod(const Mat& bottom_blob,
                       Mat& top_blob,
                       bool reduce_w,
                       bool reduce_h,
                       bool reduce_d,
                       bool reduce_c,
                       int keepdims,
                       const NetOptions& opt);
// Σ expf(x), unshifted: a sum past the float range is +infinity.
int reduce_kernel_sumexp(const Mat& bottom_blob,
                         Mat& top_blob,
                         bool reduce_w,
                         bool reduce_h,
                         bool reduce_d,
                         bool reduce_c,
                         int keepdims,
                         const NetOptions& opt);

// Every element of m (dims 1 and 2: the w·h values; dims 3 and 4: the
// w·h·d values of each channel, the gap to the next channel untouched)
// times s, each on its own. Other dims or no elements: nothing.
void mat_scale_inplace(Mat& m, float s);
// The same elements replaced by logf of each.
void mat_log_inplace(Mat& m);
// The same elements replaced by their square roots: values below the
// smallest normal float give 0; the runs go four at a time through the
// reciprocal-square-root estimate and one refinement step, the last one to
// three values of a run correctly rounded; NaN and +infinity stay.
void mat_sqrt_inplace(Mat& m);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_REDUCTION_KERNELS_H_
