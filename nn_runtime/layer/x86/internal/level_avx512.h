// The lane types of the AVX-512: 16, 8 and 4 lanes, fused. Included by the
// avx512 kernel files only; see simd.h for why each level has its own Tag.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LEVEL_AVX512_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LEVEL_AVX512_H_

#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/simd.h"
#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// Whether the 4-lane type may use the SSE4.1 rounding instruction.
struct Tag {
  static constexpr bool kRoundInstruction = true;
};
using V16 = simd::F32x16<Tag>;
using V8 = simd::F32x8<Tag, true>;
using V4 = simd::F32x4<Tag, true>;
using Blocks = simd::Widths<V16, V8, V4>;
inline constexpr int kMaxPacking = 16;

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LEVEL_AVX512_H_
