// GroupNorm: normalises a blob in place by groups of channels. The first
// `channel_count` channels are divided into `group_count` groups of K =
// channel_count / group_count channels; each group is brought to zero mean
// and unit population variance (`eps` added under the square root) over all
// values of its channels, then, with `affine`, channel c is scaled by
// gamma[c] and shifted by beta[c]. A channel is one value of a 1-D blob, one
// row of a 2-D blob, one channel of a 3-D or 4-D blob. Channels from
// group_count·K on are left unchanged.
//
//   ParamDict: 0 `group_count` (1), 1 `channel_count` (0), 2 `eps` (0.001),
//   3 `affine` (1).
//   Weights with `affine`: `gamma`, then `beta`, `channel_count` raw floats
//   each.
//
// Every class takes packing 1 (supports_packing stays off); the x86 classes
// (x86/group_norm_x86.h) sum in vectors.
//
// A `group_count` below 1 leaves the blob unchanged (forward returns 0).
//
// Departure (docs/nn-runtime.md, "Deliberate departures"): the channels of
// a group were described as the blob's cstep apart at the group's start but
// w·h·d rounded up to 16 bytes apart inside it; every channel here is one
// cstep from the next. The two agree for every blob Mat::create makes; for
// another cstep the mixed strides read inside a neighbouring channel.
//
// Threads: forward reads only the parameters and weights; any number may run
// at once.
// Errors: load_model -100 when gamma or beta does not load; forward_in_place -1 (logged) for a
// blob with fewer channels than `channel_count` or weights shorter than it.
#ifndef NN_RUNTIME_LAYER_GROUP_NORM_H_
#define NN_RUNTIME_LAYER_GROUP_NORM_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class GroupNorm : public Layer {
 public:
  GroupNorm();
  ~GroupNorm() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int group_count;
  int channel_count;
  float eps;
  int affine;
  Mat gamma;
  Mat beta;

 protected:
  // The checks every class shares: 1 when the blob is to be normalised, 0
  // when it is left as it is (forward returns 0), -1 (logged) when it cannot
  // be normalised.
  int check_blob(const Mat& blob) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_GROUP_NORM_H_
