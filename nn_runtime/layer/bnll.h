// BNLL: the softplus ln(1 + e^x), applied in place to every value of
// a blob of any dims (the w·h·d values of each channel; the room up to cstep
// is not touched). Keeps shape and packing; packing 1 only. The x86 classes
// (x86/bnll_x86.h) take packed blobs.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none; out-of-domain values give what the C library gives.
#ifndef NN_RUNTIME_LAYER_BNLL_H_
#define NN_RUNTIME_LAYER_BNLL_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class BNLL : public Layer {
 public:
  BNLL();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

// The scalar rule: x ≤ 0: logf(expf(x) + 1); x > 0: logf(expf(−x) + 1) + x.
float bnll_scalar(float x);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_BNLL_H_
