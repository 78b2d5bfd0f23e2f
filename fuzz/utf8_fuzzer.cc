// UTF-8 and UTF-16 conversions. Well-formed text converts both ways without
// change; ill-formed text converts into well-formed text (each bad sequence
// U+FFFD) that then round-trips. The code-point reader stays inside its text
// and moves forward on every call.
#include <string>

#include "base/strings/utf_string_conversion_utils.h"
#include "base/strings/utf_string_conversions.h"
#include "fuzz/fuzz_target.h"

namespace {

template <typename Char>
void WalkCodePoints(const std::basic_string<Char>& text) {
  for (size_t index = 0; index < text.size(); ++index) {
    const size_t start = index;
    uint32_t code_point = 0;
    const bool valid = base::ReadUnicodeCharacter(text.data(), text.size(), &index, &code_point);
    FUZZ_CHECK(index >= start && index < text.size());
    if (valid)
      FUZZ_CHECK(base::IsValidCodepoint(code_point));
  }
}

}  // namespace

MIRAVA_FUZZ_TARGET(utf8) {
  const std::string utf8(reinterpret_cast<const char*>(data), size);
  WalkCodePoints(utf8);
  std::u16string utf16;
  const bool utf8_well_formed = base::UTF8ToUTF16(utf8.data(), utf8.size(), &utf16);
  std::string back;
  FUZZ_CHECK(base::UTF16ToUTF8(utf16.data(), utf16.size(), &back));
  if (utf8_well_formed)
    FUZZ_CHECK(back == utf8);
  std::u16string again;
  FUZZ_CHECK(base::UTF8ToUTF16(back.data(), back.size(), &again));
  FUZZ_CHECK(again == utf16);

  // The same bytes read as UTF-16 units (little-endian pairs).
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  WalkCodePoints(units);
  std::string units_utf8;
  const bool utf16_well_formed = base::UTF16ToUTF8(units.data(), units.size(), &units_utf8);
  std::u16string units_back;
  FUZZ_CHECK(base::UTF8ToUTF16(units_utf8.data(), units_utf8.size(), &units_back));
  if (utf16_well_formed)
    FUZZ_CHECK(units_back == units);
  return 0;
}
