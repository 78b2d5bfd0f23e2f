// Fold: sliding-window columns back into an image, summing where windows
// overlap. Input: a 2-D blob of C·maxk rows (row c·maxk + ky·kernel_w + kx
// is kernel element (ky, kx) of channel c) of npw·nph window positions
// (column py·npw + px). The windows are added into a padded image of
// (output_w + pad_left + pad_right) × (output_h + pad_top + pad_bottom),
// whose border is then cut off: output output_w × output_h × C. With no
// positive pad the padded image is the output. Packing 1.
//
//   ParamDict: 1 = kernel_w (0), 11 = kernel_h (kernel_w), 2 = dilation_w (1),
//   12 = dilation_h (dilation_w), 3 = stride_w (1), 13 = stride_h (stride_w),
//   4 = pad_left (0), 15 = pad_right (pad_left), 14 = pad_top (pad_left),
//   16 = pad_bottom (pad_top), 20 = output_w (0), 21 = output_h (output_w).
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: load_param -1 (logged) for a kernel, stride or dilation below 1;
// forward -1 (logged) when the input is not fp32 at packing 1, not 2-D, its
// width is not npw·nph or its
// height not a multiple of maxk, or the padded image would have a negative
// side or one beyond an int; -100 when the image is empty or cannot be
// allocated.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The input's element type. Documented: fp32 blobs at packing 1 are
//   taken, and nothing is checked. Here any other input is refused (-1,
//   logged). Why: an int8 blob (a Quantize layer's output, which the net
//   hands on unchanged to a layer without int8 support) was cleared and
//   summed as floats, writing four times past the image and reading past the
//   input.
#ifndef NN_RUNTIME_LAYER_FOLD_H_
#define NN_RUNTIME_LAYER_FOLD_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Fold : public Layer {
 public:
  Fold();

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
  int output_w;
  int output_h;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_FOLD_H_
