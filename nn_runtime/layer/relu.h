// ReLU: x < 0 → 0, or x · `slope` when the slope is neither 0 nor NaN (the
// leaky form; any slope, above 1 or negative too), in place over the w·h·d
// values of each channel. The activation layer of types 1 and 2
// (new_activation_layer). The x86 classes (x86/relu_x86.h) also take packed
// blobs and int8 blobs.
//
// Parameter 0: `slope` (0).
//
// Threads: forward only reads the slope; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_RELU_H_
#define NN_RUNTIME_LAYER_RELU_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class ReLU : public Layer {
 public:
  ReLU();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  // True for the plain rule: slope 0 or NaN (neither below nor above 0).
  static bool plain_slope(float s) { return !(s < 0.f || s > 0.f); }
  bool plain() const { return plain_slope(slope); }

  float slope;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_RELU_H_
