// Quantize: turns an fp32 blob into int8, value = round(x · scale) halves
// away from zero, saturated to [-127, 127] (-128 is never written). One scale
// for the whole blob (`scale_count` 1) or one per element (1-D), row (2-D) or
// channel (3-D). The generic class reads its bottom as packing 1 and writes
// packing 1; the x86 classes (x86/quantize_x86.h) take packed bottoms.
//
//   quantize_mat(blob, int8_blob, scales, opt);   // a one-shot layer
//
// Parameters: 0 `scale_count` (1). Weights, type 1: `scale_count` floats.
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_param -1 (logged) for `scale_count` below 1; load_model -100
// when the scales come back empty; forward -1 (logged) for a bottom that is
// not 1-, 2- or 3-D and when `scale_count` is not 1 and the scales do not
// cover every element, row or channel; -100 when the top cannot be
// allocated.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - A bottom of other than 1 to 3 dims (a 4-D blob, an empty one):
//   documented, forward returns 0 and leaves the top as it was. Here every
//   class refuses it (-1, logged) before it writes. Why: the next layer
//   would take the untouched top, an fp32 blob or an earlier result, for
//   this blob quantised.
// - scale_count below 1: documented, load_param validates nothing. Here it
//   is refused (-1, logged). Why: a negative count would reach the weight
//   load as a negative size.
// Choices of our own, stated by the errors above:
// a scale_count other than 1 that does not cover every element, row or
// channel is refused at forward.
#ifndef NN_RUNTIME_LAYER_QUANTIZE_H_
#define NN_RUNTIME_LAYER_QUANTIZE_H_

#include <cstdint>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Quantize : public Layer {
 public:
  Quantize();
  ~Quantize() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // 0 for a bottom of 1 to 3 dims whose `unpacked_lines` elements, rows or
  // channels the scales cover (any count with `scale_count` 1); else -1 with
  // a log line. Every class checks with it before it writes.
  int check_bottom(const Mat& bottom_blob, long long unpacked_lines) const;

  // round(v) halves away from zero, saturated to [-127, 127] (a NaN gives
  // -127, as the vector paths' clamps do).
  static int8_t round_to_int8(float v);

  int scale_count;
  Mat scales;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_QUANTIZE_H_
