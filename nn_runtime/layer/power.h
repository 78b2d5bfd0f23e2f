// Power: (`scale` · x + `shift`)^`power`, applied in place to every value of
// a blob of any dims (the w·h·d values of each channel; the room up to cstep
// is not touched). Keeps shape and packing; packing 1 only.
// Parameters 0 `power` (1), 1 `scale` (1), 2 `shift` (0). One class serves
// every processor.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none; out-of-domain values give what the C library gives.
#ifndef NN_RUNTIME_LAYER_POWER_H_
#define NN_RUNTIME_LAYER_POWER_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Power : public Layer {
 public:
  Power();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float power;
  float scale;
  float shift;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_POWER_H_
