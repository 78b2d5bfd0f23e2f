// Normalize: scales a blob in place by the inverse of its L2 norm and then
// by per-channel (or one shared) scale factors. The norm runs over the
// whole blob (`norm_over_spatial` and `norm_over_channels`), over each
// channel (`norm_over_spatial` only) or over the channels at each position
// (`norm_over_channels` only); with neither the blob is left alone. A
// channel is all w · h · d values (4-D blobs too). `epsilon_mode` 0 takes
// sqrt(s + epsilon), 1 max(sqrt(s), epsilon), any other sqrt(max(s,
// epsilon)) for a sum of squares s (accumulated in single precision).
//
// Parameters: 0 `norm_over_spatial` (0), 4 `norm_over_channels` (1),
// 1 `shared_scale` (0), 2 `epsilon` (0.0001), 9 `epsilon_mode` (0),
// 3 `scale_count` (0). Weights: `scale_data`, `scale_count` floats.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - A 4-D blob: documented, the sums of squares and the scaling cover only
//   the first depth slice (w·h values) of each channel. Here they cover all
//   w·h·d values. Why: the norm is the channel's (or the blob's), and the
//   other slices would otherwise leave the layer unscaled.
//
// Threads: forward reads only the parameters and scales; any number may run
// at once.
// Errors: load_model -100 when no scale values load; forward_in_place -1
// with fewer scale values than channels (without `shared_scale`), -100 when
// its scratch blob cannot be allocated (the blob is then unchanged).
#ifndef NN_RUNTIME_LAYER_NORMALIZE_H_
#define NN_RUNTIME_LAYER_NORMALIZE_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Normalize : public Layer {
 public:
  Normalize();
  ~Normalize() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int norm_over_spatial;
  int norm_over_channels;
  int shared_scale;
  float epsilon;
  int epsilon_mode;
  int scale_count;
  Mat scale_data;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_NORMALIZE_H_
