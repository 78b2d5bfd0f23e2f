// The length limit that bounds the frontend's pattern matching.
//
//   if (CheckUnbrokenAsciiRuns(text) != 0) return -1;  // logged
//
// The patterns of the language runs and the normalisers (text_pattern.h)
// backtrack: a repetition such as [0-9]+ that takes a run and gives it back
// byte by byte, tried from every start inside the run, costs time quadratic
// in the run's length. Every such repetition stays within ASCII and either
// all white space or no white space, so a text whose unbroken ASCII runs of
// each kind are at most kMaxUnbrokenAsciiRun bytes long bounds that work. No
// real word, number or address comes near it. The stack does not depend on
// the limit: the matcher keeps its backtracking points on the heap.
//
// Threads: any thread.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_LIMITS_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_LIMITS_H_

#include <stddef.h>

#include <string_view>

namespace sonaric {

// Measured in an optimised build: one search of every pattern over a run of
// 512 digits takes about 60 ms together, 11 ms the slowest pattern; twice
// the length takes four times as long.
constexpr size_t kMaxUnbrokenAsciiRun = 512;

// 0, or -1 after logging "text has a run of N characters without a break"
// when a run of ASCII white space, or of other ASCII bytes, is longer than
// kMaxUnbrokenAsciiRun.
int CheckUnbrokenAsciiRuns(std::string_view text);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_LIMITS_H_
