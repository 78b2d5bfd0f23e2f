// Strict UTF-8 decoding and encoding, and the code-point classes that the
// offline text frontend and its segmenters test.
//
//   std::vector<Utf8Codepoint> points;
//   if (DecodeUtf8(text, &points) != 0) return -1;  // logged, offset given
//
// Decoding accepts exactly the well-formed UTF-8 of the Unicode standard
// (no overlong forms, no surrogates, nothing above U+10FFFF) and logs the
// first bad sequence with the offset of its first byte.
//
// Threads: any thread; no state.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_UTF8_TEXT_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_UTF8_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

struct Utf8Codepoint {
  uint32_t codepoint = 0;
  size_t byte_offset = 0;  // of its first byte in the decoded text
  size_t byte_length = 0;  // 1 to 4
};

// 0, or -1 after logging "invalid UTF-8 at byte N: ..." (|codepoints| then
// holds the code points before the bad sequence). Null |codepoints|: -1.
int DecodeUtf8(std::string_view text, std::vector<Utf8Codepoint>* codepoints);

// 1 to 4 bytes; empty for a surrogate or a value above U+10FFFF.
std::string EncodeUtf8(uint32_t codepoint);
// Appends the encoding of |codepoint| (nothing when it has none).
void AppendUtf8(uint32_t codepoint, std::string* out);

bool IsAsciiWhitespace(uint32_t codepoint);  // 9-13 and 32
bool IsUnicodeSpace(uint32_t codepoint);
bool IsAsciiLetter(uint32_t codepoint);
bool IsAsciiDigit(uint32_t codepoint);
bool IsWordChar(uint32_t codepoint);  // ASCII letter, digit or '_'
bool IsHan(uint32_t codepoint);
bool IsEmoji(uint32_t codepoint);
bool IsChinesePunctuation(uint32_t codepoint);
bool IsClauseBreakPunctuation(uint32_t codepoint);
// U+4E00-U+9FFF only: the range that language runs treat as Chinese.
bool IsCjkUnifiedIdeograph(uint32_t codepoint);

uint32_t ToLowerAscii(uint32_t codepoint);        // A-Z only
std::string ToLowerAscii(std::string_view text);  // bytes A-Z only

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_UTF8_TEXT_H_
