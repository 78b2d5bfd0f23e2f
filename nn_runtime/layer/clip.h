// Clip: clamps every value into [`min_value`, `max_value`], in place over
// the w·h·d values of each channel. A value that is not at least
// `min_value` (NaN included) becomes `min_value`; then a value above
// `max_value` becomes `max_value`, so with the bounds crossed every value
// ends at `max_value`. The activation layer of type 3
// (new_activation_layer). The x86 classes (x86/clip_x86.h) also take packed
// blobs and give the same values (the sign of a zero may differ: −0 against
// a `min_value` of +0 stays −0 here and may become +0 in a vector lane).
//
// Parameters: 0 `min_value` (the lowest finite float), 1 `max_value` (the
// largest finite float).
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - NaN: documented, the vector lanes of the AVX, FMA and AVX-512 classes
//   give `max_value` and everything else (the generic and SSE2 classes, and
//   every class's last values of a channel) `min_value`. Here NaN gives
//   `min_value` in every class and at every position. Why: a value's result
//   should not depend on the processor or on its place in a channel.
//
// Threads: forward only reads the bounds; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_CLIP_H_
#define NN_RUNTIME_LAYER_CLIP_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Clip : public Layer {
 public:
  Clip();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  float min_value;
  float max_value;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CLIP_H_
