// Bias: adds `bias_values`[q] to every value of channel q, in place (a 1-D
// or 2-D blob is one channel). Packing 1 in every class.
//
// Parameter 0: `bias_count` (0). Weight, type 1: `bias_count` floats.
//
// Threads: forward only reads the biases; any number may run at once.
// Errors: load_model -100 for empty weights (a negative count included);
// forward -1 (logged) for a blob with more channels than biases.
#ifndef NN_RUNTIME_LAYER_BIAS_H_
#define NN_RUNTIME_LAYER_BIAS_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Bias : public Layer {
 public:
  Bias();
  ~Bias() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  // 0, or -1 with a log line when `blob` has more channels than biases.
  int check_blob(const Mat& blob) const;

  int bias_count;
  Mat bias_values;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_BIAS_H_
