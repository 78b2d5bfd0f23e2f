// The lane types of the SSE2 (the baseline): 4 lanes, unfused. Included by the
// sse2 kernel files only; see simd.h for why each level has its own Tag.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LEVEL_SSE2_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LEVEL_SSE2_H_

#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/simd.h"
#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// Whether the 4-lane type may use the SSE4.1 rounding instruction.
struct Tag {
  static constexpr bool kRoundInstruction = false;
};
using V4 = simd::F32x4<Tag, false>;
// The vector blocks of a run, widest first.
using Blocks = simd::Widths<V4>;
// The widest packing this level holds in one register.
inline constexpr int kMaxPacking = 4;

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LEVEL_SSE2_H_
