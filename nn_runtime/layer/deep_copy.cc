/*
 * Clones the input blob into the output and turns an empty result into an error.
 */
#include "nn_runtime/layer/deep_copy.h"

namespace mirava {
namespace vexa {

DeepCopy::DeepCopy() {
  single_blob_io = true;
  supports_packing = true;
}

DeepCopy::~DeepCopy() = default;

int DeepCopy::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions&) const {
  top_blob = bottom_blob.clone();
  // The size test also catches a clone that has storage but no elements.
  if (top_blob.data == nullptr || top_blob.cstep * top_blob.c == 0) {
    top_blob.release();
    return -100;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
