// Split: hands one bottom to several consumers; every top becomes the
// bottom itself (shared storage, reference count raised), never a copy, in
// whatever packing and element size it comes (packed and bf16 blobs pass).
// One class serves every CPU registry.
//
// Threads: stateless; the reference count changes atomically.
// Errors: forward -1 (logged) without a bottom; otherwise 0.
//
// Departures from the documented behaviour:
// - No bottom. Described: the forward has no failure path (the net hands
//   it exactly one bottom). Here a forward without a bottom is refused (-1,
//   logged). Why: a direct caller's empty list would be read past its end.
#ifndef NN_RUNTIME_LAYER_SPLIT_H_
#define NN_RUNTIME_LAYER_SPLIT_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Split : public Layer {
 public:
  Split();
  ~Split() override;

  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SPLIT_H_
