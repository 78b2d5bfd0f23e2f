// PReLU: x < 0 → x · s, other values unchanged, in place; s is the single
// slope (`slope_count` below 2) or the slope of the value's position along
// the packed axis: the value of a 1-D blob, the row of a 2-D blob, the
// channel of a 3-D or 4-D blob (all w·h·d values of each channel).
//
// Parameter 0: `slope_count` (0). Weight, type 1: `slope_count` floats.
//
// Threads: forward only reads the slopes; any number may run at once.
// Errors: load_model -100 for empty weights (a negative count included);
// forward -1 (logged) when `slope_count` ≥ 2 is below the blob's
// positions along the packed axis.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - A 4-D blob: documented, every class returns 0 without writing, so the
//   blob passes through unchanged. Here each channel's slope applies to all
//   w·h·d values of the channel, in every class. Why: an element-wise
//   function has no reason to stop at three dims, and the pass-through
//   handed the next layer negative values as if activated.
#ifndef NN_RUNTIME_LAYER_PRELU_H_
#define NN_RUNTIME_LAYER_PRELU_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class PReLU : public Layer {
 public:
  PReLU();
  ~PReLU() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  // 0, or -1 with a log line when `blob` needs more slopes than there are.
  int check_blob(const Mat& blob) const;

  int slope_count;
  Mat slope_values;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_PRELU_H_
