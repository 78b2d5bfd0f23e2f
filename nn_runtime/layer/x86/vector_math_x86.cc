// The vector math routines, SSE2: 4 lanes, unfused.
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer/x86/internal/vector_math_run.h"

namespace mirava {
namespace vexa {
namespace sse2 {

bool vector_math_run(VectorFunction function,
                     int lanes,
                     int activation_type,
                     float a0,
                     float a1,
                     float* values,
                     const float* second,
                     int count) {
  // V4 is the one width passed here, where the AVX and FMA routines list V8 before V4.
  return vector_math::run_level<V4>(function, lanes, activation_type, a0, a1, values, second,
                                    count);
}

}  // namespace sse2

// Hands out an address and runs nothing, so checking that the processor has the level stays with
// the caller.
VectorMathRoutine vector_math_routine(IsaLevel level) {
  switch (level) {
    case IsaLevel::kSse2:
      return &sse2::vector_math_run;
    case IsaLevel::kAvx:
      return &avx::vector_math_run;
    case IsaLevel::kFma:
    case IsaLevel::kAvx2:
      return &fma::vector_math_run;
    case IsaLevel::kAvx512:
      return &avx512::vector_math_run;
  }
  // Reached just for a value outside the enumerators above; it falls back to the lowest level in
  // the switch.
  return &sse2::vector_math_run;
}

}  // namespace vexa
}  // namespace mirava
