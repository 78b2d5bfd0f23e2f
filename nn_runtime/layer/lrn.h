// LRN: local response normalisation. Every value x becomes
// x · (bias + s · S)^(−beta), S the sum of the squares in a window around x:
// across window_size neighbouring channels at the same position
// (region_kind 0, s = alpha / n) or over an n × n patch of its own plane
// (region_kind 1, s = alpha / n², zeros beyond the edges). An even n takes
// n + 1 channels across, and rows and columns from n / 2 before the value to
// n / 2 − 1 after it within. A 4-D blob is normalised over every depth
// slice (within a channel, each slice is a plane of its own).
//
// Threads: forward_in_place reads only the parameters; any number may run
// at once.
// Ownership: scratch from opt.temp_alloc, released before returning.
// Errors: load_param -1 (logged) for a window_size below 1 or above
// kMaxWindowSize; forward_in_place -100 when scratch cannot be allocated or
// the blob is empty.
//
// Departure from the documented behaviour: window_size is described as read
// unchecked. Here load_param refuses one above kMaxWindowSize (127): n · n
// passed an int from 46341, and every value's within-channel window walks
// n · n positions, so a damaged model's window made the work per value
// quadratic in a model value. Models normalise over a few channels or
// pixels (3 to 11).
#ifndef NN_RUNTIME_LAYER_LRN_H_
#define NN_RUNTIME_LAYER_LRN_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class LRN : public Layer {
 public:
  enum RegionKind : int { kAcrossChannels = 0, kWithinChannel = 1 };
  // The largest window_size load_param accepts: n · n stays below 2^14.
  static constexpr int kMaxWindowSize = 127;

  LRN();
  ~LRN() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int region_kind;
  int window_size;
  float alpha;
  float beta;
  float bias;

  // For the x86 classes. Values per channel (w · h · d) and channel count of
  // a blob as this layer sees it.
  static size_t values_per_channel(const Mat& blob);
  static int channels_of(const Mat& blob);
  // The across-channel sums of squares of every value into `sums` (dense,
  // channel after channel); -100 when it cannot be allocated.
  int across_channel_sums(const Mat& blob, Mat& sums, const NetOptions& opt) const;
  // The within-channel region; `fused` forms the base with one fused
  // multiply-add (1 / n²) · (S · alpha) + bias.
  int within_channel(Mat& blob, const NetOptions& opt, bool fused) const;
  // Any other region_kind: the square blob (w, h, c of the blob) is made
  // and nothing else is done; -100 when it cannot be allocated, else 0.
  static int other_region(const Mat& blob, const NetOptions& opt);
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_LRN_H_
