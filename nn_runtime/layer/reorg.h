// Reorg: space to depth. Every `stride` × `stride` block of a channel's plane
// is spread over stride² output channels: output channel
// (ic · s + dy) · s + dx, or with `offset_major` (dy · s + dx) · c + ic, holds
// element (x · s + dx, y · s + dy) of input channel ic at (x, y). Rows and
// columns past a whole block are dropped. One class serves every processor.
//
// Parameters: 0 `stride` (1, at least 1), 1 `offset_major` (0).
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: load_param -1 for a stride below 1; forward -1 for a 4-D bottom
// (its depth slices have no place in the output), -100 (logged) for one
// narrower or lower than the stride (no output to make) and when the top
// cannot be allocated.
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
