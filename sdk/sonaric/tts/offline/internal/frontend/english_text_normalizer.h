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
// Departure from the described rules, mending a fault: a web address was
// described as replaced by one space with everything its pattern takes,
// which includes the ",", ";", ":", ".", "!" and "?" that follow it. The
// clause that ended there then had no separator, the frontend refused it and
// the rest of the request went unspoken. Here those marks at the end of the
// address stay after the space.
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
