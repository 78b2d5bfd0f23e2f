/*
 * Lays out prefix, salt, input and zero tail in the output buffer, then enciphers it there block
 * by block. Each block is mixed with results of the one before, so blocks must be processed in
 * order. TeaCipherTextSize fixes the padding for both the layout and the answer.
 */
#include "mirava_base/data_report/internal/tea_cipher.h"

#include <string.h>

#include "base/rand_util.h"

namespace mirava {
namespace {

constexpr uint32_t kTeaDelta = 2654435769u;
constexpr int kTeaRounds = 16;
constexpr size_t kBlockSize = 8;
constexpr size_t kSaltSize = 2;
constexpr size_t kZeroTailSize = 7;

// Each byte is widened to unsigned before the shift; a plain byte would be promoted to int, where
// a top byte of 0x80 or more does not fit after a shift by 24.
uint32_t LoadBigEndian(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void StoreBigEndian(uint32_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// One block in place. All arithmetic is modulo 2^32 (unsigned wrap-around).
void EncipherBlock(const uint32_t key[4], uint8_t block[kBlockSize]) {
  uint32_t y = LoadBigEndian(block);
  uint32_t z = LoadBigEndian(block + 4);
  uint32_t sum = 0;
  for (int round = 0; round < kTeaRounds; ++round) {
    // The sum grows before its first use, and the second half already works with the new y;
    // swapping these lines would change the cipher text.
    sum += kTeaDelta;
    y += ((z << 4) + key[0]) ^ (z + sum) ^ ((z >> 5) + key[1]);
    z += ((y << 4) + key[2]) ^ (y + sum) ^ ((y >> 5) + key[3]);
  }
  StoreBigEndian(y, block);
  StoreBigEndian(z, block + 4);
}

uint8_t RandomByte() {
  return static_cast<uint8_t>(base::RandInt(0, 255));
}

}  // namespace

size_t TeaCipherTextSize(size_t length) {
  // For length 176, 186 % 8 is 2, so 6 fill bytes bring the total to 192. For length 6, 16 is
  // already a multiple of 8 and nothing is added.
  size_t pad = (length + 10) % kBlockSize;
  if (pad != 0)
    pad = kBlockSize - pad;
  return length + 10 + pad;
}

size_t TeaEncipher(const uint8_t* plain,
                   size_t length,
                   const uint8_t key_bytes[kTeaKeySize],
                   uint8_t* out,
                   size_t out_capacity) {
  if (out_capacity < length + 1 + kBlockSize - 1 + kSaltSize + kZeroTailSize)
    return 0;
  const size_t total = TeaCipherTextSize(length);
  const size_t pad = total - length - 10;
  uint32_t key[4];
  for (int i = 0; i < 4; ++i)
    key[i] = LoadBigEndian(key_bytes + 4 * i);

  // The plain stream is laid out in |out| first and enciphered block by block
  // in place: each block is read before it is overwritten.
  size_t pos = 0;
  // The low three bits record the fill count, 0 to 7, and the upper five stay random: a random
  // 0xA5 with 6 fill bytes becomes 0xA6.
  out[pos++] = static_cast<uint8_t>((RandomByte() & 0xF8) | pad);
  for (size_t i = 0; i < pad + kSaltSize; ++i)
    out[pos++] = RandomByte();
  if (length > 0)
    memcpy(out + pos, plain, length);
  pos += length;
  memset(out + pos, 0, kZeroTailSize);

  // Feedback chain: X = P ^ previous C; C = TEA(X) ^ previous X.
  uint8_t previous_plain[kBlockSize] = {};
  uint8_t previous_cipher[kBlockSize] = {};
  // Both previous values start as zeros, so the first block is plain TEA. The second is XORed with
  // the first cipher block before TEA and with the first block's TEA input after it.
  for (size_t offset = 0; offset < total; offset += kBlockSize) {
    uint8_t* block = out + offset;
    uint8_t mixed[kBlockSize];
    for (size_t i = 0; i < kBlockSize; ++i)
      mixed[i] = block[i] ^ previous_cipher[i];
    uint8_t enciphered[kBlockSize];
    // Works on a copy because the mixed block is still needed as previous_plain for the next
    // round.
    memcpy(enciphered, mixed, kBlockSize);
    EncipherBlock(key, enciphered);
    for (size_t i = 0; i < kBlockSize; ++i)
      block[i] = enciphered[i] ^ previous_plain[i];
    memcpy(previous_plain, mixed, kBlockSize);
    memcpy(previous_cipher, block, kBlockSize);
  }
  return total;
}

}  // namespace mirava
