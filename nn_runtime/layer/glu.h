// GLU: the gated linear unit. The input splits along `axis` into a value
// half and a gate half (the first n/2 entries and the next n/2; an odd last
// entry is not read) and the output is value · sigmoid(gate), half as long
// along that axis. Axes count from the outermost (2 dims: 0 = h, 1 = w;
// 3 dims: 0 = c, 1 = h, 2 = w; negative from the end); a 1-D input always
// halves w. fp32, packing 1.
//
//   ParamDict: 0 = axis (0).
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: forward -100 for a 4-D input, an axis out of range, or an output
// that cannot be allocated.
#ifndef NN_RUNTIME_LAYER_GLU_H_
#define NN_RUNTIME_LAYER_GLU_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class GLU : public Layer {
 public:
  GLU();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int axis;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_GLU_H_
