// Log: log to `base` of (`scale` · x + `shift`), applied in place to every value of
// a blob of any dims (the w·h·d values of each channel; the room up to cstep
// is not touched). Keeps shape and packing; packing 1 only.
// Parameters as Exp's (exactly −1 selects the natural logarithm). One class
// serves every processor.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none; out-of-domain values give what the C library gives.
#ifndef NN_RUNTIME_LAYER_LOG_H_
#define NN_RUNTIME_LAYER_LOG_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Log : public Layer {
 public:
  Log();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float base;
  float scale;
  float shift;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_LOG_H_
