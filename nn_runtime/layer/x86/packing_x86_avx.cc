// Packing, AVX: 8x8 transposes; the body of the AVX and the FMA class (no
// instruction beyond AVX).
#include "nn_runtime/layer/x86/packing_x86.h"

#include "nn_runtime/layer/x86/internal/packing_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

struct PackingTag {};

}  // namespace

int packing_forward(const Packing& layer,
                    const Mat& bottom_blob,
                    Mat& top_blob,
                    const NetOptions& opt) {
  return packing_kernels::forward<PackingTag, 8>(layer, bottom_blob, top_blob, opt);
}

int packing_forward_8bit(const Packing& layer,
                         const Mat& bottom_blob,
                         Mat& top_blob,
                         const NetOptions& opt) {
  return packing_kernels::forward_8bit<PackingTag, 8>(layer, bottom_blob, top_blob, opt);
}

Packing_avx::Packing_avx() {
  supports_packing = true;
}

Packing_avx::~Packing_avx() = default;

int Packing_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return packing_forward(*this, bottom_blob, top_blob, opt);
}

int Packing_avx::forward_8bit(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return packing_forward_8bit(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
