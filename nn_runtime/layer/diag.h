// Diag: a vector becomes the square matrix with the vector on diagonal
// `diagonal` (0 main, k > 0 above, k < 0 below) and zeros elsewhere; a
// matrix becomes the vector of its diagonal `diagonal`, empty when the
// matrix has none there. Other dims leave the top as it is. Values move as
// 4-byte words. Packing 1.
//
//   ParamDict: 0 = diagonal (0).
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: forward -1 for elements other than 4 bytes; -100 when a non-empty top cannot be allocated
// (a vector whose matrix would not fit an int per side included).
#ifndef NN_RUNTIME_LAYER_DIAG_H_
#define NN_RUNTIME_LAYER_DIAG_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Diag : public Layer {
 public:
  Diag();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int diagonal;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DIAG_H_
