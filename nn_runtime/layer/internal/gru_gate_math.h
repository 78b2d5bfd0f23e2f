// The GRU's gate functions four units at a time, for the GRU layer (one
// class for every level, compiled at the baseline) and its tests. The step
// runs every unit through these, its last units too (on a padded copy), so
// the unit count never changes a value.
#ifndef NN_RUNTIME_LAYER_INTERNAL_GRU_GATE_MATH_H_
#define NN_RUNTIME_LAYER_INTERNAL_GRU_GATE_MATH_H_

#include <emmintrin.h>

namespace mirava {
namespace vexa {

// Single-precision e^x of each lane, within 0.9 ulp of the exact value over
// every float (subnormal results included; checked over all of them).
// Beyond about 88.72 it is +inf, below about -103.97 it is 0; NaN gives NaN.
__m128 gru_exp4(__m128 x);

// Single-precision tanh of each lane, within 0.51 ulp of the exact value
// over every float (the C library's float tanh: 2), as (e^2x − 1)/(e^2x + 1)
// in double lanes: x itself below 2^-12 (−0 stays −0), the magnitude clamped
// to 10 (±1 from 9.01 on), and NaN gives NaN.
__m128 gru_tanh4(__m128 x);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_GRU_GATE_MATH_H_
