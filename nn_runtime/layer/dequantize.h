// Dequantize: turns an int32 blob (the accumulators of the int8 paths) into
// fp32: y = float(x) · scale, then + bias when the layer has biases, each step
// rounded to fp32. Scales and biases: one for the whole blob (count 1) or one
// per element (1-D), row (2-D) or channel (3-D); `bias_count` 0 adds nothing
// (so 0 times a negative scale stays -0.0). The generic class reads its
// bottom as packing 1; the x86 classes (x86/dequantize_x86.h) take packed
// bottoms.
//
//   dequantize_mat(accumulators, blob, scales, biases, opt);   // one-shot
//
// Parameters: 0 `scale_count` (1), 1 `bias_count` (0). Weights, type 1:
// `scale_count` floats, then `bias_count` floats when it is not 0.
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_param -1 (logged) for `scale_count` below 1 or `bias_count`
// below 0; load_model -100 when a weight array comes back empty; forward -1
// (logged) for a bottom that is not 1-, 2- or 3-D and when a count other than
// 1 (or 0 for biases) does not cover every element, row or channel; -100 when
// the top cannot be allocated.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - A bottom of other than 1 to 3 dims (a 4-D blob, an empty one):
//   documented, forward returns 0 and leaves the top as it was. Here every
//   class refuses it (-1, logged) before it writes. Why: the next layer
//   would take the untouched top for this blob dequantised.
// - Counts: documented as relied on, unchecked. Here a scale_count below 1
//   or a negative bias_count is refused at load_param, and a count other
//   than 1 (or 0 for biases) that does not cover every element, row or
//   channel at forward. Why: the lookup would read past the arrays' end.
#ifndef NN_RUNTIME_LAYER_DEQUANTIZE_H_
#define NN_RUNTIME_LAYER_DEQUANTIZE_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Dequantize : public Layer {
 public:
  Dequantize();
  ~Dequantize() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // 0 for a bottom of 1 to 3 dims whose `unpacked_lines` elements, rows or
  // channels the scales and biases cover; else -1 with a log line. Every
  // class checks with it before it writes.
  int check_bottom(const Mat& bottom_blob, long long unpacked_lines) const;

  int scale_count;
  int bias_count;
  Mat scales;
  Mat biases;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DEQUANTIZE_H_
