/*
 * Splits a text into runs marked Chinese or English. BuildLanguageRuns decodes the text, folds it,
 * decodes the folded text again and hands both to a RunBuilder. The builder walks the code points
 * from left to right, tries an e-mail address, a web address, a protected span and then plain text
 * at each stop, and joins neighbours of one language. Patterns and units match bytes while runs
 * are cut at code points, so a match's end is turned back into an index. Spans without a language
 * of their own take it from the text around them.
 */
#include "sdk/sonaric/tts/offline/internal/text/language_runs.h"

#include <string.h>

#include <memory>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/text_pattern.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

// Searched in this order; a later unit replaces a kept one only when it is
// strictly longer.
const UnitEntry kUnits[] = {
    {"km/h", "千米每小时"},
    {"m/s", "米每秒"},
    {"mAh", "毫安时"},
    {"GHz", "吉赫兹"},
    {"MHz", "兆赫兹"},
    {"kHz", "千赫兹"},
    {"cm2", "平方厘米"},
    {"cm²", "平方厘米"},
    {"cm3", "立方厘米"},
    {"cm³", "立方厘米"},
    {"m2", "平方米"},
    {"m²", "平方米"},
    {"m3", "立方米"},
    {"m³", "立方米"},
    {"min", "分钟"},
    {"dB", "分贝"},
    {"ms", "毫秒"},
    {"kg", "千克"},
    {"km", "千米"},
    {"cm", "厘米"},
    {"ml", "毫升"},
    {"mL", "毫升"},
    {"mm", "毫米"},
    {"mg", "毫克"},
    {"Hz", "赫兹"},
    {"L", "升"},
    {"g", "克"},
    {"m", "米"},
    {"s", "秒"},
    {"h", "小时"},
};

// An expression and the digit tests that ProtectedSpanEnd makes around its match, since the
// expression itself looks at neither neighbour.
struct ProtectedPattern {
  const char* pattern;
  bool not_after_digit;
  bool not_before_digit;
};

// Multi-byte characters never stand inside a bracket class here: the
// expressions run over bytes, so a class such as [日号] is written as an
// alternation.
const ProtectedPattern kProtectedPatterns[] = {
    {"([0-9]{4}|[0-9]{2})年((1[0-2]|0?[1-9])月)?((3[01]|[12][0-9]|0?[1-9])(?:日|号))?", false,
     false},
    {"[0-9]{4}([- /.])(1[012]|0?[1-9])\\1(3[01]|[12][0-9]|0?[1-9])", false, false},
    {"([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?[~-]([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])"
     "?",
     true, false},
    {"([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?", true, false},
    {"-?[0-9]+(\\.[0-9]+)?(°C|℃|度|摄氏度)", false, false},
    {"-?[0-9]+/[0-9]+", false, false},
    {"-?[0-9]+(\\.[0-9]+)?%", false, false},
    {"(\\+?86 ?)?1([38][0-9]|5[0-35-9]|7[678]|9[89])[0-9]{8}", true, true},
    {"(0(10|2[1-3]|[3-9][0-9]{2})-?[1-9][0-9]{6,7}|[1-9][0-9]{7})", true, true},
    {"400-?[0-9]{3}-?[0-9]{4}", false, false},
    {"(-?([0-9]+(\\.[0-9]+)?|\\.[0-9]+))[-~](-?([0-9]+(\\.[0-9]+)?|\\.[0-9]+))", false, false},
    {"-[0-9]+", false, false},
    {"-?([0-9]+\\.[0-9]+|\\.[0-9]+)", false, false},
    {"[0-9]{3,}", false, false},
    {"-?([0-9]+(\\.[0-9]+)?|\\.[0-9]+)", false, false},
};
constexpr size_t kProtectedPatternCount =
    sizeof(kProtectedPatterns) / sizeof(kProtectedPatterns[0]);

