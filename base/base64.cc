#include "base/base64.h"

#include <array>

namespace base {

namespace {

// Table entry of every byte outside the alphabet, "=" included. ORed into a
// group it lifts the result above kMaxValidGroup, while valid entries stay
// below 0x01000000.
constexpr uint32_t kInvalid = 0x01FFFFFF;
constexpr uint32_t kMaxValidGroup = 0x01FFFFFE;

constexpr int SextetValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// One table per position of a character within its group of four. The OR of
// a group's four entries holds the three output bytes in order from its
// lowest byte up.
struct DecodeTables {
  std::array<uint32_t, 256> position[4];
};

constexpr DecodeTables MakeDecodeTables() {
  DecodeTables tables{};
  for (int c = 0; c < 256; ++c) {
    const int v = SextetValue(static_cast<unsigned char>(c));
    if (v < 0) {
      for (auto& table : tables.position)
        table[c] = kInvalid;
      continue;
    }
    const uint32_t value = static_cast<uint32_t>(v);
    tables.position[0][c] = value << 2;
    tables.position[1][c] = (value >> 4) | ((value & 15) << 12);
    tables.position[2][c] = ((value >> 2) << 8) | ((value & 3) << 22);
    tables.position[3][c] = value << 16;
  }
  return tables;
}

constexpr DecodeTables kTables = MakeDecodeTables();

inline uint32_t Entry(int position, const char* input, size_t index) {
  return kTables.position[position][static_cast<unsigned char>(input[index])];
}

}  // namespace

int64_t Base64DecodeBlocks(uint8_t* output, const char* input, size_t length) {
  if (length == 0)
    return 0;
  if (length < 4 || length % 4 != 0)
    return -1;

  // At most two pad characters are dropped; any further "=" is data and
  // fails as an invalid character.
  if (input[length - 1] == '=') {
    --length;
    if (input[length - 1] == '=')
      --length;
  }
  const size_t remainder = length % 4;
  size_t full_groups = length / 4;
  if (remainder == 0)
    --full_groups;  // The last full group is decoded below.

  uint8_t* out = output;
  size_t in = 0;
  for (size_t group = 0; group < full_groups; ++group, in += 4, out += 3) {
    const uint32_t bits = Entry(0, input, in) | Entry(1, input, in + 1) | Entry(2, input, in + 2) |
                          Entry(3, input, in + 3);
    if (bits > kMaxValidGroup)
      return -1;
    out[0] = static_cast<uint8_t>(bits);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits >> 16);
  }

  const int64_t written = static_cast<int64_t>(full_groups) * 3;
  uint32_t bits;
  switch (remainder) {
    case 0:
      bits = Entry(0, input, in) | Entry(1, input, in + 1) | Entry(2, input, in + 2) |
             Entry(3, input, in + 3);
      if (bits > kMaxValidGroup)
        return -1;
      out[0] = static_cast<uint8_t>(bits);
      out[1] = static_cast<uint8_t>(bits >> 8);
      out[2] = static_cast<uint8_t>(bits >> 16);
      return written + 3;
    case 3:
      bits = Entry(0, input, in) | Entry(1, input, in + 1) | Entry(2, input, in + 2);
      out[0] = static_cast<uint8_t>(bits);
      out[1] = static_cast<uint8_t>(bits >> 8);
      return bits > kMaxValidGroup ? -1 : written + 2;
    case 2:
      bits = Entry(0, input, in) | Entry(1, input, in + 1);
      out[0] = static_cast<uint8_t>(bits);
      return bits > kMaxValidGroup ? -1 : written + 1;
    default:
      // Unreachable: at most two characters were dropped from a multiple of 4.
      return -1;
  }
}

bool Base64Decode(StringView input, std::string* output) {
  // Two bytes more than any answer, so the last group may be written whole.
  std::string decoded(input.size() / 4 * 3 + 2, '\0');
  const int64_t size =
      Base64DecodeBlocks(reinterpret_cast<uint8_t*>(&decoded[0]), input.data(), input.size());
  if (size < 0)
    return false;
  decoded.resize(static_cast<size_t>(size));
  output->swap(decoded);
  return true;
}

}  // namespace base
