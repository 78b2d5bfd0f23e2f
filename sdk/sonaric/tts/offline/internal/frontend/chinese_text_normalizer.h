// ChineseTextNormalizer: rewrites digits and symbols of Chinese text into
// Chinese characters with ordered regular-expression rules (TextPattern).
//
//   ChineseTextNormalizer::NormalizeDocument(clean_text, &document);   // once
//   ChineseTextNormalizer::NormalizeRun(run_text, after_english, &out);  // per run
//
// NormalizeDocument handles what needs its surroundings (codes, durations,
// scores, years, dates, money, phone fragments, game statistics, ordinals);
// NormalizeRun reads every remaining number, unit, percentage, range, phone
// number and special mark of one Chinese language run, and drops its ASCII
// white space. Text a reading cannot handle is left as written.
//
// Errors: -1 for a null output, the decoder's -1 for invalid UTF-8; logged.
// Threads: any thread; the expressions are compiled once per process.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TEXT_NORMALIZER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TEXT_NORMALIZER_H_

#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

class TextPattern;

class ChineseTextNormalizer {
 public:
  static int NormalizeDocument(std::string_view text, std::string* normalized);
  // |after_english|: the previous converted run was English, so a leading
  // number of three or more digits (or a short one with a leading zero) is
  // read digit by digit.
  static int NormalizeRun(std::string_view text, bool after_english, std::string* normalized);
  // The expressions of the document rules and then of the run rules, in
  // their order (tests hold the matcher against another engine on them).
  static std::vector<const TextPattern*> PatternsForTesting();
};

// The reading of a decimal number as the rules use it (3.10 三点一, 220000
// 二十二万, 2200 两千两百); text it cannot read comes back unchanged.
std::string ReadChineseNumber(const std::string& text);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TEXT_NORMALIZER_H_
