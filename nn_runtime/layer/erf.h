// Erf: every value x becomes erf(x), in place, over the whole of each
// channel (w·h·d values; the room up to cstep is not touched). Packing 1.
//
// Threads: forward reads nothing of the layer; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_ERF_H_
#define NN_RUNTIME_LAYER_ERF_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Erf : public Layer {
 public:
  Erf();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_ERF_H_
