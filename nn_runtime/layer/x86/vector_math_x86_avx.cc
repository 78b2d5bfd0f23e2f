// The vector math routines, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/internal/level_avx.h"
#include "nn_runtime/layer/x86/internal/vector_math_run.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"

namespace mirava {
namespace vexa {
namespace avx {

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

}  // namespace avx

}  // namespace vexa
}  // namespace mirava
