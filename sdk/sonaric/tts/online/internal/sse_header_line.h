// The response header lines of a synthesis transfer, one at a time as the
// transfer library hands them over: a status line, a "name: value" field or
// the empty line that ends one response's headers.
//
//   SseHeaderLine line = ParseSseHeaderLine(data, length);
//   if (line.kind == SseHeaderLine::kField && line.name == "Content-Type")
//     media_type = SseMediaType(line.value);
//
// Threads: any thread; nothing is shared.
#ifndef SDK_SONARIC_TTS_ONLINE_INTERNAL_SSE_HEADER_LINE_H_
#define SDK_SONARIC_TTS_ONLINE_INTERNAL_SSE_HEADER_LINE_H_

#include <stddef.h>

#include <string>

namespace sonaric {

struct SseHeaderLine {
  enum Kind {
    kEnd,     // nothing but the line end: the headers of a response are over
    kStatus,  // a line without a colon: a new response starts
    kField,   // "name: value"
  };
  Kind kind = kEnd;
  // kStatus: the code after "HTTP/<version> ", 0 when the line has none.
  long status = 0;
  // kField: the text before the first colon, and after it without the one
  // space that may follow the colon and without trailing blanks.
  std::string name;
  std::string value;
};

// |line| with or without its CR LF.
SseHeaderLine ParseSseHeaderLine(const char* line, size_t length);

// A Content-Type value's media type: lower case, without parameters and
// trailing blanks ("Text/Event-Stream; charset=utf-8" gives
// "text/event-stream").
std::string SseMediaType(const std::string& content_type);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_ONLINE_INTERNAL_SSE_HEADER_LINE_H_
