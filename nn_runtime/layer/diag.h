// Diag: a vector becomes the square matrix with the vector on diagonal
// `diagonal` (0 main, k > 0 above, k < 0 below) and zeros elsewhere; a
// matrix becomes the vector of its diagonal `diagonal`, empty when the
// matrix has none there. Other dims leave the top as it is. Values move as
// 4-byte words. Packing 1.
//
//   ParamDict: 0 = diagonal (0).
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - Elements of other than 4 bytes: documented, a 1-D or 2-D bottom is
//   moved as 4-byte words whatever its element size. Here forward refuses
//   it (-1, logged). Why: a 2-byte or 1-byte blob would be read and written
//   past its end.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: forward -1 (logged) for elements other than 4 bytes; -100 when a non-empty top cannot be
// allocated (a vector whose matrix would not fit an int per side included).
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
