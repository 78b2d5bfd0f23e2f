// Dot products, compiled once per instruction-set level and dispatched by
// CPU detection (cpu.h, including its ISA cap). The smallest user of the
// per-level build: the shape every layer kernel repeats.
//
//   float s = dot_product(a, b, n);
//
// Threads: any. Errors: none; n <= 0 gives 0.
#ifndef NN_RUNTIME_KERNELS_DOT_PRODUCT_H_
#define NN_RUNTIME_KERNELS_DOT_PRODUCT_H_

#include <cstdint>

#include "nn_runtime/cpu.h"

namespace mirava {
namespace vexa {

using DotProductFunction = float (*)(const float* a, const float* b, int n);
using DotProductInt8Function = int32_t (*)(const int8_t* a, const int8_t* b, int n);

// Sum of a[i] * b[i] with the kernel of cpu_isa_level(). Lanes are summed
// in a different order per level, so results agree to rounding, exactly
// when every partial sum is representable.
float dot_product(const float* a, const float* b, int n);
// Exact int8 dot product (AVX2 kernel where available, XOP on processors
// that have it and lack AVX2).
int32_t dot_product_int8(const int8_t* a, const int8_t* b, int n);

// The float kernel compiled for `level` (AVX2 uses the FMA kernel). Only
// call it when cpu_isa_level() is at least `level`.
DotProductFunction dot_product_function(IsaLevel level);
// The plain loop the kernels are checked against.
float dot_product_reference(const float* a, const float* b, int n);
int32_t dot_product_int8_reference(const int8_t* a, const int8_t* b, int n);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_KERNELS_DOT_PRODUCT_H_
