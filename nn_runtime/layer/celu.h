// CELU: x < 0 becomes (e^(x / `alpha`) − 1) · `alpha`, other values are
// kept; in place over the whole of each channel (w·h·d values). Packing 1.
//
//   ParamDict: 0 = alpha (1.0).
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none; an `alpha` of 0 gives what the C library gives.
#ifndef NN_RUNTIME_LAYER_CELU_H_
#define NN_RUNTIME_LAYER_CELU_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class CELU : public Layer {
 public:
  CELU();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float alpha;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CELU_H_
