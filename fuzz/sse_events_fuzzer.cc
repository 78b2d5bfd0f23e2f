// The server-sent-event parser of online synthesis: fed in blocks cut where
// the input says, with small bounds, every event's name and data lines are
// pieces of the input, and the line and event buffers never pass their
// bounds.
#include <string>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/tts/online/internal/sse_event_parser.h"

MIRAVA_FUZZ_TARGET(sse_events) {
  mirava_fuzz::InputReader reader(data, size);
  const size_t max_line = 1 + reader.Byte() % 64;
  const size_t max_event = 1 + reader.Byte() % 128;
  const std::string stream = reader.Rest();
  sonaric::SseEventParser parser(max_line, max_event);
  bool failed = false;
  auto check = [&](const sonaric::SseEvent& event) {
    FUZZ_CHECK(event.name == "message" || stream.find(event.name) != std::string::npos);
    FUZZ_CHECK(event.data.size() <= max_event);
    size_t begin = 0;
    while (true) {
      const size_t end = event.data.find('\n', begin);
      const std::string line = event.data.substr(begin, end - begin);
      FUZZ_CHECK(line.size() <= max_line);
      FUZZ_CHECK(stream.find(line) != std::string::npos);
      if (end == std::string::npos)
        break;
      begin = end + 1;
    }
  };
  // Blocks of 1 to 16 bytes, sized by the stream's own bytes.
  size_t position = 0;
  while (position < stream.size()) {
    const size_t block = 1 + static_cast<unsigned char>(stream[position]) % 16;
    const size_t length = block < stream.size() - position ? block : stream.size() - position;
    const bool ok = parser.Parse(stream.data() + position, length, check);
    FUZZ_CHECK(ok != parser.failed());
    FUZZ_CHECK(!failed || !ok);
    failed = !ok;
    FUZZ_CHECK(parser.line_size() <= max_line);
    FUZZ_CHECK(parser.event_data_size() <= max_event);
    position += length;
  }
  // The last line, unterminated, is only read at the end: it may still
  // pass the event bound there. A parser that failed stays failed.
  const bool finished = parser.Finish(check);
  FUZZ_CHECK(!failed || !finished);
  FUZZ_CHECK(finished != parser.failed());
  return 0;
}
