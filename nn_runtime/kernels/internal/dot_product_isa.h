// Entry points of the per-level dot-product files, each in its level's
// namespace. Only kernels/dot_product.cc calls them, after CPU detection.
#ifndef NN_RUNTIME_KERNELS_INTERNAL_DOT_PRODUCT_ISA_H_
#define NN_RUNTIME_KERNELS_INTERNAL_DOT_PRODUCT_ISA_H_

#include <cstdint>

namespace mirava {
namespace vexa {
namespace avx {
float DotProduct(const float* a, const float* b, int n);
}  // namespace avx
namespace fma {
float DotProduct(const float* a, const float* b, int n);
}  // namespace fma
namespace avx2 {
int32_t DotProductInt8(const int8_t* a, const int8_t* b, int n);
}  // namespace avx2
namespace avx512 {
float DotProduct(const float* a, const float* b, int n);
}  // namespace avx512
namespace xop {
int32_t DotProductInt8(const int8_t* a, const int8_t* b, int n);
}  // namespace xop
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_KERNELS_INTERNAL_DOT_PRODUCT_ISA_H_
