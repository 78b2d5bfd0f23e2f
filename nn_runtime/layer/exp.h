// Exp: `base`^(`scale` · x + `shift`), applied in place to every value of
// a blob of any dims (the w·h·d values of each channel; the room up to cstep
// is not touched). Keeps shape and packing; packing 1 only.
// Parameters 0 `base` (−1: exactly −1 selects e), 1 `scale` (1), 2 `shift`
// (0). One class serves every processor.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none; out-of-domain values give what the C library gives.
#ifndef NN_RUNTIME_LAYER_EXP_H_
#define NN_RUNTIME_LAYER_EXP_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Exp : public Layer {
 public:
  Exp();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float base;
  float scale;
  float shift;
};

// The parameters that Exp and Log share: 0 `base` (−1), 1 `scale` (1),
// 2 `shift` (0).
void load_base_scale_shift(const ParamDict& pd, float* base, float* scale, float* shift);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_EXP_H_
