// DeepCopy: gives its top a private copy of the bottom (same shape,
// elemsize and packing), so later in-place layers cannot reach the
// bottom's storage. The copy comes from the default aligned heap, never
// from opt.blob_alloc: a pooled blob allocator may hand the same block out
// again while the copy is still held elsewhere.
//
// Threads: forward reads nothing of the layer; any number may run at once.
// Errors: forward -100 for an empty bottom or a failed copy (the top is
// then empty).
#ifndef NN_RUNTIME_LAYER_DEEP_COPY_H_
#define NN_RUNTIME_LAYER_DEEP_COPY_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class DeepCopy : public Layer {
 public:
  DeepCopy();
  ~DeepCopy() override;

  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DEEP_COPY_H_
