// Input: marks a blob that the caller fills before a run. The layer passes
// the blob through untouched; its declared shape is kept but not used.
//
// Threads, ownership and errors: as every layer (nn_runtime/layer.h); it
// never fails.
#ifndef NN_RUNTIME_LAYER_INPUT_H_
#define NN_RUNTIME_LAYER_INPUT_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Input : public Layer {
 public:
  Input();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int shape_w;
  int shape_h;
  int shape_d;
  int shape_c;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INPUT_H_
