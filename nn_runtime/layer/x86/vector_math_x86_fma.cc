// The vector math routines, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/internal/level_fma.h"
#include "nn_runtime/layer/x86/internal/vector_math_run.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"

namespace mirava {
namespace vexa {
namespace fma {

bool vector_math_run(VectorFunction function,
                     int lanes,
                     int activation_type,
                     float a0,
                     float a1,
                     float* values,
                     const float* second,
                     int count) {
  return vector_math::run_level<V8, V4>(function, lanes, activation_type, a0, a1, values, second,
                                        count);
}

}  // namespace fma

}  // namespace vexa
}  // namespace mirava