// Shares its index with kProtectedPatterns: entry p here is the compiled form of entry p there,
// whose flags apply to it.
struct CompiledPatterns {
  CompiledPatterns() : email("[A-Za-z][A-Za-z0-9._%+\\-]*@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}") {
    for (size_t i = 0; i < kProtectedPatternCount; ++i)
      protected_patterns[i] = std::make_unique<TextPattern>(kProtectedPatterns[i].pattern);
  }
  TextPattern email;
  std::unique_ptr<TextPattern> protected_patterns[kProtectedPatternCount];
};

// The object is never deleted, so no destructor can run at exit while another thread still
// matches.
const CompiledPatterns& Patterns() {
  static const CompiledPatterns* patterns = new CompiledPatterns();
  return *patterns;
}

bool IsAsciiDigitByte(char byte) {
  return byte >= '0' && byte <= '9';
}

// Length of the match of |pattern| that starts at |position|, or -1. The
// rest of the text from there is the subject.
ptrdiff_t AnchoredMatch(const TextPattern& pattern, std::string_view text, size_t position) {
  TextMatch match;
  if (!pattern.MatchPrefix(text.substr(position), &match))
    return -1;
  return static_cast<ptrdiff_t>(match.Length(0));
}

// The code points of the folded text with their byte offsets.
class RunBuilder {
 public:
  // Keeps references only: the text and its points must outlive the builder, and the offsets in
  // |points| must belong to this very text.
  RunBuilder(const std::string& text, const std::vector<Utf8Codepoint>& points)
      : text_(text), points_(points) {}

  int Build(std::vector<LanguageRun>* runs);

 private:
  // The index one past the last point gives the text's size, so a span that reaches the end needs
  // no special case.
  size_t ByteAt(size_t index) const {
    return index < points_.size() ? points_[index].byte_offset : text_.size();
  }
  uint32_t PointAt(size_t index) const {
    return index < points_.size() ? points_[index].codepoint : 0;
  }
  // First code point index whose first byte is at or after |byte|.
  size_t IndexAtOrAfter(size_t byte, size_t from) const {
    size_t index = from;
    while (index < points_.size() && points_[index].byte_offset < byte)
      ++index;
    return index;
  }
  // End index of the protected span that starts at |index|, or |index| when
  // none does.
  size_t ProtectedSpanEnd(size_t index) const;
  int32_t ProtectedSpanLanguage(size_t begin, size_t end) const;
  int32_t ContextLanguage(size_t begin, size_t end) const;

  const std::string& text_;
  const std::vector<Utf8Codepoint>& points_;
};

