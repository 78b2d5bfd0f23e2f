// Scale: multiplies a blob in place by one factor per value (1-D), row (2-D)
// or channel (3-D and 4-D), then adds a bias of the same indexing when
// `bias_term` is set. The factors are the layer's own weights, or, with
// `scale_data_size` -233, the floats of a second bottom ([data, factors],
// the top being the changed data). The x86 classes (x86/scale_x86.h) take
// packed blobs: lane k of line r uses entry r·packing + k.
//
// Parameters: 0 `scale_data_size` (0), 1 `bias_term` (0). Weights, type 1:
// `scale_data_size` factors, then as many biases with `bias_term`.
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_model -1 (logged) for -233 with `bias_term` (no bias would
// be loaded), -100 for an empty weight array (a negative size included);
// forward -1 (logged) when a list holds fewer entries than the blob has
// lines, and the list forward -1 with fewer than two blobs.
#ifndef NN_RUNTIME_LAYER_SCALE_H_
#define NN_RUNTIME_LAYER_SCALE_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Scale : public Layer {
 public:
  // `scale_data_size` that takes the factors from a second bottom.
  static constexpr int kFactorsFromBottom = -233;

  Scale();
  ~Scale() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward_in_place;
  int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const override;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  // 0, or -1 with a log line when the factor list (`factors`, as the forward
  // receives it) or the bias list is shorter than `blob` needs (the x86
  // classes check with it too).
  int check_lists(const Mat& blob, const Mat& factors) const;

  int scale_data_size;
  int bias_term;
  Mat scale_data;
  Mat bias_data;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SCALE_H_
