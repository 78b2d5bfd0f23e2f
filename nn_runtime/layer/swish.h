// Swish: x / (1 + e^−x), applied in place to the w·h·d values of each
// channel (the room up to cstep is not touched), with a true division. No
// parameters. Packing 1; the x86 classes (x86/swish_x86.h) take packed
// blobs.
//
// Threads: forward reads nothing of the layer; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_SWISH_H_
#define NN_RUNTIME_LAYER_SWISH_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Swish : public Layer {
 public:
  Swish();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SWISH_H_
