// Pooling1D: maximum or average over each channel of a 2-D blob (w
// positions, h channels). Modes, tried in order: the whole input (one value
// per channel, a 1-D top), adaptive pooling to adaptive_w outputs (window i
// covers floor(i·w / A) … ceil((i + 1)·w / A) − 1), and the sliding window
// of kernel_w cells stride_w apart over the input padded by padding_mode:
// 0 full (pads, plus what the last stride needs), 1 valid (the pads), 2 and
// 3 same (the odd cell after, or before). Maximum pads with the lowest
// float, average with 0; an average leaves out the cells before pad_left
// and from w + pad_left (valid, same: padded width − pad_right) on, unless
// average_includes_padding.
//
// Parameters: 0 pool_method (0 max, 1 average), 1 kernel_w, 2 stride_w,
// 3 pad_left, 14 pad_right (default pad_left), 4 pool_whole_input,
// 5 padding_mode, 6 average_includes_padding, 7 adaptive_output,
// 8 adaptive_w. One class for every registry (SSE2 falls back on it).
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_param -1 (with a log line) for a pool_method other than 0
// and 1, or, for the sliding window, kernel_w or stride_w below 1; forward
// -1 for an input that is not a plain 2-D blob or whose width plus its pads
// passes an int, -100 for an input narrower than the window, an adaptive_w
// below 1, negative pads in padding modes 0 and 1 (the border refuses
// them), or a blob that cannot be made.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The pads are described as used unchecked; a padded width beyond an int
//   is refused here (-1) rather than wrapped into a small or negative one.
// - A pool_method other than 0 and 1: documented, accepted, and the
//   forward returns 0 with the output created but not written. Here
//   load_param refuses it (-1, logged). Why: an unwritten output would be
//   handed on as a result.
// - A padded input narrower than the window: documented, outw = (W −
//   kernel_w) / stride_w + 1 with the division truncating, which makes one
//   window when W falls short of the window by less than a stride. Here the
//   forward gives -100 (as it does when that formula leaves no window).
//   Why: the one window reads past the end of the padded row.
#ifndef NN_RUNTIME_LAYER_POOLING1D_H_
#define NN_RUNTIME_LAYER_POOLING1D_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Pooling1D : public Layer {
 public:
  Pooling1D();
  ~Pooling1D() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int pool_method;
  int kernel_w;
  int stride_w;
  int pad_left;
  int pad_right;
  int pool_whole_input;
  int padding_mode;
  int average_includes_padding;
  int adaptive_output;
  int adaptive_w;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_POOLING1D_H_
