// Packing, AVX-512: 8x8 transposes and 16x16 tiles.
#include "nn_runtime/layer/x86/packing_x86.h"

#include "nn_runtime/layer/x86/internal/packing_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// Being in an unnamed namespace, this type gives the kernel templates instantiations private to
// this object, so the linker cannot merge them with those another level's file compiles under its
// own PackingTag.
struct PackingTag {};

}  // namespace

Packing_avx512::Packing_avx512() {
  supports_packing = true;
}

Packing_avx512::~Packing_avx512() = default;

int Packing_avx512::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return packing_kernels::forward<PackingTag, 16>(*this, bottom_blob, top_blob, opt);
}

int Packing_avx512::forward_8bit(const Mat& bottom_blob,
                                 Mat& top_blob,
                                 const NetOptions& opt) const {
  // The 16 names the level, not a packing 8-bit scalars reach.
  return packing_kernels::forward_8bit<PackingTag, 16>(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