// Takes the longest pattern match that starts here and stretches it over a unit behind it; without
// a match, a unit alone may still count. Build calls this for the current position and also for
// the one after a plain stretch, to learn what follows.
size_t RunBuilder::ProtectedSpanEnd(size_t index) const {
  const size_t byte = ByteAt(index);
  // Build asks about the end of the text when a plain stretch runs up to it; there is no byte to
  // read there.
  if (index >= points_.size())
    return index;
  const char first = text_[byte];
  // Every pattern starts with a digit, "-", "." or "+"; a unit needs a digit
  // or slash before it, checked below.
  ptrdiff_t best = -1;
  if (IsAsciiDigitByte(first) || first == '-' || first == '.' || first == '+') {
    // The matcher's subject starts at |byte|, so the digit before it has to be looked up in the
    // whole text.
    const bool after_digit = byte > 0 && IsAsciiDigitByte(text_[byte - 1]);
    const CompiledPatterns& patterns = Patterns();
    for (size_t p = 0; p < kProtectedPatternCount; ++p) {
      if (kProtectedPatterns[p].not_after_digit && after_digit)
        continue;
      const ptrdiff_t length = AnchoredMatch(*patterns.protected_patterns[p], text_, byte);
      if (length <= 0)
        continue;
      const size_t match_end = byte + static_cast<size_t>(length);
      // In the 12 digits "138001380001" the mobile number pattern matches 11 and is refused for
      // the digit after them; "[0-9]{3,}" then takes all 12.
      if (kProtectedPatterns[p].not_before_digit && match_end < text_.size() &&
          IsAsciiDigitByte(text_[match_end]))
        continue;
      // Only the length counts, so the table's order does not change the result: "2024年5月1日" gives
      // 15 bytes for the date against 4 for the bare number.
      if (length > best)
        best = length;
    }
  }
  if (best > 0) {
    const size_t match_end = IndexAtOrAfter(byte + static_cast<size_t>(best), index);
    // Spaces join the span only when a unit follows them: "5 km" is one span, while "5 apples"
    // ends after the 5.
    size_t after = match_end;
    while (after < points_.size() && IsUnicodeSpace(points_[after].codepoint))
      ++after;
    const size_t after_byte = ByteAt(after);
    const std::string_view rest(text_.data() + after_byte, text_.size() - after_byte);
    // The degree signs are not in kUnits and are accepted whatever follows them. This catches "20
    // °C"; without the space the temperature pattern has already taken the sign.
    if (rest.substr(0, strlen("°C")) == "°C")
      return IndexAtOrAfter(after_byte + strlen("°C"), after);
    if (rest.substr(0, strlen("℃")) == "℃")
      return IndexAtOrAfter(after_byte + strlen("℃"), after);
    size_t unit_end = 0;
    if (MatchUnit(text_, after_byte, &unit_end))
      return IndexAtOrAfter(unit_end, after);
    return match_end;
  }
  // A unit alone counts after a number or a slash.
  size_t before = index;
  while (before > 0 && IsUnicodeSpace(points_[before - 1].codepoint))
    --before;
  if (before == 0)
    return index;
  const uint32_t previous = points_[before - 1].codepoint;
  // 0xFF0F is the full-width slash, which folding leaves as it is. In "元/kg" this makes "kg" a
  // protected span that takes Chinese from its context, not an English word.
  if (!IsAsciiDigit(previous) && previous != '/' && previous != 0xFF0F)
    return index;
  size_t unit_end = 0;
  if (MatchUnit(text_, byte, &unit_end))
    return IndexAtOrAfter(unit_end, index);
  return index;
}

// Decides in order: an ideograph inside the span makes it Chinese, an English word before it and a
// space makes it English, and otherwise the context decides.
int32_t RunBuilder::ProtectedSpanLanguage(size_t begin, size_t end) const {
  for (size_t i = begin; i < end; ++i) {
    if (IsCjkUnifiedIdeograph(points_[i].codepoint))
      return kLanguageChinese;
  }
  size_t before = begin;
  while (before > 0 && IsUnicodeSpace(points_[before - 1].codepoint))
    --before;
  // At least one space must lie between. In "iPhone 15 很好" the 15 becomes English here; the
  // context alone has English before and Chinese after, and would give Chinese.
  if (before > 0 && before < begin && IsAsciiLetter(points_[before - 1].codepoint))
    return kLanguageEnglish;
  return ContextLanguage(begin, end);
}

// Looks for the nearest ideograph or ASCII letter on each side, passing over digits and
// punctuation however far it must go. One side alone decides, equal sides agree, and a text with
// neither is Chinese.
int32_t RunBuilder::ContextLanguage(size_t begin, size_t end) const {
  bool clause_break = false;
  for (size_t i = begin; i < end; ++i) {
    if (IsChinesePunctuation(points_[i].codepoint))
      return kLanguageChinese;
    clause_break = clause_break || IsClauseBreakPunctuation(points_[i].codepoint);
  }
  // -1: no side found.
  int32_t before = -1;
  for (size_t i = begin; i > 0; --i) {
    const uint32_t c = points_[i - 1].codepoint;
    if (IsCjkUnifiedIdeograph(c) || IsAsciiLetter(c)) {
      before = IsAsciiLetter(c) ? kLanguageEnglish : kLanguageChinese;
      break;
    }
  }
  int32_t after = -1;
  for (size_t i = end; i < points_.size(); ++i) {
    const uint32_t c = points_[i].codepoint;
    if (IsCjkUnifiedIdeograph(c) || IsAsciiLetter(c)) {
      after = IsAsciiLetter(c) ? kLanguageEnglish : kLanguageChinese;
      break;
    }
  }
  if (before >= 0 && after >= 0) {
    if (before == after)
      return before;
    // The sides differ: a clause break belongs with the words it closes, and anything else goes to
    // Chinese.
    return clause_break ? before : kLanguageChinese;
  }
  if (after >= 0)
    return after;
  if (before >= 0)
    return before;
  return kLanguageChinese;
}

