// Pooling3D: maximum or average over each channel of a 4-D blob, Pooling1D's
// rules on three axes (pooling1d.h). Modes, in order: the whole volume (one
// value per channel, a 1-D top); adaptive pooling to adaptive_w × adaptive_h
// × adaptive_d (-233 keeps that axis's size; all three kept gives the input
// itself); the sliding window of kernel_w × kernel_h × kernel_d cells over
// the input padded by padding_mode (0 full, 1 valid, 2 same with the odd cell
// after, 3 same with the odd cell before on w and h and after on d).
//
// Parameters: 0 pool_method, 1/11/21 kernel w/h/d, 2/12/22 stride w/h/d,
// 3 pad_left, 14 pad_right, 13 pad_top, 15 pad_bottom, 23 pad_front,
// 16 pad_behind, 4 pool_whole_input, 5 padding_mode,
// 6 average_includes_padding, 7 adaptive_output, 8/18/28 adaptive w/h/d.
// One class for every registry (SSE2 falls back on it).
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_param -1 (with a log line) for a pool_method other than 0
// and 1, or, for the sliding window, a kernel or stride below 1 or a
// negative pad; forward -1 for an input that is not a plain 4-D fp32 blob
// or that has an extent plus its pads beyond an int, -100 for a window
// larger than the padded input, an adaptive size below 1, or a blob that
// cannot be made. Every output comes from blob_alloc; a negative "same"
// total pads nothing on its axis.
//
// Departures from the documented behaviour (rows "Pooling3D" in
// docs/nn-runtime.md):
// - the pads are described as used unchecked; a padded extent beyond an
//   int is refused here (-1) rather than wrapped into a small or negative
//   one;
// - a padded input short of the window gives -100: the truncating division
//   made one window there when it fell short by less than a stride, and
//   that window read past the padded row;
// - a pool_method other than 0 and 1 is refused at load_param: forward
//   handed on an output it had not written, with success;
// - forward refuses an input that is not a plain 4-D fp32 blob (it was read
//   as floats past its end) and answers -100 for an empty one (the
//   whole-input mode read its first value).
#ifndef NN_RUNTIME_LAYER_POOLING3D_H_
#define NN_RUNTIME_LAYER_POOLING3D_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Pooling3D : public Layer {
 public:
  Pooling3D();
  ~Pooling3D() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int pool_method;
  int kernel_w, kernel_h, kernel_d;
  int stride_w, stride_h, stride_d;
  int pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind;
  int pool_whole_input;
  int padding_mode;
  int average_includes_padding;
  int adaptive_output;
  int adaptive_w, adaptive_h, adaptive_d;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_POOLING3D_H_
