// Flatten, AVX: packings 8, 4 out.
#include "nn_runtime/layer/x86/flatten_x86.h"

#include "nn_runtime/layer/x86/internal/flatten_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

// Flattens a blob into a 1-D one, with candidate packings listed widest first for floats and
// separately for 8-bit scalars. forward tests the scalar type and diverts int8 blobs to
// forward_int8.
constexpr flatten::Packings kPackings = {{8, 4, 0}, {8, 0}};

}  // namespace

Flatten_avx::Flatten_avx() {
  supports_packing = true;
}

Flatten_avx::~Flatten_avx() = default;

int Flatten_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (flatten::is_int8(*this, bottom_blob))
    return forward_int8(bottom_blob, top_blob, opt);
  // With packing on, 12 floats fail 8 but divide by 4: packing 4, width 3.
  return flatten::forward<8>(*this, bottom_blob, top_blob, opt, kPackings.fp32);
}

int Flatten_avx::forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // Twelve bytes are not divisible by 8, so they come out at packing 1.
  return flatten::forward<8>(*this, bottom_blob, top_blob, opt, kPackings.int8);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
