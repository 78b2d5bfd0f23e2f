// Noop: a layer of any number of blobs that leaves them as they are; each
// top is the bottom at the same position (no copy), whatever its shape,
// packing or element type.
//
// Threads: forward touches nothing; any number may run at once.
// Errors: none for the vector form; the one-Mat in-place form answers -1
// (the net never calls it, the layer taking vectors).
#ifndef NN_RUNTIME_LAYER_NOOP_H_
#define NN_RUNTIME_LAYER_NOOP_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Noop : public Layer {
 public:
  Noop();
  ~Noop() override;

  using Layer::forward_in_place;
  int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_NOOP_H_
