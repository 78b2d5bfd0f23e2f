/*
 * Turns UTF-8 bytes into code points and back, and sorts single code points into classes by fixed
 * ranges. DecodeUtf8 walks the text once, takes the sequence length from the lead byte, and leaves
 * through Fail at the first bad sequence. AppendUtf8 is the reverse step and EncodeUtf8 a wrapper
 * around it. The class tests and the lower-casing are functions of their argument alone.
 */
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

bool IsContinuation(uint8_t byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// Returns -1 itself, so that a branch of DecodeUtf8 logs and leaves in one statement.
int Fail(size_t offset, const char* what) {
  OFFLINE_TTS_LOG(kOfflineLogError, "invalid UTF-8 at byte %zu: %s", offset, what);
  return -1;
}

}  // namespace

int DecodeUtf8(std::string_view text, std::vector<Utf8Codepoint>* codepoints) {
  if (!codepoints) {
    OFFLINE_TTS_LOG(kOfflineLogError, "codepoints must not be null");
    return -1;
  }
  codepoints->clear();
  // A code point takes at least one byte, so the byte count is an upper bound and the loop never
  // reallocates.
  codepoints->reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = bytes[i];
    // Bytes after the lead. Each branch tests this before it reads bytes[i + 1] and beyond, which
    // keeps a cut-off sequence from reading past the end.
    const size_t remaining = size - i - 1;
    uint32_t value = 0;
    size_t length = 0;
    // The lead bytes 0xC0 and 0xC1 have no branch: they could only spell values below 0x80, which
    // one byte holds.
    if (lead < 0x80) {
      value = lead;
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (remaining < 1)
        return Fail(i, "truncated two-byte sequence");
      if (!IsContinuation(bytes[i + 1]))
        return Fail(i, "invalid continuation byte");
      value = ((lead & 0x1Fu) << 6) | (bytes[i + 1] & 0x3Fu);
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (remaining < 2)
        return Fail(i, "truncated three-byte sequence");
      if (!IsContinuation(bytes[i + 1]) || !IsContinuation(bytes[i + 2]))
        return Fail(i, "invalid continuation byte");
      // 0xE0 with a second byte below 0xA0 gives a value below 0x800, which fits in two bytes;
      // 0xED with 0xA0 or more gives 0xD800 to 0xDFFF.
      if ((lead == 0xE0 && bytes[i + 1] < 0xA0) || (lead == 0xED && bytes[i + 1] >= 0xA0))
        return Fail(i, "overlong sequence or UTF-16 surrogate");
      // Example: E4 B8 AD gives 0x4000 | 0xE00 | 0x2D = 0x4E2D.
      value = ((lead & 0x0Fu) << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3Fu);
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (remaining < 3)
        return Fail(i, "truncated four-byte sequence");
      if (!IsContinuation(bytes[i + 1]) || !IsContinuation(bytes[i + 2]) ||
          !IsContinuation(bytes[i + 3]))
        return Fail(i, "invalid continuation byte");
      // 0xF0 with a second byte below 0x90 stays under 0x10000, which three bytes hold; 0xF4 with
      // 0x90 or more starts at 0x110000.
      if ((lead == 0xF0 && bytes[i + 1] < 0x90) || (lead == 0xF4 && bytes[i + 1] >= 0x90))
        return Fail(i, "codepoint outside Unicode range");
      value = ((lead & 0x07u) << 18) | ((bytes[i + 1] & 0x3Fu) << 12) |
              ((bytes[i + 2] & 0x3Fu) << 6) | (bytes[i + 3] & 0x3Fu);
      length = 4;
    } else {
      return Fail(i, "invalid leading byte");
    }
    codepoints->push_back({value, i, length});
    i += length;
  }
  return 0;
}

void AppendUtf8(uint32_t codepoint, std::string* out) {
  if (codepoint < 0x80) {
    out->push_back(static_cast<char>(codepoint));
  } else if (codepoint < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (codepoint >> 6)));
    out->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
  } else if (codepoint < 0x10000) {
    // Leaves |out| as it was, so this function writes nothing that DecodeUtf8 would refuse.
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF)
      return;
    out->push_back(static_cast<char>(0xE0 | (codepoint >> 12)));
    out->push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
  } else if (codepoint <= 0x10FFFF) {
    out->push_back(static_cast<char>(0xF0 | (codepoint >> 18)));
    out->push_back(static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
  }
}

std::string EncodeUtf8(uint32_t codepoint) {
  std::string out;
  AppendUtf8(codepoint, &out);
  return out;
}

bool IsAsciiWhitespace(uint32_t c) {
  return (c >= 9 && c <= 13) || c == 32;
}

bool IsUnicodeSpace(uint32_t c) {
  return IsAsciiWhitespace(c) || c == 0x85 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsAsciiLetter(uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(uint32_t c) {
  return c >= '0' && c <= '9';
}

bool IsWordChar(uint32_t c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_';
}

// Wider than IsCjkUnifiedIdeograph: it adds the extension and compatibility blocks and the
// ideographic zero, U+3007.
bool IsHan(uint32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF) || c == 0x3007;
}

bool IsCjkUnifiedIdeograph(uint32_t c) {
  return c >= 0x4E00 && c <= 0x9FFF;
}

// The joiner, the keycap mark and the two variation selectors count too, since they occur inside
// composed emoji.
bool IsEmoji(uint32_t c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || c == 0x200D ||
         c == 0x20E3 || c == 0xFE0E || c == 0xFE0F;
}

bool IsChinesePunctuation(uint32_t c) {
  switch (c) {
    case 0xFF01:
    case 0xFF08:
    case 0xFF09:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x2014:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x2026:
    case 0x3001:
    case 0x3002:
    case 0x300A:
    case 0x300B:
    case 0x3010:
    case 0x3011:
    case 0x00B7:
      return true;
    default:
      return false;
  }
}

// Commas and the ASCII full stop are not breaks here, so "3.5" holds none.
bool IsClauseBreakPunctuation(uint32_t c) {
  switch (c) {
    case '\n':
    case '\r':
    case '!':
    case ':':
    case ';':
    case '?':
    case 0xFF01:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x3002:
      return true;
    default:
      return false;
  }
}

uint32_t ToLowerAscii(uint32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// The bytes of a multi-byte character lie outside A-Z, so they pass unchanged and byte offsets
// stay valid.
std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& byte : out) {
    if (byte >= 'A' && byte <= 'Z')
      byte = static_cast<char>(byte + 32);
  }
  return out;
}

}  // namespace sonaric
