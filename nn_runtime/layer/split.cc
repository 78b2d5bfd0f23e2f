/*
 * Hands the first bottom to every top by Mat assignment, with no per-element work, so element type
 * and packing do not matter here.
 */
#include "nn_runtime/layer/split.h"

#include "nn_runtime/cpu.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Split::Split() {
  single_blob_io = false;
  supports_in_place = false;
  supports_packing = true;
  supports_bf16_storage = true;
  // Half-precision support is decided once, at construction, from the CPU query setting at that
  // moment.
  supports_fp16_storage = cpu_feature_query_off() != 0;
}

Split::~Split() = default;

int Split::forward(const std::vector<Mat>& bottom_blobs,
                   std::vector<Mat>& top_blobs,
                   const NetOptions&) const {
  if (bottom_blobs.empty()) {
    vexa_log(kLogError, "Split without a bottom");
    return -1;
  }
  const Mat& bottom = bottom_blobs[0];
  for (Mat& top : top_blobs) {
    // A top that is the bottom object itself already holds the result.
    if (&top != &bottom)
      top = bottom;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
