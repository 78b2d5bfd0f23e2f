// Convolution: the two-dimensional convolution of the runtime. Output
// channel p at (i, j) is bias[p] plus the sum over input channels q and
// kernel rows u, columns v of
//   weight(p, q, u, v) × input(q, i·stride_h + u·dilation_h,
//                                 j·stride_w + v·dilation_w)
// on the input bordered by the pads (filled with `pad_value`), then the fused
// activation. This class is the reference (single thread, packing 1) and the
// base of the x86 classes (x86/convolution_x86.h), which keep its loading and
// its border operations.
//
//   C_in = weight_count / (kernel_w × kernel_h) / output_channels
//   weight (p, q, u, v) at ((p × C_in + q) × kernel_h + u) × kernel_w + v
//
// Parameters: 0 `output_channels`, 1 `kernel_w`, 11 `kernel_h`, 2
// `dilation_w`, 12 `dilation_h`, 3 `stride_w`, 13 `stride_h`, 4 `pad_left`
// (-233 / -234: SAME, the odd pixel at the end / at the start), 15
// `pad_right`, 14 `pad_top` (defaults to `pad_left`), 16 `pad_bottom`, 18
// `pad_value`, 5 `has_bias`, 6 `weight_count`, 8 `int8_scale_mode` (101 and
// above: int8 output), 9 `activation_type`, 10 `activation_args`, 19
// `dynamic_weight` (weights and bias come as bottoms 1 and 2).
// Weights: `weight_count` tagged values, `output_channels` raw bias floats
// with `has_bias`; with `int8_scale_mode` one raw weight scale per output
// channel, one input scale and, from 101 on, one output scale.
// Single-precision weights of an int8 layer are quantised once at load.
//
// Threads: forwards only read the layer; any number may run at once.
// Errors (-1 with a log line): load_param for an `output_channels`, kernel,
// stride or dilation below 1, a pad beyond kMaxPad, a `weight_count` that
// is not `output_channels` × C_in × kernel area with C_in ≥ 1, or
// `activation_args` shorter than its type reads; load_model for int8 weights without
// `int8_scale_mode`, scale records of the wrong length, scales whose product is 0 beside a
// nonzero weight scale, or int8 sums that int32 cannot hold exactly; create_pipeline and forward
// for int8 weights with `int8_inference` off; forward for an input whose channel count is not C_in
// or whose scalars are not single precision, dynamic weight blobs of the wrong size, too few
// bottoms, or a padded side beyond an int. -100 for an empty weight array, padded input or output
// (an input smaller than the kernel gives no output).
//
// Departures from the documented behaviour, on purpose:
// - Weights from blobs (this class's and the x86 classes' forward(vector)).
//   Described: only an empty flattened weight or bias blob is refused
//   (-100). Here also, before anything is read (-1, logged but for the
//   missing top): fewer bottoms than the weights and bias need, no top, a
//   weight or bias blob that is not single precision, a weight count other
//   than outputs × C_in × the blob's kernel area, a dilated kernel extent
//   past an int, a bias shorter than the outputs. Why: the bottoms would be
//   indexed past their end, and the kernels read C_in × kernel area weights
//   and one bias per output, past the end of a shorter blob.
// - load_param. Described: always 0. Here: -1 (logged) for an
//   `output_channels`, kernel, stride or dilation below 1, a dilated kernel
//   of 2^30 or more, a pad beyond kMaxPad, a `weight_count` that is not a
//   positive multiple of outputs × kernel area, and `activation_args`
//   shorter than the type reads. Why: C_in and the output sizes divide by
//   these values, the offsets and padded sides are ints, and the
//   activation would read its arguments past the array.
// - load_model. Described: empty int8 scales are not an error. Here: -1
//   (logged) for missing or short scale records and C_in × kernel area of
//   kMaxInt8Terms or more (the scales' own refusal is the next item). Why:
//   the int8 forward reads one weight scale per output and the input
//   scale, and int32 sums of more terms could wrap.
// - Output size. Described: (padded − dilated kernel) / stride + 1. Here: 0
//   (and -100 for the empty top) when the padded side is shorter than the
//   dilated kernel. Why: with a stride above 1 and a shortfall below it the
//   formula gives one output whose window reads past the padded input.
// - Inputs. Described: the input is an unpacked fp32 Mat of C_in channels;
//   the 1×1 InnerProduct delegation returns 0 whatever the one-shot layer
//   does. Here: an input of another channel count or scalar type is refused
//   (-1, logged); a packed fp32 or int8 input is repacked to packing 1 (the
//   same sums); the one-shot layer's failing code is returned. Why: a
//   narrower input is read past its channels, and a refused one-shot layer
//   leaves the top unwritten under a 0.
// - Int8 dequantisation scales. Described: each output channel's scale is 0
//   for a weight scale of 0, else 1 / (weight scale × input scale), an input
//   scale of 0 giving an infinite one. Here load_model refuses (-1, logged)
//   a product of 0 beside a nonzero weight scale: an input scale of 0, or
//   one that underflows with the weight scale. Why: the reciprocal divides
//   by zero, and the infinite scale times the sums of the zeroed input made
//   every output of the channel NaN, with success.
#ifndef NN_RUNTIME_LAYER_CONVOLUTION_H_
#define NN_RUNTIME_LAYER_CONVOLUTION_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Convolution : public Layer {
 public:
  // int32 sums of this many products of int8 values (each at most 128·127
  // in magnitude) stay exact below this count.
  static constexpr int kMaxInt8Terms = 131072;
  // The largest pad a model may give (padded sizes stay within an int).
  static constexpr int kMaxPad = 1 << 29;

  Convolution();
  ~Convolution() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  // Refuses int8 weights with `int8_inference` off (check_int8_options).
  int create_pipeline(const NetOptions& opt) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // Borders `bottom_blob` for a kernel of kernel_w × kernel_h with the
  // layer's dilation, stride, pads and pad_value into `padded` (scratch from
  // temp_alloc); `padded` shares the input when nothing is padded. 0, or
  // with `padded` empty: -1 (logged) when a padded side would pass an int,
  // -100 when the border cannot be made (a negative explicit amount beside
  // positive ones included: the amounts are passed as they are).
  int pad_bottom_blob(const Mat& bottom_blob,
                      Mat& padded,
                      int kernel_w,
                      int kernel_h,
                      const NetOptions& opt) const;
  int pad_bottom_blob_own_kernel(const Mat& bottom_blob, Mat& padded, const NetOptions& opt) const;

  // Defined in convolution.cc rather than inline: the instruction-set
  // objects call them, and an inline copy compiled there could be the one
  // every caller gets.
  int kernel_area() const;
  // C_in, from the weight count.
  int input_channels() const;
  int dilated_kernel_w() const { return dilation_w * (kernel_w - 1) + 1; }
  int dilated_kernel_h() const { return dilation_h * (kernel_h - 1) + 1; }

  // -1 with a log line when int8 weights meet `int8_inference` off (the
  // single-precision kernels would read them as floats), else 0.
  int check_int8_options(const NetOptions& opt) const;
  // -1 with a log line unless `blob` holds `channels` channels (c ×
  // packing) of single-precision scalars (or int8 ones when `int8_ok`).
  int check_input(const Mat& blob, int channels, bool int8_ok) const;
  // `bottom_blob` at packing 1 (shared when it is): 0 or -100.
  int unpack_input(const Mat& bottom_blob, Mat& input, const NetOptions& opt) const;

  int output_channels;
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
  int has_bias;
  int weight_count;
  int int8_scale_mode;
  int activation_type;
  Mat activation_args;
  int dynamic_weight;

  Mat weight_data;
  Mat bias_data;
  Mat weight_scales;
  Mat input_scales;
  Mat output_scales;

 protected:
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
  // The 1-D input with a 1×1 kernel whose length is the weight row: a
  // one-shot InnerProduct; its code.
  int forward_inner_product(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
  // The dynamic-weight bottoms checked and flattened: the weights as
  // C_out × C_in × kernel scalars (kernel size from bottom 1's w and h,
  // C_out from its c × packing) and the bias (empty without has_bias).
  // 0, -1 (with a log line) or -100.
  int flatten_dynamic_weights(const std::vector<Mat>& bottom_blobs,
                              Mat& weights,
                              Mat& bias,
                              int& out_channels,
                              int& kw,
                              int& kh,
                              const NetOptions& opt) const;
};

// The reference single-precision kernel: `top` already has its shape (its
// c, h and w are the loops'); `weights` holds top.c × bottom.c × kernel
// scalars in the layer order, `bias` top.c values or nothing.
void convolution_naive(const Mat& bottom_blob,
                       Mat& top_blob,
                       const Mat& weights,
                       const Mat& bias,
                       int kernel_w,
                       int kernel_h,
                       int stride_w,
                       int stride_h,
                       int dilation_w,
                       int dilation_h,
                       int activation_type,
                       const Mat& activation_args);

// The floats of `activation_args` each activation type reads.
int convolution_activation_arg_count(int activation_type);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CONVOLUTION_H_
