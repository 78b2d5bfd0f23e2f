// CumulativeSum: each value becomes, in place, the sum of itself and all
// earlier values along `axis` (counted from the outermost axis: for 2 dims
// 0 = h, 1 = w; for 3 dims 0 = c, 1 = h, 2 = w; negative counts from the
// end). A 1-D blob always sums along w. fp32, packing 1.
//
//   ParamDict: 0 = axis (0).
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: forward -100, the blob unchanged, for an axis its dims lack and
// for any 4-D blob.
#ifndef NN_RUNTIME_LAYER_CUMULATIVE_SUM_H_
#define NN_RUNTIME_LAYER_CUMULATIVE_SUM_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class CumulativeSum : public Layer {
 public:
  CumulativeSum();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int axis;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CUMULATIVE_SUM_H_
