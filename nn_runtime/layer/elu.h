// ELU: x < 0: (expf(x) − 1) · `alpha`, else x, applied in place to every value of
// a blob of any dims (the w·h·d values of each channel; the room up to cstep
// is not touched). Keeps shape and packing; packing 1 only. Parameter 0:
// `alpha` (0.1). The x86 classes (x86/elu_x86.h) take packed blobs.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none; out-of-domain values give what the C library gives.
#ifndef NN_RUNTIME_LAYER_ELU_H_
#define NN_RUNTIME_LAYER_ELU_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class ELU : public Layer {
 public:
  ELU();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float alpha;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_ELU_H_
