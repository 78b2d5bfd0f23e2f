// Packing, SSE2 (the baseline): 4x4 transposes; 8- and 16-lane pairs element
// by element.
#include "nn_runtime/layer/x86/packing_x86.h"

#include "nn_runtime/layer/x86/internal/packing_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

struct PackingTag {};

}  // namespace

Packing_sse2::Packing_sse2() {
  supports_packing = true;
}

Packing_sse2::~Packing_sse2() = default;

int Packing_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return packing_kernels::forward<PackingTag, 4>(*this, bottom_blob, top_blob, opt);
}

int Packing_sse2::forward_8bit(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return packing_kernels::forward_8bit<PackingTag, 4>(*this, bottom_blob, top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
