// The server's reply to the WebSocket opening handshake. The kept body stays
// within its bound; a reply read from a prefix of the bytes agrees with the
// whole (the same status once the headers are complete, a body that is a
// prefix of the whole's); the refusal text holds no control bytes, stays
// within its bound and keeps well-formed UTF-8 well-formed.
#include <string>

#include "base/strings/utf_string_conversions.h"
#include "fuzz/fuzz_target.h"
#include "sdk/vek/ptt/websockets/internal/handshake_reply.h"

namespace {

void CheckRefusal(int32_t status, const std::string& body) {
  const std::string text = vek::FormatRefusal(status, body);
  FUZZ_CHECK(text.compare(0, 5, "HTTP ") == 0);
  // "HTTP ", a 32-bit number, ": " and the body's bound.
  FUZZ_CHECK(text.size() <= 5 + 11 + 2 + vek::kMaxRefusalBodyBytes);
  for (const char c : text)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  std::u16string unused;
  if (base::UTF8ToUTF16(body.data(), body.size(), &unused))
    FUZZ_CHECK(base::UTF8ToUTF16(text.data(), text.size(), &unused));
}

}  // namespace

MIRAVA_FUZZ_TARGET(handshake_reply) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const vek::HandshakeReply whole = vek::ReadHandshakeReply(raw);
  FUZZ_CHECK(whole.body.size() <= vek::kMaxRefusalBodyBytes);
  if (!whole.headers_complete)
    FUZZ_CHECK(whole.status == 0 && whole.body.empty());

  for (const size_t cut : {size / 3, size / 2, size > 0 ? size - 1 : 0}) {
    const vek::HandshakeReply part = vek::ReadHandshakeReply(raw.substr(0, cut));
    FUZZ_CHECK(part.body.size() <= vek::kMaxRefusalBodyBytes);
    if (!part.headers_complete)
      continue;
    FUZZ_CHECK(whole.headers_complete);
    FUZZ_CHECK(part.status == whole.status);
    FUZZ_CHECK(whole.body.compare(0, part.body.size(), part.body) == 0);
    if (part.body_complete && part.status != 0)
      FUZZ_CHECK(whole.body_complete && whole.body == part.body);
  }

  CheckRefusal(whole.status, whole.body);
  CheckRefusal(static_cast<int32_t>(size), raw);
  return 0;
}
