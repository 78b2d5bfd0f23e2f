// Threshold: 1.0 where `cutoff` < x, else 0.0 (a NaN and a value equal
// to the cutoff give 0.0), applied in place to every value of
// a blob of any dims (the w·h·d values of each channel; the room up to cstep
// is not touched). Keeps shape and packing; packing 1 only. Parameter 0: `cutoff` (0). One class
// serves every processor.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none; out-of-domain values give what the C library gives.
#ifndef NN_RUNTIME_LAYER_THRESHOLD_H_
#define NN_RUNTIME_LAYER_THRESHOLD_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Threshold : public Layer {
 public:
  Threshold();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float cutoff;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_THRESHOLD_H_
