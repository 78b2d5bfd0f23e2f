// The length limit that keeps the frontend's regular expressions safe.
//
//   if (CheckUnbrokenAsciiRuns(text) != 0) return -1;  // logged
//
// The standard library's regular-expression engine recurses once per
// character that a repetition such as [0-9]+ or \s* takes, so a run of many
// thousand digits, letters or spaces would overflow the thread's stack. Every
// such repetition stays within ASCII and either all white space or no white
// space, so a text whose unbroken ASCII runs of each kind are at most
// kMaxUnbrokenAsciiRun bytes long is safe. No real word, number or address
// comes near it.
//
// Threads: any thread.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_LIMITS_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_LIMITS_H_

#include <stddef.h>

#include <string_view>

namespace sonaric {

// A tenth of what an 8 MiB stack holds in the sanitizer build.
constexpr size_t kMaxUnbrokenAsciiRun = 512;

// 0, or -1 after logging "text has a run of N characters without a break"
// when a run of ASCII white space, or of other ASCII bytes, is longer than
// kMaxUnbrokenAsciiRun.
int CheckUnbrokenAsciiRuns(std::string_view text);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_LIMITS_H_
