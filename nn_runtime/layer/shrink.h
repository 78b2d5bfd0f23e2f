// Shrink: values below −`threshold` gain `bias`, values above `threshold`
// lose it, the band in between (its ends included) and NaN are kept; in
// place over the whole of each channel (w·h·d values). Packing 1.
//
//   ParamDict: 0 = bias (0.0), 1 = threshold (0.5).
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - A 4-D blob: documented, only the first depth slice (w·h values) of
//   each channel is shrunk and the other slices are left as they were. Here
//   every slice is. Why: an element-wise rule has no reason to stop at a
//   slice, and a half-shrunk volume would pass on unnoticed.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_SHRINK_H_
#define NN_RUNTIME_LAYER_SHRINK_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Shrink : public Layer {
 public:
  Shrink();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float bias;
  float threshold;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SHRINK_H_
