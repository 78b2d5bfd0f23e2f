// ShuffleChannel: splits the C channels into equal groups and takes one
// channel from each group in turn: output channel k is input channel
// (k mod d) · (C / d) + k / d, with d = `group`, or d = C / `group` with
// `reverse`, which undoes the shuffle of the same `group`. Channels move
// whole (w · h · d elements of a 4-D blob), in any element size. The
// generic forward's top is 3-D (w, h, c) at packing 1, so a 1-D or 2-D
// bottom gives one channel of (w, 1) or (w, h); a 4-D top keeps the
// bottom's depth. The x86 classes (x86/shuffle_channel_x86.h) also take
// packed blobs.
//
// Parameters: 0 `group` (1, at least 1), 1 `reverse` (0).
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: load_param -1 for a group below 1; forward -100 (no log line here;
// the x86 classes log it) when the group does not divide the channels (or, reversed, exceeds them),
// and when the top cannot be allocated.
#ifndef NN_RUNTIME_LAYER_SHUFFLE_CHANNEL_H_
#define NN_RUNTIME_LAYER_SHUFFLE_CHANNEL_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class ShuffleChannel : public Layer {
 public:
  ShuffleChannel();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The effective group count for `channels` unpacked channels; 0 when the
  // group does not divide them (the generic forward then gives -100
  // without a log line).
  int group_count(int channels) const;

  int group;
  int reverse;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SHUFFLE_CHANNEL_H_
