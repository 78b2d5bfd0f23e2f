/*
 * Rewrites English text so that numbers, amounts of money, fractions, ranges, ordinals and listed
 * abbreviations become words. Normalize runs a fixed series of pattern replacements and table
 * passes over one working string, each step seeing the result of those before it. Narrow forms
 * such as "$5" or "3/4" must therefore be handled before the plain number step takes their digits.
 * The helpers work on digit strings, which lets them handle more digits than a 64-bit integer
 * holds. A number too long to read clears a shared flag, and Normalize tests it at the end and
 * fails the whole call.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/english_text_normalizer.h"

#include <string.h>

#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/replace_matches.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/text_pattern.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

// Covers 0 to 19, the numbers that are not built from a tens word.
const char* const kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                             "five",    "six",     "seven",     "eight",    "nine",
                             "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                             "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. TwoDigitWords gets here from 20 up, so indexes 0 and 1 are not used.
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};
// By group index from the right: group 1 is thousands.
const char* const kGroupScales[] = {"",           "thousand",    "million",     "billion",
                                    "trillion",   "quadrillion", "quintillion", "sextillion",
                                    "septillion", "octillion",   "nonillion",   "decillion"};
// 12 groups of three: 36 digits is the most that can be read.
constexpr size_t kMaxReadableDigits = 36;
// Twelve digits: the largest scale in CardinalWords is the billion, and 999 of them is the most
// that can stand before it.
constexpr uint64_t kMaxCardinal = 999999999999ull;

// A final piece of a cardinal and what takes its place in the ordinal.
struct OrdinalEnding {
  const char* cardinal;
  const char* ordinal;
};
const OrdinalEnding kOrdinalEndings[] = {
    {"twelve", "twelfth"}, {"three", "third"}, {"eight", "eighth"}, {"five", "fifth"},
    {"nine", "ninth"},     {"one", "first"},   {"two", "second"},   {"ty", "tieth"}};

// Fractions with an idiomatic reading, compared as strings after leading zeros are gone. Nothing
// is reduced: 2/4 is not found here and becomes "two fourths".
struct NamedFraction {
  const char* numerator;
  const char* denominator;
  const char* text;
};
const NamedFraction kNamedFractions[] = {
    {"1", "2", "a half"},       {"1", "3", "a third"},        {"1", "4", "a quarter"},
    {"2", "3", "two thirds"},   {"3", "4", "three quarters"}, {"1", "5", "a fifth"},
    {"2", "5", "two fifths"},   {"3", "5", "three fifths"},   {"4", "5", "four fifths"},
    {"1", "6", "a sixth"},      {"1", "8", "an eighth"},      {"3", "8", "three eighths"},
    {"5", "8", "five eighths"}, {"7", "8", "seven eighths"}};

// A currency sign and the words read for it. The sign is matched as UTF-8 bytes, so it may be
// longer than one byte.
struct Currency {
  const char* symbol;
  const char* unit;
  const char* sub_unit;  // null: none
  bool pound;            // read as a year and always plural
};
// Tried in this order; "kr" last, matched without regard to case.
const Currency kCurrencies[] = {
    {"$", "dollar", "cent", false}, {"£", "pound", "pence", true},
    {"€", "euro", "cent", false},   {"¥", "yen", nullptr, false},
    {"₩", "won", nullptr, false},   {"¢", "cent", nullptr, false},
    {"₹", "rupee", "paisa", false}, {"₽", "ruble", "kopeck", false},
    {"₺", "lira", "kurus", false},  {"₴", "hryvnia", "kopiyka", false},
    {"₦", "naira", "kobo", false},  {"฿", "baht", "satang", false},
    {"₫", "dong", nullptr, false},  {"kr", "krone", "øre", false},
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// False past the end, so callers can ask about the byte after a match without a bounds check of
// their own.
bool IsWordByte(const std::string& text, size_t i) {
  return i < text.size() && IsWordChar(static_cast<unsigned char>(text[i]));
}

// "007" gives "7", and both "000" and an empty string give "0", so the result has at least one
// digit.
std::string StripZeros(const std::string& digits) {
  size_t first = 0;
  while (first < digits.size() && digits[first] == '0')
    ++first;
  return first == digits.size() ? std::string("0") : digits.substr(first);
}

// An empty string gives 0. On failure the output value is left alone.
bool ParseU64(const std::string& digits, uint64_t* value) {
  uint64_t n = 0;
  for (char c : digits) {
    if (!IsDigit(c))
      return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The overflow test is rearranged so that it cannot overflow itself: n * 10 + digit fits
    // exactly when n is at most (UINT64_MAX - digit) / 10.
    if (n > (UINT64_MAX - digit) / 10)
      return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

// Needs n below 100, or the tens index leaves its table. 42 gives "forty-two" and 40 gives
// "forty".
std::string TwoDigitWords(uint64_t n) {
  if (n < 20)
    return kOnes[n];
  std::string words = kTens[n / 10];
  if (n % 10 != 0)
    words += std::string("-") + kOnes[n % 10];
  return words;
}

// Needs n below 1000. No "and" is put in: 305 gives "three hundred five".
std::string ThreeDigitWords(uint64_t n) {
  if (n < 100)
    return TwoDigitWords(n);
  std::string words = std::string(kOnes[n / 100]) + " hundred";
  if (n % 100 != 0)
    words += " " + TwoDigitWords(n % 100);
  return words;
}

// Splits at the largest scale that fits and calls itself for both parts: 12345 gives "twelve
// thousand three hundred forty-five". DigitsToCardinal keeps n within kMaxCardinal.
std::string CardinalWords(uint64_t n) {
  if (n < 1000)
    return ThreeDigitWords(n);
  static const struct {
    uint64_t value;
    const char* name;
  } kScales[] = {{1000000000ull, "billion"}, {1000000ull, "million"}, {1000ull, "thousand"}};
  for (const auto& scale : kScales) {
    if (n < scale.value)
      continue;
    std::string words = CardinalWords(n / scale.value) + " " + scale.name;
    if (n % scale.value != 0)
      words += " " + CardinalWords(n % scale.value);
    return words;
  }
  // Not reached: n is at least 1000 here and the last scale is 1000.
  return std::string();
}

// Reads up to 36 digits with commas between the groups: "1234567" gives "one million, two hundred
// thirty-four thousand, five hundred sixty-seven". A longer number comes back unchanged with the
// flag cleared; the flag is not set to true here, so an earlier failure is kept.
std::string GroupedNumberWords(const std::string& digits, bool* in_range) {
  const std::string stripped = StripZeros(digits);
  if (stripped == "0")
    return "zero";
  if (stripped.size() > kMaxReadableDigits) {
    *in_range = false;
    return digits;
  }
  // Groups of three from the right; group 0 is the last.
  std::vector<uint64_t> groups;
  for (size_t end = stripped.size(); end > 0;) {
    const size_t begin = end >= 3 ? end - 3 : 0;
    uint64_t value = 0;
    // The result can be ignored, since a group has at most three digits.
    ParseU64(stripped.substr(begin, end - begin), &value);
    groups.push_back(value);
    end = begin;
  }
  std::string words;
  // Counts down with the decrement inside the test, because an unsigned index can't go below zero.
  for (size_t index = groups.size(); index-- > 0;) {
    const uint64_t value = groups[index];
    if (value == 0)
      continue;
    // A last group below 100 follows without a comma: "1000005" gives "one million five", but
    // "1000500" gives "one million, five hundred".
    if (!words.empty())
      words += (index == 0 && value < 100) ? " " : ", ";
    words += ThreeDigitWords(value);
    if (index > 0)
      words += std::string(" ") + kGroupScales[index];
  }
  return words;
}

// The way years are read: "1984" gives "nineteen eighty-four" and "1905" gives "nineteen oh five".
std::string DigitPairWords(const std::string& digits) {
  std::string words;
  size_t i = 0;
  // With an odd number of digits the first stands alone, so the rest divides into pairs.
  if (digits.size() % 2 == 1) {
    words = kOnes[digits[0] - '0'];
    i = 1;
  }
  for (; i + 1 < digits.size(); i += 2) {
    if (!words.empty())
      words += " ";
    const uint64_t pair = static_cast<uint64_t>((digits[i] - '0') * 10 + (digits[i + 1] - '0'));
    if (pair == 0)
      words += "oh oh";
    else if (pair < 10)
      words += std::string("oh ") + kOnes[pair];
    else
      words += TwoDigitWords(pair);
  }
  return words;
}

// The digits of a decimal fraction one by one (05 "zero five").
std::string DigitByDigit(const std::string& digits) {
  std::string words;
  for (char c : digits) {
    if (!words.empty())
      words += " ";
    // Indexes the table without a check, so the string must hold ASCII digits only. The decimal
    // pattern provides that.
    words += kOnes[c - '0'];
  }
  return words;
}

// Leading zeros are ignored: 03/04 is "three quarters". Other fractions pair a cardinal with an
// ordinal, so 1/7 gives "one seventh" and 3/7 gives "three sevenths".
std::string FractionWords(const std::string& numerator, const std::string& denominator) {
  const std::string top = StripZeros(numerator);
  const std::string bottom = StripZeros(denominator);
  for (const NamedFraction& fraction : kNamedFractions) {
    if (top == fraction.numerator && bottom == fraction.denominator)
      return fraction.text;
  }
  return DigitsToCardinal(top) + " " + OrdinalWords(bottom) + (top == "1" ? "" : "s");
}

// |fraction| holds one or two digits after the point: one digit is tenths
// ($1.5 is fifty cents).
std::string CurrencyWords(const std::string& integer,
                          std::string fraction,
                          const Currency& currency,
                          bool* in_range) {
  std::string words;
  // A zero whole part is left out, so $0.50 is "fifty cents" and not "zero dollars, fifty cents".
  if (!integer.empty() && StripZeros(integer) != "0") {
    // The pound goes through NumberWords, where £1984 gives "nineteen eighty-four pounds"; $1984
    // gives "one thousand nine hundred eighty-four dollars".
    words = (currency.pound ? NumberWords(integer, in_range) : DigitsToCardinal(integer)) + " " +
            currency.unit;
    if (currency.pound || StripZeros(integer) != "1")
      words += "s";
  }
  if (fraction.size() == 1)
    fraction += "0";
  // A currency without a smaller unit has its fraction dropped. For the others $1.05 gives "one
  // dollar, five cents".
  if (!fraction.empty() && StripZeros(fraction) != "0" && currency.sub_unit) {
    if (!words.empty())
      words += ", ";
    words += DigitsToCardinal(fraction) + " " + currency.sub_unit +
             (StripZeros(fraction) == "1" ? "" : "s");
  }
  // Nothing was worth reading, as in $0.00, which gives "zero dollars".
  if (words.empty())
    words = std::string("zero ") + currency.unit + "s";
  return words;
}

// The position must not lie past the end: the subtraction is unsigned and would wrap.
bool StartsWithAt(const std::string& text, size_t position, const char* prefix) {
  const size_t length = strlen(prefix);
  return text.size() - position >= length && text.compare(position, length, prefix) == 0;
}

// Walks the text once and replaces a sign followed by an amount; everything else is copied byte by
// byte. An amount standing before its sign, as in "5 kr", is left for the later number step.
std::string ReadCurrencies(const std::string& text, bool* in_range) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Currency* currency = nullptr;
    size_t symbol_length = 0;
    for (const Currency& candidate : kCurrencies) {
      if (strcmp(candidate.symbol, "kr") == 0) {
        // Letters need more care than signs: "kr" counts only where a word may start, so the end
        // of a word such as "okr" is not taken for a currency.
        if (text.size() - i >= 2 && ToLowerAscii(text.substr(i, 2)) == "kr" &&
            (i == 0 || !IsWordByte(text, i - 1))) {
          currency = &candidate;
          symbol_length = 2;
        }
      } else if (StartsWithAt(text, i, candidate.symbol)) {
        currency = &candidate;
        symbol_length = strlen(candidate.symbol);
      }
      if (currency)
        break;
    }
    if (!currency) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + symbol_length;
    // Allows space between sign and amount, as in "$ 5".
    while (j < text.size() && IsAsciiWhitespace(static_cast<unsigned char>(text[j])))
      ++j;
    const size_t digits_begin = j;
    while (j < text.size() && IsDigit(text[j]))
      ++j;
    const std::string integer = text.substr(digits_begin, j - digits_begin);
    // The point needs a digit after it, so the full stop in "It costs $5." stays in the text.
    // "$.50" is accepted although it has no whole part.
    const bool has_fraction = j + 1 < text.size() && text[j] == '.' && IsDigit(text[j + 1]);
    // "kr" is a word of its own only where no word goes on after the
    // amount; the other signs (two bytes long too, as "£" and "¥") always are.
    const bool kr_before_word = strcmp(currency->symbol, "kr") == 0 && IsWordByte(text, j);
    if ((integer.empty() && !has_fraction) || kr_before_word) {
      // Keeps the sign as it was written and goes on right after it, so the skipped spaces and
      // digits are copied by the following rounds.
      out.append(text, i, symbol_length);
      i += symbol_length;
      continue;
    }
    std::string fraction;
    if (has_fraction) {
      ++j;
      const size_t fraction_begin = j;
      while (j < text.size() && j - fraction_begin < 2 && IsDigit(text[j]))
        ++j;
      fraction = text.substr(fraction_begin, j - fraction_begin);
    }
    out += CurrencyWords(integer, fraction, *currency, in_range);
    i = j;
  }
  return out;
}

// The length of the kind-1 pattern |key| matched at |position|, with the
// optional "." after it, or 0.
size_t MatchAbbreviation(const std::string& text, size_t position, const std::string& key) {
  // In a key a "." may be missing from the text and a space stands for any run of whitespace, even
  // none; other characters match without regard to case. The key "e.g." thus matches "e.g." and
  // "eg" alike.
  size_t i = position;
  for (char k : key) {
    if (k == '.') {
      if (i < text.size() && text[i] == '.')
        ++i;
    } else if (k == ' ') {
      while (i < text.size() && IsAsciiWhitespace(static_cast<unsigned char>(text[i])))
        ++i;
    } else {
      if (i >= text.size() || ToLowerAscii(static_cast<unsigned char>(text[i])) !=
                                  ToLowerAscii(static_cast<unsigned char>(k)))
        return 0;
      ++i;
    }
  }
  if (i < text.size() && text[i] == '.')
    ++i;
  // The match must be followed by the end, whitespace or one of these marks. With the key "dr",
  // "Dr. Who" matches with its dot, but "Drs" does not match.
  if (i < text.size()) {
    const char next = text[i];
    if (!IsAsciiWhitespace(static_cast<unsigned char>(next)) && next != '!' && next != ',' &&
        next != ':' && next != ';' && next != '?')
      return 0;
  }
  return i - position;
}

// A replacement such as "N A S A": single capitals between single spaces.
bool IsSpelledCapitals(const std::string& replacement) {
  // Letters with single spaces between them have an odd length: four letters and three spaces make
  // 7. An even length, zero included, is refused at once.
  if (replacement.size() % 2 == 0)
    return false;
  for (size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (i % 2 == 0 ? !(c >= 'A' && c <= 'Z') : c != ' ')
      return false;
  }
  return true;
}

// One left-to-right pass over the entries of |kind|: at each position where
// a word may start, the longest match (the first of equals) is replaced.
std::string ApplyEntries(const std::string& text,
                         const EnglishG2pResources* resources,
                         uint8_t kind) {
  // Without resources the table passes do nothing, and the pattern steps still work.
  if (!resources)
    return text;
  std::vector<const EnglishTextNormalizationEntry*> entries;
  for (const EnglishTextNormalizationEntry& entry : resources->text_normalization) {
    if (entry.kind == kind && !entry.key.empty())
      entries.push_back(&entry);
  }
  if (entries.empty())
    return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const EnglishTextNormalizationEntry* best = nullptr;
    size_t best_length = 0;
    // Looks at the source text, not at the output, so an earlier replacement does not affect where
    // a word may start.
    if (i == 0 || !IsWordByte(text, i - 1)) {
      for (const EnglishTextNormalizationEntry* entry : entries) {
        size_t length = 0;
        if (kind == kEnglishAbbreviation) {
          length = MatchAbbreviation(text, i, entry->key);
        } else if (StartsWithAt(text, i, entry->key.c_str())) {
          const size_t end = i + entry->key.size();
          // The key must end where the word ends; a plural kind may also have one "s" before that
          // end, so the key "NASA" matches "NASAs" with length 5.
          if (!IsWordByte(text, end))
            length = entry->key.size();
          else if (kind == kEnglishWordWithPlural && text[end] == 's' && !IsWordByte(text, end + 1))
            length = entry->key.size() + 1;
        }
        // Strictly longer, so the first of equal matches stays and a length of 0 is not taken as a
        // match.
        if (length > best_length) {
          best = entry;
          best_length = length;
        }
      }
    }
    if (!best) {
      out.push_back(text[i++]);
      continue;
    }
    if (kind == kEnglishWordWithPlural && IsSpelledCapitals(best->replacement))
      out += best->key;  // the converter spells it letter by letter
    else
      out += best->replacement;
    // Moves past the whole match; replaced text is not searched again in this pass.
    i += best_length;
  }
  return out;
}

// The patterns of Normalize. Many capture the character before the number as group 1, which the
// replacement must put back. The character after it is only looked at, not consumed: in "5 6" the
// space must still be there to serve as the leading character of the second number.
struct Rules {
  Rules()
      : url("(?:https?://|www\\.)[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]+", true),
        thousands("([0-9][0-9,]+[0-9])"),
        number_sign("(^|[^A-Za-z0-9_])No\\.\\s*([0-9]+)(?=$|[^A-Za-z0-9_])", true),
        fraction("(^|[^0-9])([0-9]+)/([0-9]+)(?=$|[^0-9])"),
        range("(^|[^A-Za-z0-9_])([0-9]+)[ \\t]*(?:-|–)[ \\t]*([0-9]+)(?=$|[^A-Za-z0-9_])"),
        ordinal("\\b([0-9]+)(st|nd|rd|th)\\b", true),
        percent("([0-9])[ \\t]*%"),
        decimal("(^|[^0-9])(-?)([0-9]+)\\.([0-9]+)(?=$|[^0-9])"),
        negative("(^|[^A-Za-z0-9_])-([0-9]+)(?=$|[^0-9])"),
        number("(^|[^A-Za-z0-9_])([0-9]+)(?=$|[^A-Za-z0-9_])"),
        boss("(^|[^A-Za-z0-9_])BOSS(?=$|[^A-Za-z0-9_])"),
        error("(^|[^A-Za-z0-9_])ERROR(?=$|[^A-Za-z0-9_])"),
        email("([A-Za-z0-9._%+\\-]+)@([A-Za-z0-9.\\-]+\\.[A-Za-z]{2,})"),
        digits("[0-9]+") {}
  // In the order the steps apply them.
  std::vector<const TextPattern*> All() const {
    // A pattern added to Rules must be added here as well, or PatternsForTesting does not return
    // it.
    return {&url,     &thousands, &number_sign, &fraction, &range, &ordinal, &percent,
            &decimal, &negative,  &number,      &boss,     &error, &email,   &digits};
  }
  TextPattern url, thousands, number_sign, fraction, range, ordinal, percent, decimal, negative,
      number, boss, error, email, digits;
};

const Rules& GetRules() {
  // Built once on first use; C++ makes this initialization thread-safe. The object is not deleted,
  // so references to it hold until the process ends.
  static const Rules* rules = new Rules();
  return *rules;
}

}  // namespace

// Above 999999999999 the input comes back unchanged, zeros included, and no flag is cleared.
// OrdinalWords recognizes that case by comparing; elsewhere the digits stay in the text and the
// last step of Normalize reads them.
std::string DigitsToCardinal(const std::string& digits) {
  uint64_t value = 0;
  if (!ParseU64(StripZeros(digits), &value) || value > kMaxCardinal)
    return digits;
  return CardinalWords(value);
}

std::string OrdinalWords(const std::string& digits) {
  std::string words = DigitsToCardinal(digits);
  // No words were produced, so the ending is attached to the digits.
  if (words == digits)
    return digits + "th";
  // Only the end of the words changes: 21 goes from "twenty-one" to "twenty-first" and 20 from
  // "twenty" to "twentieth". Where no ending fits, "th" is added, as in "one hundredth".
  for (const OrdinalEnding& ending : kOrdinalEndings) {
    const size_t length = strlen(ending.cardinal);
    if (words.size() >= length &&
        words.compare(words.size() - length, length, ending.cardinal) == 0)
      return words.substr(0, words.size() - length) + ending.ordinal;
  }
  return words + "th";
}

// Numbers from 1001 to 2999 are read like years, whatever they count; others go to
// GroupedNumberWords. 1000 is therefore "one thousand".
std::string NumberWords(const std::string& digits, bool* in_range) {
  const std::string stripped = StripZeros(digits);
  uint64_t value = 0;
  if (stripped.size() > 4 || !ParseU64(stripped, &value) || value < 1001 || value > 2999)
    return GroupedNumberWords(digits, in_range);
  if (value == 2000)
    return "two thousand";
  // 2005 gives "two thousand five", while 2010 falls through to the pairs and gives "twenty ten".
  if (value < 2010 && value > 2000)
    return std::string("two thousand ") + kOnes[value - 2000];
  if (value % 100 != 0)
    return DigitPairWords(stripped);
  // Only whole hundreds are left: 1900 gives "nineteen hundred" and 2100 gives "twenty-one
  // hundred".
  return TwoDigitWords(value / 100) + " hundred";
}

// The pointers refer to the shared rules and stay good for the life of the process.
std::vector<const TextPattern*> EnglishTextNormalizer::PatternsForTesting() {
  return GetRules().All();
}

// Returns 0 or -1, and on any failure a non-null output is left empty. Null resources are allowed
// and skip the table passes; resources that are present must be loaded. The text must not be a
// view of the output string, which is cleared before the text is read.
int EnglishTextNormalizer::Normalize(std::string_view text,
                                     const EnglishG2pResources* resources,
                                     std::string* normalized) {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineLogError, "normalized English text must not be null");
    return -1;
  }
  normalized->clear();
  if (resources && !resources->loaded) {
    OFFLINE_TTS_LOG(kOfflineLogError, "English normalization resources are not initialized");
    return -1;
  }
  std::vector<Utf8Codepoint> points;
  // Decoded only to refuse invalid UTF-8; the steps below work on the bytes.
  if (DecodeUtf8(text, &points) != 0)
    return -1;

  const Rules& rules = GetRules();
  bool in_range = true;
  std::string s(text);
  // Goes first, so that digits, slashes and dots inside an address are not read as numbers by
  // later steps.
  s = ReplaceMatches(s, rules.url, [](const RegexMatch& m) {
    // The clause or sentence mark after an address is the text's, not the
    // address's.
    const std::string address = m.Group(0);
    // The pattern also swallows marks that follow the address. The loop steps back over them:
    // after an address ending in "!?" the result is a space and "!?".
    size_t end = address.size();
    while (end > 0 && std::string_view(",;:.!?").find(address[end - 1]) != std::string_view::npos)
      --end;
    return " " + address.substr(end);
  });
  // The later steps expect unbroken digits: "$1,234" must be "$1234" before the currencies are
  // read. A comma after the last digit is not part of the match and stays.
  s = ReplaceMatches(s, rules.thousands, [](const RegexMatch& m) {
    std::string digits;
    for (char c : m.Group(1)) {
      if (c != ',')
        digits.push_back(c);
    }
    return digits;
  });
  // "No. 5" becomes "number 5"; the digit is left for the number step.
  s = ReplaceMatches(s, rules.number_sign,
                     [](const RegexMatch& m) { return m.Group(1) + "number " + m.Group(2); });
  // Must precede the decimal step, which would otherwise turn "$1.50" into "$1 point five zero".
  s = ReadCurrencies(s, &in_range);
  s = ReplaceMatches(s, rules.fraction, [](const RegexMatch& m) {
    return m.Group(1) + FractionWords(m.Group(2), m.Group(3));
  });
  // Must precede the number step, which would read the two ends apart and leave the dash. Both
  // ends are plain cardinals, not years: 10-20 gives "ten to twenty".
  s = ReplaceMatches(s, rules.range, [](const RegexMatch& m) {
    return m.Group(1) + DigitsToCardinal(m.Group(2)) + " to " + DigitsToCardinal(m.Group(3));
  });
  // The number step skips digits followed by a letter, so "3rd" has to become "third" here.
  s = ReplaceMatches(s, rules.ordinal,
                     [](const RegexMatch& m) { return OrdinalWords(m.Group(1)); });
  // Captures just the last digit before the sign, which is enough to keep the number whole for
  // later: "2.5%" becomes "2.5 percent" and is then read as a decimal.
  s = ReplaceMatches(s, rules.percent, [](const RegexMatch& m) { return m.Group(1) + " percent"; });
  // The fraction of a decimal is read digit by digit (1.05 one point zero
  // five); the whole part is read as a number below.
  s = ReplaceMatches(s, rules.decimal, [](const RegexMatch& m) {
    // Takes the minus sign along: "-2.5" becomes "minus 2 point five", and the 2 is read by the
    // number step.
    return m.Group(1) + (m.Group(2) == "-" ? "minus " : "") + m.Group(3) + " point " +
           DigitByDigit(m.Group(4));
  });
  // A hyphen after a letter or digit is no minus, so "x-5" keeps it.
  s = ReplaceMatches(s, rules.negative,
                     [](const RegexMatch& m) { return m.Group(1) + "minus " + m.Group(2); });
  // Reads whole numbers that stand alone, including those the steps above left as digits.
  s = ReplaceMatches(s, rules.number, [&in_range](const RegexMatch& m) {
    return m.Group(1) + NumberWords(m.Group(2), &in_range);
  });
  // Matches the whole word only; "BOSSES" stays as it is.
  s = ReplaceMatches(s, rules.boss, [](const RegexMatch& m) { return m.Group(1) + "boss"; });
  s = ReplaceMatches(s, rules.error, [](const RegexMatch& m) { return m.Group(1) + "error"; });
  s = ApplyEntries(s, resources, kEnglishWordWithPlural);
  s = ApplyEntries(s, resources, kEnglishAbbreviation);
  // Only dots in the domain are spoken, so a domain "x.org" gives "x dot org"; dots before the at
  // sign stay.
  s = ReplaceMatches(s, rules.email, [](const RegexMatch& m) {
    std::string domain;
    for (char c : m.Group(2))
      domain += c == '.' ? std::string(" dot ") : std::string(1, c);
    return m.Group(1) + " at " + domain;
  });
  s = ApplyEntries(s, resources, kEnglishExactWord);
  // Catches digits the number step passed over, such as those joined to letters, and numbers that
  // DigitsToCardinal returned unread.
  s = ReplaceMatches(s, rules.digits, [&in_range](const RegexMatch& m) {
    return NumberWords(m.Group(0), &in_range);
  });

  // Some number had more than 36 digits after its leading zeros. The flag is tested once here, so
  // one such number fails the whole text and no partial result is handed out.
  if (!in_range) {
    OFFLINE_TTS_LOG(kOfflineLogError, "English number exceeds g2p-en normalization range");
    return -1;
  }
  *normalized = std::move(s);
  return 0;
}

}  // namespace sonaric
