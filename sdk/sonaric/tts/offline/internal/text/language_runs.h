// The split of a text into Chinese and English language runs, and the table
// of measurement units with their Chinese readings.
//
//   std::vector<LanguageRun> runs;
//   if (BuildLanguageRuns(text, &runs) != 0) return -1;
//
// Runs hold the text after full-width digits and letters were folded to
// ASCII and U+3000 to a space; e-mail addresses, web addresses, dates,
// times, numbers and their units each stay within one run.
//
// Threads: any thread. The patterns are compiled once per process, on first
// use, and only read afterwards.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_LANGUAGE_RUNS_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_LANGUAGE_RUNS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

class TextPattern;

enum TextLanguage : int32_t {
  kLanguageChinese = 0,
  kLanguageEnglish = 1,
};

struct LanguageRun {
  std::string text;
  int32_t language = kLanguageChinese;
};

struct UnitEntry {
  const char* text;     // as written after a number ("km/h")
  const char* reading;  // its Chinese reading (千米每小时)
};

// 0, or the decoder's -1 for invalid UTF-8. Null |runs|: -1.
int BuildLanguageRuns(std::string_view text, std::vector<LanguageRun>* runs);

// The longest unit written at |position| that is not followed by a word
// character or "/"; null when none. |end| receives the byte after it.
const UnitEntry* MatchUnit(std::string_view text, size_t position, size_t* end);

// The e-mail pattern, then the protected patterns in their order (tests hold
// the matcher against another engine on them).
std::vector<const TextPattern*> LanguageRunPatternsForTesting();

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_LANGUAGE_RUNS_H_
