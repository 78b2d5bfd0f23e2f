// InstanceNorm: normalises each channel in place to zero mean and unit
// variance over all its w · h · d values (population variance, epsilon
// added before the square root), then, with `has_affine`, scales by
// gamma[q] and shifts by beta[q]. Sums are accumulated in single precision.
//
// Parameters: 0 `channel_count` (0), 1 `epsilon` (0.001), 2 `has_affine` (1).
// Weights with `has_affine`: `gamma_data`, then `beta_data`,
// `channel_count` floats each.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - A 4-D blob: documented, each channel's mean and variance come from its
//   first depth slice (w·h values) only and only that slice is normalised.
//   Here both cover all w·h·d values. Why: the statistics are the channel's,
//   and the other slices would otherwise leave the layer unnormalised.
//
// Threads: forward reads only the parameters and weights; any number may
// run at once.
// Errors: load_model -100 when gamma or beta does not load; forward_in_place
// -1 with `has_affine` and fewer weights than channels.
#ifndef NN_RUNTIME_LAYER_INSTANCE_NORM_H_
#define NN_RUNTIME_LAYER_INSTANCE_NORM_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class InstanceNorm : public Layer {
 public:
  InstanceNorm();
  ~InstanceNorm() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int channel_count;
  float epsilon;
  int has_affine;
  Mat gamma_data;
  Mat beta_data;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INSTANCE_NORM_H_
