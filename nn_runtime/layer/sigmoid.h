// Sigmoid: 1 / (1 + e^−x), in place over the w·h·d values of each channel;
// the activation layer of type 4 (new_activation_layer). The generic class
// clamps x to ±88.3762626647949, and takes the reciprocal of whole groups of
// four with the processor's estimate refined by one Newton–Raphson step (the
// last count mod 4 values of a channel by a true division). The x86 classes
// (x86/sigmoid_x86.h) take packed blobs.
//
// Threads: forward reads nothing of the layer; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_SIGMOID_H_
#define NN_RUNTIME_LAYER_SIGMOID_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Sigmoid : public Layer {
 public:
  Sigmoid();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SIGMOID_H_
