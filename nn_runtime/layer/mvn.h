// MVN: mean-variance normalisation. Subtracts the mean of each channel
// plane (or of the whole blob with cross_channel) and, with variance_norm,
// divides by the population standard deviation plus epsilon. One class for
// every instruction-set level. The top is a 3-D blob (w, h, c); a 1-D or
// 2-D bottom gives c = 1.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the top from opt.blob_alloc, scratch from opt.temp_alloc.
// Errors: forward -1 (logged) for a 4-D blob, -100 when the top or scratch
// cannot be allocated.
//
// Departures from the documented behaviour:
// - 4-D blobs. Described: the forward reads w, h and c and never fails.
//   Here: a 4-D blob (or one without dims) is refused (-1, logged). Why: its
//   depth would be ignored, so each channel would be normalised over its
//   first w·h values and handed on as a success.
#ifndef NN_RUNTIME_LAYER_MVN_H_
#define NN_RUNTIME_LAYER_MVN_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class MVN : public Layer {
 public:
  MVN();
  ~MVN() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int variance_norm;
  int cross_channel;
  // Added to the standard deviation, not to the variance.
  float epsilon;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_MVN_H_
