// Softmax: normalises one blob in place along one dimension, each line
// becoming exp(v − max) / Σ exp(v − max). `softmax_axis` counts dimensions
// from the outermost; a negative axis counts back from the last (once). A
// 1-D blob is one line whatever the axis; an axis that names no dimension
// of the blob leaves it unchanged. The x86 classes (x86/softmax_x86.h) take
// packed blobs.
//
//   ParamDict: 0 = softmax_axis, 1 = axis_revision (nonzero: the model uses
//   the current axis numbering; required for a nonzero axis).
//
// Threads: forward reads nothing of the layer but `softmax_axis`; any number
// may run at once.
// Errors: load_param returns -1 (with a log line) for a nonzero axis without
// axis_revision; the generic forward never fails.
#ifndef NN_RUNTIME_LAYER_SOFTMAX_H_
#define NN_RUNTIME_LAYER_SOFTMAX_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Softmax : public Layer {
 public:
  Softmax();

  int load_param(const ParamDict& pd) override;

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int softmax_axis;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SOFTMAX_H_
