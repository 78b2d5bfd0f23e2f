// Flatten, FMA (the AVX body): packings 8, 4 out.
#include "nn_runtime/layer/x86/flatten_x86.h"

#include "nn_runtime/layer/x86/internal/flatten_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

// Flattens a blob into a 1-D one; forward picks the float or the int8 list of packings by scalar
// type, and both routes end in the same template. List order matters, since the first divisor of
// the scalar count wins.
constexpr flatten::Packings kPackings = {{8, 4, 0}, {8, 0}};

}  // namespace

Flatten_fma::Flatten_fma() {
  supports_packing = true;
}

Flatten_fma::~Flatten_fma() = default;

int Flatten_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (flatten::is_int8(*this, bottom_blob))
    return forward_int8(bottom_blob, top_blob, opt);
  return flatten::forward<8>(*this, bottom_blob, top_blob, opt, kPackings.fp32);
}

int Flatten_fma::forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return flatten::forward<8>(*this, bottom_blob, top_blob, opt, kPackings.int8);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
