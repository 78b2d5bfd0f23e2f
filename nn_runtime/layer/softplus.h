// Softplus: y = ln(1 + eˣ) in place, as logf(expf(x) + 1); above 20 the
// result is x itself (the two agree to float precision there, and expf
// would overflow to +∞ from 88.72 on). One class serves every CPU table.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - Large inputs: documented, logf(expf(x) + 1) for every value, with no
//   threshold, so x ≥ 88.72 gives +∞. Here x itself above 20. Why: the true
//   result is x there to float precision (ln(1 + e^-20) is 2e-9, below
//   half an ulp of 20), while +∞ poisons every later layer.
//
// Threads: forward reads nothing of the layer; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_SOFTPLUS_H_
#define NN_RUNTIME_LAYER_SOFTPLUS_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Softplus : public Layer {
 public:
  Softplus();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SOFTPLUS_H_
