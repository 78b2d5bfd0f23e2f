// Conversions between single and half precision, used by the weight reader
// for fp16 weight arrays.
//
//   Mat weights = mat_from_float16(halves, count);
//
// Threads: pure functions, safe on any thread.
// Errors: mat_from_float16 returns an empty Mat when its storage cannot be
// allocated.
#ifndef NN_RUNTIME_MAT_ROUTINES_H_
#define NN_RUNTIME_MAT_ROUTINES_H_

#include <cstdint>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

// Rounds toward zero; values below the half normal range (subnormal halves
// included) become a signed zero, values above it infinity, and every NaN
// the quiet NaN 0x7E00 with the sign kept.
uint16_t fp32_to_fp16_bits(float value);
// Exact for every pattern, subnormals and NaN payloads included.
float fp16_bits_to_fp32(uint16_t bits);

// A 1-D fp32 Mat of `count` elements from `count` half-precision values.
// `halves` needs no particular alignment.
Mat mat_from_float16(const void* halves, int count);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_MAT_ROUTINES_H_
