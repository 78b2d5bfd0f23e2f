// EnglishTextNormalizer: rewrites the numbers, amounts, fractions, ranges,
// ordinals, percentages, decimals, signs, web and e-mail addresses and the
// pack's abbreviations of an English run into words.
//
//   std::string words;
//   if (EnglishTextNormalizer::Normalize(run, &resources, &words) != 0) ...
//
// Numbers are read as years where that is how they are said (1999 nineteen
// ninety-nine), otherwise in groups of three (5234 five thousand, two
// hundred thirty-four); a number of 37 digits or more cannot be read and
// fails the run. Amounts read the unit and sub-unit of their currency
// ($1.50 one dollar, fifty cents; £2 two pounds).
//
// Errors: -1 after logging (null output, resources given but not loaded, a
// number out of range), or the decoder's -1; the output is then empty.
// Threads: any thread; the expressions are compiled once per process.
//
// Departures from the documented behaviour:
// - Marks after a web address. Described: the address is replaced by one
//   space with everything its pattern takes, which includes the ",", ";",
//   ":", ".", "!" and "?" that follow it. Here those marks at the end of the
//   address stay after the space. Why: the clause that ended there had no
//   separator, the frontend refused it and the rest of the request went
//   unspoken.
// - One fraction digit of an amount. Described: the one or two digits after
//   the point are read as they stand, so "$1.5" gives "five cents". Here one
//   digit is tenths ("fifty cents"). Why: the described reading is an amount
//   ten times too small.
// - Decimal digits. Described: the digits after a decimal point stay digits
//   and a later rule reads them as one number, so "1.05" gives "one point
//   five". Here they are read one by one ("one point zero five"). Why: the
//   described reading says another number.
// - Entries that match nothing. Described: a pack entry (kind 1) whose key
//   is only "." and " " matches with length 0 at every position. Here such a
//   match counts as none. Why: a zero-length match emits its replacement and
//   never moves the scan on, so the run never ends.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TEXT_NORMALIZER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TEXT_NORMALIZER_H_

#include <string>
#include <string_view>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p_resources.h"

namespace sonaric {

class TextPattern;

class EnglishTextNormalizer {
 public:
  // |resources| may be null: no pack entries are applied then.
  static int Normalize(std::string_view text,
                       const EnglishG2pResources* resources,
                       std::string* normalized);
  // The expressions of the rules in the order they apply (tests hold the
  // matcher against another engine on them).
  static std::vector<const TextPattern*> PatternsForTesting();
};

// The readings the rules use, on ASCII digit strings (leading zeros do not
// count; an empty string reads as 0).
// A cardinal up to 999999999999 (1999 one thousand nine hundred
// ninety-nine); larger numbers come back as digits.
std::string DigitsToCardinal(const std::string& digits);
// 21 twenty-first; digits the cardinal cannot read get "th".
std::string OrdinalWords(const std::string& digits);
// Years read in pairs (1905 nineteen oh five), other numbers in groups of
// three. |in_range| is cleared for 37 digits or more (digits come back).
std::string NumberWords(const std::string& digits, bool* in_range);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TEXT_NORMALIZER_H_
