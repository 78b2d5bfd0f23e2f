// Reorg: space to depth. Every `stride` × `stride` block of a channel's plane
// is spread over stride² output channels: output channel
// (ic · s + dy) · s + dx, or with `offset_major` (dy · s + dx) · c + ic, holds
// element (x · s + dx, y · s + dy) of input channel ic at (x, y). Rows and
// columns past a whole block are dropped. One class serves every processor.
//
// Parameters: 0 `stride` (1), 1 `offset_major` (0).
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: load_param -1 (logged) for a stride of 0; forward -1 for a 4-D
// bottom (its depth slices have no place in the output), -100 when the top
// cannot be made: an input narrower or lower than the stride, a negative
// stride (sizes below 1) or a failed allocation. Forward logs nothing.
//
// Departure from the documented behaviour: load_param is described as
// validating nothing, and a stride of 0 as dividing by zero in the forward.
// Here load_param refuses a stride of 0 (-1, logged). Why: the division by
// zero would end the process.
#ifndef NN_RUNTIME_LAYER_REORG_H_
#define NN_RUNTIME_LAYER_REORG_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Reorg : public Layer {
 public:
  Reorg();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int stride;
  int offset_major;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_REORG_H_
