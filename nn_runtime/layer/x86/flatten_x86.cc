// Flatten, SSE2 (the baseline): packings 4 out.
#include "nn_runtime/layer/x86/flatten_x86.h"


#include "nn_runtime/layer/x86/internal/flatten_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

// Flattens a blob into a 1-D one through a single template, fed with a different list of candidate
// packings for floats and for 8-bit scalars. forward tests the scalar type and diverts int8 blobs
// to forward_int8.
constexpr flatten::Packings kPackings = {{4, 0}, {8, 0}};

}  // namespace

Flatten_sse2::Flatten_sse2() {
  supports_packing = true;
}

Flatten_sse2::~Flatten_sse2() = default;

int Flatten_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (flatten::is_int8(*this, bottom_blob))
    return forward_int8(bottom_blob, top_blob, opt);
  // With packing on, 12 floats give packing 4, and 10 give packing 1.
  return flatten::forward<4>(*this, bottom_blob, top_blob, opt, kPackings.fp32);
}

int Flatten_sse2::forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return flatten::forward<4>(*this, bottom_blob, top_blob, opt, kPackings.int8);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
