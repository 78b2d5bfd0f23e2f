// ExpandDims: inserts one or two axes of size 1 into a blob of dims 1 to 3,
// by flag (`expand_w` after w, `expand_h` between h and w, `expand_d`
// between c and h, `expand_c` outside the outermost axis) or by the `axes`
// list (positions in the output from the outermost axis, negative ones from
// the end). A 2-D or 3-D blob takes only the first flag in that order; a 1-D
// blob takes `expand_w` and `expand_h` together. The top is the bottom
// itself or a reshape of it: it shares the buffer wherever the layout
// allows.
//
// Parameters: 0 `expand_w`, 1 `expand_h`, 11 `expand_d`, 2 `expand_c` (0
// each), 3 `axes` (int array, empty).
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: forward -100 when the top is empty (an empty bottom, or a reshape
// that cannot be allocated).
#ifndef NN_RUNTIME_LAYER_EXPAND_DIMS_H_
#define NN_RUNTIME_LAYER_EXPAND_DIMS_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class ExpandDims : public Layer {
 public:
  ExpandDims();
  ~ExpandDims() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int expand_w;
  int expand_h;
  int expand_d;
  int expand_c;
  // 32-bit integers, w of them.
  Mat axes;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_EXPAND_DIMS_H_
