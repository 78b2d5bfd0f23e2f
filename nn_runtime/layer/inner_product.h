// InnerProduct: the fully connected layer. Every output p is the dot product
// of the whole input with weight row p, plus bias[p] when `has_bias` is set,
// passed through the fused activation. A 2-D input whose width is K holds one
// input vector per row and gives a 2-D output of width N and the same
// height; any other input is one vector taken in channel, depth, row, column
// order (channel gaps skipped), giving N outputs.
//
//   N = output_size, K = weight_count / output_size
//
// Parameters: 0 `output_size`, 1 `has_bias`, 2 `weight_count`,
// 8 `int8_scale_mode`, 9 `activation_type`, 10 `activation_args` (array).
// Weights: `weight_count` tagged values (fp32, half or int8), N raw bias
// floats with `has_bias`, and with `int8_scale_mode` N raw weight scales and
// one raw input scale. With `int8_scale_mode` single-precision weights are
// quantised once at load (round half away from zero, saturated to ±127) and
// every forward takes the int8 path: the input quantised with the input
// scale, exact int32 sums, each sum times 1 / (ws·is), then bias and
// activation. The x86 classes (x86/inner_product_x86.h) keep this loading.
//
// Threads: forward only reads the layer; any number may run at once.
// Errors (-1 with a log line): load_param for `output_size` < 1, a
// `weight_count` that is not a positive multiple of it, or `activation_args`
// shorter than its type reads; load_model for int8 weights without
// `int8_scale_mode`, scale records of the wrong length, or an int8 layer with
// K of 131072 or more (int32 sums of 128·128·K would no longer be exact);
// create_pipeline for int8 weights with `int8_inference` off; forward for an
// input whose scalar count is not K, or whose scalars are not single
// precision on the single-precision path. -100 for an empty weight or bias
// array, an output, quantised or flattened blob that cannot be made.
//
// Departures from the documented behaviour:
// - load_param. Described: returns 0 always, nothing validated. Here the
//   refusals above. Why: every forward divides by `output_size`, and the
//   activation reads its arguments past a shorter array.
// - load_model. Described: no refusal. Here int8 weights without
//   `int8_scale_mode`, scale records of the wrong length and an int8 layer
//   with K of kMaxInt8Inputs or more are refused. Why: the weights would be
//   read as floats, the forward reads N weight scales and one input scale,
//   and longer int32 sums could wrap.
// - int8 weights. Described: create_pipeline does nothing, and the forward
//   takes the int8 path when the options' `use_int8_compute` is set. Here
//   create_pipeline refuses int8 weights with `int8_inference` off, and
//   int8 weights always take the int8 path. Why: the fp32 path would read
//   their bytes as floats, four times past the buffer.
// - Inputs. Described: the input holds K scalars. Here an input of another
//   scalar count, or not single precision on the fp32 path, is refused.
//   Why: the sums would read past the input or its bytes as floats.
#ifndef NN_RUNTIME_LAYER_INNER_PRODUCT_H_
#define NN_RUNTIME_LAYER_INNER_PRODUCT_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class InnerProduct : public Layer {
 public:
  // int32 sums of K products of int8 values (each at most 128·128 in
  // magnitude) stay exact below this K.
  static constexpr int kMaxInt8Inputs = 131072;

  InnerProduct();
  ~InnerProduct() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int create_pipeline(const NetOptions& opt) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // K, the input length. Defined in inner_product.cc, as is_batch, rather
  // than inline: the instruction-set objects call them, and an inline copy
  // compiled there could be the one every caller gets.
  int input_size() const;
  // True for a 2-D blob whose rows are input vectors (width K).
  bool is_batch(const Mat& blob) const;
  // 0 when `blob` holds K scalars per input vector; else -1 with a log line.
  int check_input(const Mat& blob) const;
  // The int8 path refused when the weights are int8 and int8 computing is
  // off: -1 with a log line, else 0.
  int check_int8_options(const NetOptions& opt) const;
  // The factor an int32 sum is multiplied by: 1 / (ws·is), the product
  // rounded first; 0 for a weight scale of zero or NaN.
  static float dequant_factor(float weight_scale, float input_scale);

  int output_size;
  int has_bias;
  int weight_count;
  int int8_scale_mode;
  int activation_type;
  Mat activation_args;
  Mat weight_data;
  Mat bias_data;
  Mat weight_int8_scales;
  Mat input_int8_scale;

 protected:
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INNER_PRODUCT_H_