// |position| must not exceed the text's size, or the subtraction wraps around; MatchUnit checks
// this first, and Build passes offsets from ByteAt.
bool StartsWith(std::string_view text, size_t position, std::string_view prefix) {
  return text.size() - position >= prefix.size() && text.substr(position, prefix.size()) == prefix;
}

// Besides spaces, Han characters and emoji, the full-width !,:;? and the marks 、 and 。 end a web
// address. ASCII punctuation does not, so a comma directly after an address stays in it.
bool EndsUrl(uint32_t c) {
  if (IsUnicodeSpace(c) || IsHan(c) || IsEmoji(c))
    return true;
  switch (c) {
    case 0xFF01:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x3001:
    case 0x3002:
      return true;
    default:
      return false;
  }
}

int RunBuilder::Build(std::vector<LanguageRun>* runs) {
  const size_t count = points_.size();
  size_t i = 0;
  while (i < count) {
    const size_t byte = ByteAt(i);
    const uint32_t c = PointAt(i);
    size_t end = i;
    int32_t language = kLanguageChinese;
    bool found = false;

    // An e-mail address.
    if (IsAsciiLetter(c)) {
      const ptrdiff_t length = AnchoredMatch(Patterns().email, text_, byte);
      if (length > 0) {
        end = IndexAtOrAfter(byte + static_cast<size_t>(length), i);
        language = kLanguageEnglish;
        found = true;
      }
    }
    // A web address.
    if (!found) {
      size_t prefix = 0;
      // The prefixes are matched in lower case only, and their lengths are in bytes.
      if (StartsWith(text_, byte, "http://"))
        prefix = 7;
      else if (StartsWith(text_, byte, "https://"))
        prefix = 8;
      else if (StartsWith(text_, byte, "www."))
        prefix = 4;
      if (prefix > 0) {
        const size_t first = IndexAtOrAfter(byte + prefix, i);
        size_t j = first;
        while (j < count && !EndsUrl(points_[j].codepoint))
          ++j;
        if (j > first) {
          end = j;
          language = kLanguageEnglish;
          found = true;
        }
      }
    }
    // Dates, times, numbers and units.
    if (!found) {
      const size_t protected_end = ProtectedSpanEnd(i);
      if (protected_end > i) {
        end = protected_end;
        language = ProtectedSpanLanguage(i, end);
        found = true;
      }
    }
    if (!found) {
      if (IsCjkUnifiedIdeograph(c)) {
        end = i + 1;
        while (end < count && IsCjkUnifiedIdeograph(points_[end].codepoint))
          ++end;
        language = kLanguageChinese;
      } else if (IsAsciiLetter(c)) {
        end = i + 1;
        // A hyphen or apostrophe stays in the word only before a letter, and digits only when a
        // letter follows them: "don't" and "a1b" are one word each, while "mp3" stops after "mp".
        while (end < count) {
          const uint32_t here = points_[end].codepoint;
          if (IsAsciiLetter(here)) {
            ++end;
          } else if ((here == '-' || here == '\'') && IsAsciiLetter(PointAt(end + 1)) &&
                     end + 1 < count) {
            end += 2;
          } else if (IsAsciiDigit(here)) {
            size_t digits_end = end;
            while (digits_end < count && IsAsciiDigit(points_[digits_end].codepoint))
              ++digits_end;
            if (digits_end < count && IsAsciiLetter(points_[digits_end].codepoint))
              end = digits_end;
            else
              break;
          } else {
            break;
          }
        }
        language = kLanguageEnglish;
      } else {
        // Spaces, punctuation and other symbols run on until something that has a branch of its
        // own begins.
        end = i;
        while (end < count) {
          const uint32_t here = points_[end].codepoint;
          if (IsCjkUnifiedIdeograph(here) || IsAsciiLetter(here) || IsAsciiDigit(here) ||
              (here == '-' && end + 1 < count && IsAsciiDigit(points_[end + 1].codepoint)))
            break;
          ++end;
        }
        if (end == i)
          end = i + 1;  // never reached: a digit or "-digit" is a protected span
        language = ContextLanguage(i, end);
        // A protected span right after the stretch passes its language back, so the space in
        // "iPhone 15" is not split from the number.
        const size_t next_end = ProtectedSpanEnd(end);
        if (next_end > end)
          language = ProtectedSpanLanguage(end, next_end);
      }
    }

    const size_t begin_byte = byte;
    const size_t end_byte = ByteAt(end);
    if (end > i) {
      // Joining here means neighbouring runs differ in language, and the runs put together give
      // the folded text again.
      if (!runs->empty() && runs->back().language == language) {
        runs->back().text.append(text_, begin_byte, end_byte - begin_byte);
      } else {
        runs->push_back({text_.substr(begin_byte, end_byte - begin_byte), language});
      }
    }
    // |i| grows on each turn, so the loop ends.
    i = end > i ? end : i + 1;
  }
  return 0;
}

}  // namespace

