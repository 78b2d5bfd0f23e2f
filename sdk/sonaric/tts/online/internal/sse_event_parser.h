// SseEventParser: the server-sent-event line and event assembly of one
// response body, fed in blocks as they arrive.
//
//   SseEventParser parser;
//   if (!parser.Parse(block, size, on_event)) { /* a bound was exceeded */ }
//   ...
//   parser.Finish(on_event);  // the stream ended normally
//
// Lines end at CR, LF or CR LF (also when a block boundary falls between the
// CR and its LF). "event" sets the name of the pending event, "data" lines
// are joined with LF, an empty line dispatches the event when it has data,
// ":" starts a comment, other fields are ignored.
//
// Bounds: a line may hold at most |max_line_bytes| bytes and an event's data
// at most |max_event_bytes|, so a server that never ends a line or an event
// cannot grow memory without limit. Exceeding either fails the parser: it
// keeps no partial data and refuses all further input until Reset.
//
// Threads: one thread at a time. The callback runs inside Parse and Finish.
#ifndef SDK_SONARIC_TTS_ONLINE_INTERNAL_SSE_EVENT_PARSER_H_
#define SDK_SONARIC_TTS_ONLINE_INTERNAL_SSE_EVENT_PARSER_H_

#include <stddef.h>

#include <functional>
#include <string>

namespace sonaric {

// One server-sent event.
struct SseEvent {
  // "message" when the stream named none.
  std::string name;
  std::string data;
};

class SseEventParser {
 public:
  // Large enough for the base64 audio of a whole Ogg page set in one line.
  static constexpr size_t kMaxLineBytes = 1048576;
  static constexpr size_t kMaxEventBytes = 1048576;

  using EventCallback = std::function<void(const SseEvent&)>;

  SseEventParser() : SseEventParser(kMaxLineBytes, kMaxEventBytes) {}
  SseEventParser(size_t max_line_bytes, size_t max_event_bytes);

  // Parses |length| bytes; false when a bound is or was exceeded.
  bool Parse(const char* bytes, size_t length, const EventCallback& on_event);
  // The stream ended normally: an unfinished last line is processed as a
  // line and a pending event with data is dispatched. False when failed.
  bool Finish(const EventCallback& on_event);
  // Back to a fresh parser (bounds kept).
  void Reset();

  bool failed() const { return failed_; }
  size_t line_size() const { return line_.size(); }
  size_t event_data_size() const { return event_data_.size(); }
  size_t max_line_bytes() const { return max_line_bytes_; }
  size_t max_event_bytes() const { return max_event_bytes_; }

 private:
  bool ProcessLine(const EventCallback& on_event);
  void Dispatch(const EventCallback& on_event);
  void Fail();

  const size_t max_line_bytes_;
  const size_t max_event_bytes_;
  std::string line_;
  std::string event_name_;
  std::string event_data_;
  bool has_data_ = false;
  // The last byte was a CR: an LF right after it belongs to that line end.
  bool after_cr_ = false;
  bool failed_ = false;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_ONLINE_INTERNAL_SSE_EVENT_PARSER_H_
