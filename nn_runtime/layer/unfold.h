// Unfold: sliding windows of an image into a column matrix. Input: a 3-D
// blob of C channels, padded first by explicit amounts (filled with
// `pad_value`) or, when all four pads are −233 (extra row and column at the
// bottom and right) or all −234 (at the top and left), so that stride-1
// windows cover every input position. Output: a 2-D blob of C·maxk rows
// (row c·maxk + ky·kernel_w + kx is kernel element (ky, kx) of channel c)
// of npw·nph window positions (column py·npw + px). Packing 1.
//
//   ParamDict: 1 = kernel_w (0), 11 = kernel_h (kernel_w), 2 = dilation_w (1),
//   12 = dilation_h (dilation_w), 3 = stride_w (1), 13 = stride_h (stride_w),
//   4 = pad_left (0), 15 = pad_right (pad_left), 14 = pad_top (pad_left),
//   16 = pad_bottom (pad_top), 18 = pad_value (0.0).
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: load_param -1 (logged) for a kernel or stride below 1 or a
// negative dilation; forward -1 (logged) for an input that is not fp32 at
// packing 1 or not 3-D, a
// negative pad beside a positive one, a side that passes an int with its
// pads, or a padded image smaller than the dilated kernel; -100 when the
// padded image or the output is empty or cannot be allocated.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - load_param is described as validating nothing, and a forward whose
//   kernel_w or kernel_h is below 1 as returning 0 with the output created
//   but unfilled (a negative kernel makes a positive element count, and so
//   a top of that many rows). Here load_param refuses a kernel below 1 (-1,
//   logged), as Fold does. Why: an unwritten top would be handed on as a
//   result.
// - A negative dilation: documented, not validated. Here load_param
//   refuses it (-1, logged). Why: the kernel elements after the first are
//   read before the window's origin, before the image for the first
//   windows.
// - A padded image smaller than the dilated kernel: documented, the window
//   counts npw and nph by the truncating division. Here the forward refuses
//   it (-1, logged). Why: short of the kernel by less than a stride the
//   division makes one window that reads past the image; by more, both
//   counts negative make a positive column count and the top is handed on
//   unfilled.
// - The input's element type, as Fold: documented, fp32 at packing 1 and
//   not checked; here any other input is refused (-1, logged). Why: an int8
//   image was read as floats past its end and the int8 output written past
//   its end.
#ifndef NN_RUNTIME_LAYER_UNFOLD_H_
#define NN_RUNTIME_LAYER_UNFOLD_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Unfold : public Layer {
 public:
  Unfold();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int kernel_w;
  int kernel_h;
  int dilation_w;
  int dilation_h;
  int stride_w;
  int stride_h;
  int pad_left;
  int pad_right;
  int pad_top;
  int pad_bottom;
  float pad_value;

 private:
  // 0, or with `padded` empty the forward's code: -1 (logged) for a padded
  // side beyond an int or pads the border refuses, -100 for a failed copy.
  int make_padding(const Mat& bottom_blob, Mat& padded, const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_UNFOLD_H_
