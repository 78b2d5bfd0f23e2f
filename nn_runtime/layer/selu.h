// SELU: x < 0 → `lambda` · `alpha` · (e^x − 1), else `lambda` · x, applied in
// place to the w·h·d values of each channel (the room up to cstep is not
// touched). Parameters 0: `alpha` (1.6732632), 1: `lambda` (1.050701); not
// validated. NaN and −0 pass through the scalar rule unchanged in sign and
// kind. Packing 1; the x86 classes (x86/selu_x86.h) take packed blobs, and
// their vector blocks give +0 for NaN and −0.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_SELU_H_
#define NN_RUNTIME_LAYER_SELU_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class SELU : public Layer {
 public:
  SELU();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float alpha;
  float lambda;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SELU_H_