int BuildLanguageRuns(std::string_view text, std::vector<LanguageRun>* runs) {
  if (!runs) {
    OFFLINE_TTS_LOG(kOfflineLogError, "runs must not be null");
    return -1;
  }
  // Cleared before decoding, so |runs| is empty after a decoding error.
  runs->clear();
  std::vector<Utf8Codepoint> points;
  if (DecodeUtf8(text, &points) != 0)
    return -1;
  std::string folded;
  folded.reserve(text.size());
  for (const Utf8Codepoint& point : points) {
    uint32_t c = point.codepoint;
    // Full-width digits and letters lie 0xFEE0 above their ASCII forms: 0xFF21 becomes 0x41, "A".
    // Full-width punctuation is kept, as EndsUrl and the slash test rely on it.
    if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
        (c >= 0xFF41 && c <= 0xFF5A))
      c -= 0xFEE0;
    else if (c == 0x3000)
      c = ' ';
    AppendUtf8(c, &folded);
  }
  // Folding turns three bytes into one, so the first decode's offsets no longer fit; the builder
  // needs those of |folded|.
  std::vector<Utf8Codepoint> folded_points;
  if (DecodeUtf8(folded, &folded_points) != 0)
    return -1;
  RunBuilder builder(folded, folded_points);
  return builder.Build(runs);
}

// The pointers stay owned by the process-wide patterns and must not be deleted.
std::vector<const TextPattern*> LanguageRunPatternsForTesting() {
  std::vector<const TextPattern*> patterns = {&Patterns().email};
  for (const std::unique_ptr<TextPattern>& pattern : Patterns().protected_patterns)
    patterns.push_back(pattern.get());
  return patterns;
}

// In "km/h" the entry "km" is refused for the slash after it and "km/h" is taken; "kmh" matches
// nothing. |end| may be null and is left alone when no unit is found.
const UnitEntry* MatchUnit(std::string_view text, size_t position, size_t* end) {
  // A position at the very end is allowed and finds nothing; ProtectedSpanEnd passes it when only
  // spaces follow a number.
  if (position > text.size())
    return nullptr;
  const UnitEntry* best = nullptr;
  size_t best_length = 0;
  for (const UnitEntry& unit : kUnits) {
    const size_t length = strlen(unit.text);
    if (!StartsWith(text, position, unit.text))
      continue;
    const size_t after = position + length;
    if (after < text.size()) {
      const char next = text[after];
      if (IsWordChar(static_cast<unsigned char>(next)) || next == '/')
        continue;
    }
    if (length > best_length) {
      best = &unit;
      best_length = length;
    }
  }
  if (best && end)
    *end = position + best_length;
  return best;
}

}  // namespace sonaric
