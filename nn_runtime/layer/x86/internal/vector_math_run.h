// The body of each level's vector_math_run (vector_math_x86.h): one
// template, instantiated in each ISA file with that level's lane types.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_RUN_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_RUN_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"

namespace mirava {
namespace vexa {
namespace vector_math {

template <typename V>
bool run_width(VectorFunction function,
               int activation_type,
               float a0,
               float a1,
               float* x,
               int count) {
  if (count % V::kLanes != 0)
    return false;
  const typename V::Vec v0 = V::Set1(a0);
  const typename V::Vec v1 = V::Set1(a1);
  for (int i = 0; i < count; i += V::kLanes) {
    const typename V::Vec v = V::Load(x + i);
    switch (function) {
      case VectorFunction::kExp:
        V::Store(x + i, vector_exp<V>(v));
        break;
      case VectorFunction::kLog:
        V::Store(x + i, vector_log<V>(v));
        break;
      case VectorFunction::kSigmoid:
        V::Store(x + i, vector_sigmoid<V>(v));
        break;
      default:
        V::Store(x + i, apply_activation_vector<V>(v, activation_type, v0, v1));
        break;
    }
  }
  return true;
}

// Runs the width of `lanes` among the level's widths Vs.
template <typename... Vs>
bool run_level(VectorFunction function,
               int lanes,
               int activation_type,
               float a0,
               float a1,
               float* x,
               int count) {
  bool ran = false;
  ((lanes == Vs::kLanes && (ran = run_width<Vs>(function, activation_type, a0, a1, x, count))),
   ...);
  return ran;
}

}  // namespace vector_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_RUN_H_
