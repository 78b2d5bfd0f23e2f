// Requantize: int32 to int8. Every value x becomes
//   float_to_int8(act(float(x) · s_in + b) · s_out)
// with the input scale s_in, the optional bias b and the output scale s_out
// of the value's position (element of a 1-D blob, row of a 2-D one, channel
// of a 3-D one; an array of one value serves every position) and the fused
// activation `activation_type` (layer.h; 0 or an unknown type: none). The
// generic class rounds the product and the sum apart and reads its bottom as
// packing 1; the x86 classes (x86/requantize_x86.h) take packed bottoms and
// write packed tops.
//
//   requantize_mat(int32_blob, int8_blob, scale_in, scale_out, bias,
//                  activation_type, activation_params, opt);  // one-shot
//
// Parameters: 0 `scale_in_count` (1), 1 `scale_out_count` (1), 2
// `bias_count` (0: no bias), 3 `activation_type` (0), 4 `activation_params`
// (slope for type 2; min, max for 3; alpha, beta for 6). Weights, type 1:
// the input scales, the output scales, then the biases when `bias_count` is
// not 0.
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_param -1 (logged) for fewer `activation_params` than the type
// reads; load_model -100 when an array comes back empty (a scale count below
// 1 or a negative `bias_count` included); forward -1 (logged) for a bottom that
// is not 1-, 2- or 3-D or whose scalars are not 4 bytes, and when a count other than 1 does not
// cover every position, -100 when the top cannot be allocated.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - A bottom of other than 1 to 3 dims (a 4-D blob, an empty one):
//   documented, forward returns 0 and leaves the top as it was, in the
//   generic and the x86 classes. Here every class refuses it (-1, logged)
//   before it writes, and so a bottom whose scalars are not 4 bytes. Why:
//   the next layer would take the untouched top for this blob requantised.
// Where the description leaves it open, the errors above state the choice:
// a count other than 1 that does not cover every position is refused at
// forward, short activation parameters at load_param.
#ifndef NN_RUNTIME_LAYER_REQUANTIZE_H_
#define NN_RUNTIME_LAYER_REQUANTIZE_H_

#include <cstdint>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Requantize : public Layer {
 public:
  Requantize();
  ~Requantize() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // 0 for a bottom of 1 to 3 dims whose `unpacked_positions` elements, rows
  // or channels every array covers; else -1 with a log line. Every class
  // checks with it before it writes.
  int check_bottom(const Mat& bottom_blob, long long unpacked_positions) const;

  // The value by value path into a packing-1 top, the product and sum of
  // the input scale and bias rounded apart or (`fused`) once; the generic
  // forward, and the x86 classes' path for unpacked bottoms.
  int forward_scalar(const Mat& bottom_blob,
                     Mat& top_blob,
                     const NetOptions& opt,
                     bool fused) const;

  // v rounded to the nearest integer, halves away from zero, saturated to
  // [-127, 127] (-128 is never written; a NaN gives -127).
  static int8_t float_to_int8(float v);

  int scale_in_count;
  int scale_out_count;
  int bias_count;
  int activation_type;
  Mat activation_params;
  Mat scale_in_data;
  Mat scale_out_data;
  Mat bias_data;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_REQUANTIZE_H_
