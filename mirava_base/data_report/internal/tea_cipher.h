// The cipher of the completion-report frame: TEA (16 rounds) over 8-byte
// blocks in a feedback chain, with a random prefix and a zero suffix that
// pad the input to whole blocks. The report service deciphers with the same
// 16-byte key.
//
// Pure functions; any thread. The random bytes come from base::RandInt, so
// they are not secret: the chain only keeps identical frames from giving
// identical cipher texts.
#ifndef MIRAVA_BASE_DATA_REPORT_INTERNAL_TEA_CIPHER_H_
#define MIRAVA_BASE_DATA_REPORT_INTERNAL_TEA_CIPHER_H_

#include <stddef.h>
#include <stdint.h>

namespace mirava {

constexpr size_t kTeaKeySize = 16;

// The cipher text length for |length| plain bytes: length + 10 rounded up to
// a multiple of 8 (one prefix byte, 0 to 7 fill bytes, two salt bytes, the
// input, seven zero bytes).
size_t TeaCipherTextSize(size_t length);

// Enciphers |length| bytes of |plain| with |key| (four big-endian words)
// into |out|, which has room for |out_capacity| bytes. Answers the bytes
// written, TeaCipherTextSize(length); 0, writing nothing, when |out_capacity|
// is below length + 17 (the largest cipher text for that length).
size_t TeaEncipher(const uint8_t* plain,
                   size_t length,
                   const uint8_t key[kTeaKeySize],
                   uint8_t* out,
                   size_t out_capacity);

}  // namespace mirava

#endif  // MIRAVA_BASE_DATA_REPORT_INTERNAL_TEA_CIPHER_H_
