// GELU: y = x·Φ(x) in place, in the erfc form (`tanh_approx` 0):
// erfcf(−x/√2)·x/2, or the tanh form: (tanhf(√(2/π)·(x + 0.044715·x³)) + 1)·x/2.
//
//   ParamDict: 0 `tanh_approx` (0).
//
// The x86 classes (x86/gelu_x86.h) evaluate the tanh form with a rational
// approximation of tanh in vectors and take packed blobs; the erfc form runs
// gelu_erfc_value on unpacked blobs in every class.
//
// Threads: forward reads only the parameter; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_GELU_H_
#define NN_RUNTIME_LAYER_GELU_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class GELU : public Layer {
 public:
  GELU();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int tanh_approx;
};

// The generic class's forms of one value.
float gelu_tanh_value(float x);
float gelu_erfc_value(float x);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_GELU_H_
