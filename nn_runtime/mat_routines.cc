#include "nn_runtime/mat_routines.h"

#include <cstring>

namespace mirava {
namespace vexa {
namespace {

uint32_t float_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

float bits_float(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace

uint16_t fp32_to_fp16_bits(float value) {
  const uint32_t bits = float_bits(value);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  const uint32_t fraction = bits & 0x7FFFFFu;
  if (exponent == 255)
    return static_cast<uint16_t>(sign | (fraction ? 0x7E00u : 0x7C00u));
  if (exponent >= 143)
    return static_cast<uint16_t>(sign | 0x7C00u);
  if (exponent >= 113)
    return static_cast<uint16_t>(sign | (exponent - 112) << 10 | fraction >> 13);
  return static_cast<uint16_t>(sign);
}

float fp16_bits_to_fp32(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits >> 15) << 31;
  const uint32_t exponent = (bits >> 10) & 31u;
  uint32_t fraction = bits & 1023u;
  if (exponent == 31)
    return bits_float(sign | 0x7F800000u | fraction << 13);
  if (exponent != 0)
    return bits_float(sign | ((static_cast<uint32_t>(bits & 0x7FFFu) << 13) + 0x38000000u));
  if (fraction == 0)
    return bits_float(sign);
  // Subnormal: fraction x 2^-24, normalised by shifting the leading one up
  // to the hidden bit.
  uint32_t float_exponent = 113;
  while (!(fraction & 0x400u)) {
    fraction <<= 1;
    float_exponent--;
  }
  return bits_float(sign | float_exponent << 23 | (fraction & 0x3FFu) << 13);
}

Mat mat_from_float16(const void* halves, int count) {
  Mat result;
  result.create(count, 4u, nullptr);
  if (result.empty())
    return result;
  const unsigned char* source = static_cast<const unsigned char*>(halves);
  float* destination = static_cast<float*>(result.data);
  for (int i = 0; i < count; i++) {
    uint16_t bits;
    std::memcpy(&bits, source + 2 * i, sizeof(bits));
    destination[i] = fp16_bits_to_fp32(bits);
  }
  return result;
}

}  // namespace vexa
}  // namespace mirava
