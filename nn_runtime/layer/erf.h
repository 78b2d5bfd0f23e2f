// Erf: every value x becomes erf(x), in place, over the whole of each
// channel (w·h·d values; the room up to cstep is not touched). Packing 1.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - A 4-D blob: documented, only the first depth slice (w·h values) of
//   each channel is transformed and the other slices are left as they were.
//   Here every slice is. Why: an element-wise function has no reason to stop
//   at a slice, and a half-transformed volume would pass on unnoticed.
//
// Threads: forward reads nothing of the layer; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_ERF_H_
#define NN_RUNTIME_LAYER_ERF_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Erf : public Layer {
 public:
  Erf();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_ERF_H_
