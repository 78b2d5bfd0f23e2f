// HardSigmoid: the line `alpha` · x + `beta` limited to [0, 1], applied in
// place to the w·h·d values of each channel (the room up to cstep is not
// touched). Parameters 0: `alpha` (0.2), 1: `beta` (0.5). load_param derives
// the thresholds from the rounded reciprocal of `alpha`: `lower` =
// −`beta` · (1/`alpha`), `upper` = `lower` + 1/`alpha`; below `lower` (or NaN)
// gives 0, above `upper` 1, `lower` and `upper` themselves the line. Nothing
// is validated: `alpha` 0 gives infinite thresholds, used as the arithmetic
// gives them. Packing 1; the x86 classes (x86/hard_sigmoid_x86.h) take
// packed blobs.
//
// Departures from the documented behaviour:
// - A negative `alpha`. Described: the same tests (below `lower` 0, above
//   `upper` 1) whatever the sign, while the vector steps of the x86 classes
//   limit the line to [0, 1]. With a negative slope `upper` lies below
//   `lower`, so the tests gave 0 for every value under `lower` (where the
//   line is above 1) and 1 from there up: a value's result depended on
//   whether it fell in a vector step or a channel's last values. Here the
//   tests turn round with the line (from `lower` up 0, below `upper` 1), so
//   every class and position gives the line limited to [0, 1], as the
//   OpenCL class does. HardSwish follows the same rule. A positive `alpha`
//   is unchanged.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_HARD_SIGMOID_H_
#define NN_RUNTIME_LAYER_HARD_SIGMOID_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class HardSigmoid : public Layer {
 public:
  HardSigmoid();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float alpha;
  float beta;
  float lower;
  float upper;
};

// The parameters of HardSigmoid and HardSwish (they share them, defaults
// included) and the thresholds derived from them, in float32 as described
// above.
void load_hard_line_params(const ParamDict& pd,
                           float* alpha,
                           float* beta,
                           float* lower,
                           float* upper);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_HARD_SIGMOID_H_
