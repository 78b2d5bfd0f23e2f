// BatchNorm: inference-time batch normalisation, folded at load time into
// one multiply-add per value: x · mul_coeff[i] + add_coeff[i], where i is
// the position along the blob's packed axis (the value of a 1-D blob, the
// row of a 2-D blob, the channel of a 3-D or 4-D blob, in scalars).
//
// Parameters: 0 `channels` (0), 1 `eps` (0). Weights, type 1, `channels`
// floats each: gamma, mean, variance, offset.
//
// Threads: forward only reads the coefficients; any number may run at once.
// Errors: load_model -100 for an empty weight or coefficient vector (so for
// a negative `channels`, whose vectors do not load); forward -1 (logged)
// for a blob with more positions along its packed axis than `channels`.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"): forward_in_place is
// described as never failing and not comparing the blob with `channels`.
// Here a blob with more positions along its packed axis than `channels`
// fails it (-1, logged) in every class, before any value is changed. Why:
// the coefficients of the positions past `channels` would be read past the
// vectors' end.
#ifndef NN_RUNTIME_LAYER_BATCH_NORM_H_
#define NN_RUNTIME_LAYER_BATCH_NORM_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class BatchNorm : public Layer {
 public:
  BatchNorm();
  ~BatchNorm() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  // 0, or -1 with a log line when `blob` needs more coefficients than the
  // layer has (the x86 classes check with it too).
  int check_blob(const Mat& blob) const;

  int channels;
  float eps;
  Mat gamma;
  Mat mean;
  Mat variance;
  Mat offset;
  Mat add_coeff;
  Mat mul_coeff;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_BATCH_NORM_H_
