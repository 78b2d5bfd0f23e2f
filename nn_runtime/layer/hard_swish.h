// HardSwish: x times the line `alpha` · x + `beta` limited to [0, 1], applied
// in place to the w·h·d values of each channel (the room up to cstep is not
// touched). Parameters and thresholds as HardSigmoid's (hard_sigmoid.h,
// defaults `alpha` 0.2, `beta` 0.5): below `lower` (or NaN) gives 0, above
// `upper` leaves x as it is. Also the fused activation of type 6
// (new_activation_layer, with the activation's two floats as `alpha` and
// `beta`). Packing 1; the x86 classes (x86/hard_swish_x86.h) take packed
// blobs.
//
// Departures from the documented behaviour:
// - A negative `alpha`: the thresholds turn round with the line, as in
//   HardSigmoid (hard_sigmoid.h, whose block gives the detail), so every
//   class and position gives x times the line limited to [0, 1]. Why: with
//   the documented tests a value's result depended on whether it fell in a
//   vector step or a channel's last values.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_HARD_SWISH_H_
#define NN_RUNTIME_LAYER_HARD_SWISH_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class HardSwish : public Layer {
 public:
  HardSwish();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float alpha;
  float beta;
  float lower;
  float upper;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_HARD_SWISH_H_
