// Reduction: folds a float blob over a set of its axes with one of eleven
// operations (sums, mean, extremes, product, norms, logarithms of sums);
// folded axes are dropped from the top or kept with extent 1. One class for
// every instruction-set level.
//
//   Reduction reduction;         // through the registry in practice
//   reduction.load_param(pd);    // operation 3 (Mean), axes [1, 2]
//   reduction.forward(bottom, top, opt);
//
// The folds are reduce_kernel_* of internal/reduction_kernels.h (their
// order of sums, the one scratch); the post steps mat_scale_inplace,
// mat_sqrt_inplace and mat_log_inplace run on the finished top.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - L2Norm's square roots: documented, the groups of four give NaN for a
//   sum of squares that overflowed to +infinity, while the last values of
//   the run give +infinity. Here NaN stays NaN and +infinity stays +infinity
//   at every position. Why: a value's result should not depend on its place
//   in the top.
// - Parameters: documented, an operation outside 0-10 is accepted and
//   forward leaves the top as it was, and a bottom of no dims or more than
//   four, or axes the bottom lacks or that fold nothing, make forward
//   succeed with no top. Here load_param refuses the operation and
//   out-of-range axes and forward refuses such a bottom and such axes (-1,
//   logged). Why: an untouched or empty top would be handed on as a result.
//   A 1-D bottom without values is folded as documented (the operation's
//   start value).
// - LogSumExp: documented, the logarithm of the plain sum of expf(x), which
//   is +infinity once an exponent passes 88.7 and -infinity (or a value far
//   off) once every one lies below -87.3. Here that sum is taken as
//   documented, and each result whose sum is +infinity or below the
//   smallest normal float is computed again with its maximum m off the
//   exponents, log Σ e^(x − m) + m (the exponentials in element order;
//   scratch of the top's shape for the plain sums and for the maxima). Why: such a result lies
//   inside the float range (between the maximum and the maximum plus the log of the count), where
//   the plain sum hands on +infinity, or -infinity or a value far off, as a plainly wrong result.
//   Every other result of the top keeps its documented value.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the top comes from opt.blob_alloc, scratch from opt.temp_alloc.
// Errors: load_param -1 (logged) for an operation outside 0-10, an axis
// outside -4..3, or axes in the old format (without id 5); forward -1
// (logged) for a bottom of no dims or more than four, an axis the bottom does
// not have or axes that fold nothing of it, -100 when the top or a scratch
// cannot be allocated.
#ifndef NN_RUNTIME_LAYER_REDUCTION_H_
#define NN_RUNTIME_LAYER_REDUCTION_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

enum ReductionOperation : int {
  kReductionSum = 0,
  kReductionSumAbs = 1,
  kReductionSumSquares = 2,
  kReductionMean = 3,
  kReductionMax = 4,
  kReductionMin = 5,
  kReductionProduct = 6,
  kReductionL1Norm = 7,
  kReductionL2Norm = 8,
  kReductionLogSum = 9,
  kReductionLogSumExp = 10,
};

class Reduction : public Layer {
 public:
  Reduction();
  ~Reduction() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int operation;
  int reduce_all;
  // Factor of the results of operations 0 to 6 (Mean: divided by the count).
  float coefficient;
  // Axis numbers (int), outermost first; negative ones count from w = -1.
  Mat axes;
  int keepdims;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_REDUCTION_H_
