// Dropout at inference: multiplies every value (the w·h·d of each channel)
// by `scale_factor`, in place; a factor of exactly 1 touches nothing.
//
// Parameter 0: `scale_factor` (1).
//
// Threads: forward only reads the factor; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_DROPOUT_H_
#define NN_RUNTIME_LAYER_DROPOUT_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Dropout : public Layer {
 public:
  Dropout();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float scale_factor;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DROPOUT_H_
