// AbsVal: |x| (−x for x < 0, so −0.0 stays −0.0), applied in place to every value of
// a blob of any dims (the w·h·d values of each channel; the room up to cstep
// is not touched). Keeps shape and packing; packing 1 only. One class serves
// every processor.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none; out-of-domain values give what the C library gives.
#ifndef NN_RUNTIME_LAYER_ABS_VAL_H_
#define NN_RUNTIME_LAYER_ABS_VAL_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class AbsVal : public Layer {
 public:
  AbsVal();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_ABS_VAL_H_
