// Flatten: one blob of one to four dimensions into a 1-D blob of all its
// scalars in plain order, without the alignment gap at the end of each
// channel. The generic rule copies whole stored elements and gives packing 1.
//
// Threads: stateless; any number of forwards may run at once.
// Errors: forward -100 when the output cannot be allocated (a blob without
// scalars included).
#ifndef NN_RUNTIME_LAYER_FLATTEN_H_
#define NN_RUNTIME_LAYER_FLATTEN_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Flatten : public Layer {
 public:
  Flatten();

  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_FLATTEN_H_
