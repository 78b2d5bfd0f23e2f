// Base64 decoding: the decoded size stays within (length / 4) * 3, and bytes
// encoded by an independent encoder (OpenSSL's) decode back to themselves,
// so a decoded text re-encodes to text that decodes the same.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "fuzz/fuzz_target.h"

namespace {

std::string Encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(length);
  return text;
}

}  // namespace

MIRAVA_FUZZ_TARGET(base64) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The block decoder writes at most (length / 4) * 3 bytes; the buffer has
  // no slack, so AddressSanitizer sees any byte beyond.
  const std::unique_ptr<uint8_t[]> blocks(new uint8_t[(size / 4) * 3]);
  const int64_t written = base::Base64DecodeBlocks(blocks.get(), input.data(), size);
  FUZZ_CHECK(written >= -1);
  FUZZ_CHECK(written <= static_cast<int64_t>((size / 4) * 3));

  std::string decoded = "unchanged";
  if (base::Base64Decode(input, &decoded)) {
    FUZZ_CHECK(size % 4 == 0);
    FUZZ_CHECK(decoded.size() <= (size / 4) * 3);
    FUZZ_CHECK(written == static_cast<int64_t>(decoded.size()));
    std::string again;
    FUZZ_CHECK(base::Base64Decode(Encode(decoded), &again));
    FUZZ_CHECK(again == decoded);
  } else {
    FUZZ_CHECK(decoded == "unchanged");
  }

  // The input as bytes: encoded and decoded it is itself.
  std::string round_trip;
  FUZZ_CHECK(base::Base64Decode(Encode(input), &round_trip));
  FUZZ_CHECK(round_trip == input);
  return 0;
}
