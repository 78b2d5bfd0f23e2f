// The four XOP operations of the XOP int8 kernels, in namespace
// VEXA_INT8_LEVEL::xop_ops (defined by the includer):
//   maddd_epi16(a, b, c)  vpmadcswd: per 32-bit lane a0·b0 + a1·b1 + c of the
//                         signed 16-bit halves, wrapping (not saturating)
//   maccd_epi16(a, b, c)  vpmacswd: per 32-bit lane a0·b0 + c of the low
//                         signed 16-bit halves, wrapping
//   macc_epi32(a, b, c)   vpmacsdd: per 32-bit lane the low 32 bits of a·b,
//                         plus c, wrapping
//   perm_epi8(a, b, s)    vpperm: byte i is byte s[i] & 31 of the 32 bytes
//                         a (0-15) then b (16-31), put through operation
//                         s[i] >> 5: 0 as is, 1 inverted, 2 bits reversed,
//                         3 bits reversed and inverted, 4 zero, 5 all ones,
//                         6 its sign bit in every bit, 7 that inverted
// With VEXA_XOP_PORTABLE defined they are plain C++ following those
// definitions, so that the same kernels run (in a test build) on processors
// without XOP; otherwise the XOP intrinsics (the object needs -mxop).
#ifndef VEXA_INT8_LEVEL
#error "define VEXA_INT8_LEVEL before including xop_ops.h"
#endif

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#if !defined(VEXA_XOP_PORTABLE)
#include <x86intrin.h>
#endif

#include "nn_runtime/layer/x86/internal/isa_inline.h"

namespace mirava {
namespace vexa {
namespace VEXA_INT8_LEVEL {
namespace xop_ops {

#if defined(VEXA_XOP_PORTABLE)

struct Lanes {
  unsigned char bytes[16];
  int16_t word(int i) const {
    int16_t v;
    std::memcpy(&v, bytes + 2 * i, 2);
    return v;
  }
  uint32_t dword(int i) const {
    uint32_t v;
    std::memcpy(&v, bytes + 4 * i, 4);
    return v;
  }
  void set_dword(int i, uint32_t v) { std::memcpy(bytes + 4 * i, &v, 4); }
};

VEXA_ISA_INLINE Lanes lanes_of(__m128i v) {
  Lanes l;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(l.bytes), v);
  return l;
}

VEXA_ISA_INLINE __m128i vector_of(const Lanes& l) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.bytes));
}

// Products of int16 values are exact in int32; the sums wrap in uint32.
VEXA_ISA_INLINE uint32_t product16(int16_t a, int16_t b) {
  return static_cast<uint32_t>(int32_t{a} * int32_t{b});
}

VEXA_ISA_INLINE __m128i maddd_epi16(__m128i a, __m128i b, __m128i c) {
  const Lanes la = lanes_of(a), lb = lanes_of(b);
  Lanes out = lanes_of(c);
  for (int i = 0; i < 4; i++)
    out.set_dword(i, out.dword(i) + product16(la.word(2 * i), lb.word(2 * i)) +
                         product16(la.word(2 * i + 1), lb.word(2 * i + 1)));
  return vector_of(out);
}

VEXA_ISA_INLINE __m128i maccd_epi16(__m128i a, __m128i b, __m128i c) {
  const Lanes la = lanes_of(a), lb = lanes_of(b);
  Lanes out = lanes_of(c);
  for (int i = 0; i < 4; i++)
    out.set_dword(i, out.dword(i) + product16(la.word(2 * i), lb.word(2 * i)));
  return vector_of(out);
}

VEXA_ISA_INLINE __m128i macc_epi32(__m128i a, __m128i b, __m128i c) {
  const Lanes la = lanes_of(a), lb = lanes_of(b);
  Lanes out = lanes_of(c);
  for (int i = 0; i < 4; i++)
    out.set_dword(i, out.dword(i) + la.dword(i) * lb.dword(i));
  return vector_of(out);
}

VEXA_ISA_INLINE __m128i perm_epi8(__m128i a, __m128i b, __m128i select) {
  const Lanes la = lanes_of(a), lb = lanes_of(b), ls = lanes_of(select);
  Lanes out;
  for (int i = 0; i < 16; i++) {
    const unsigned s = ls.bytes[i];
    const unsigned index = s & 31u;
    const unsigned byte = index < 16 ? la.bytes[index] : lb.bytes[index - 16];
    unsigned reversed = 0;
    for (int bit = 0; bit < 8; bit++)
      reversed |= ((byte >> bit) & 1u) << (7 - bit);
    const unsigned sign = (byte & 0x80u) ? 0xFFu : 0x00u;
    unsigned result = 0;
    switch (s >> 5) {
      case 0:
        result = byte;
        break;
      case 1:
        result = ~byte;
        break;
      case 2:
        result = reversed;
        break;
      case 3:
        result = ~reversed;
        break;
      case 4:
        result = 0x00u;
        break;
      case 5:
        result = 0xFFu;
        break;
      case 6:
        result = sign;
        break;
      default:
        result = ~sign;
        break;
    }
    out.bytes[i] = static_cast<unsigned char>(result);
  }
  return vector_of(out);
}

#else

VEXA_ISA_INLINE __m128i maddd_epi16(__m128i a, __m128i b, __m128i c) {
  return _mm_maddd_epi16(a, b, c);
}

VEXA_ISA_INLINE __m128i maccd_epi16(__m128i a, __m128i b, __m128i c) {
  return _mm_maccd_epi16(a, b, c);
}

VEXA_ISA_INLINE __m128i macc_epi32(__m128i a, __m128i b, __m128i c) {
  return _mm_macc_epi32(a, b, c);
}

VEXA_ISA_INLINE __m128i perm_epi8(__m128i a, __m128i b, __m128i select) {
  return _mm_perm_epi8(a, b, select);
}

#endif

}  // namespace xop_ops
}  // namespace VEXA_INT8_LEVEL
}  // namespace vexa
}  // namespace mirava
