// The response header lines of online synthesis: any bytes give the end of
// a header block, a status line or a field whose name and value are pieces
// of the line, and a Content-Type value's media type is a lower-case piece
// of it.
#include <string>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/tts/online/internal/sse_header_line.h"

MIRAVA_FUZZ_TARGET(sse_header_line) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const sonaric::SseHeaderLine parsed = sonaric::ParseSseHeaderLine(line.data(), line.size());
  switch (parsed.kind) {
    case sonaric::SseHeaderLine::kEnd:
      FUZZ_CHECK(line.find_first_not_of("\r\n") == std::string::npos);
      break;
    case sonaric::SseHeaderLine::kStatus:
      FUZZ_CHECK(line.find(':') == std::string::npos);
      FUZZ_CHECK(parsed.status == 0 || line.compare(0, 5, "HTTP/") == 0);
      break;
    case sonaric::SseHeaderLine::kField: {
      FUZZ_CHECK(parsed.name.find(':') == std::string::npos);
      FUZZ_CHECK(line.compare(0, parsed.name.size(), parsed.name) == 0);
      FUZZ_CHECK(line.find(parsed.value, parsed.name.size() + 1) != std::string::npos);
      const std::string type = sonaric::SseMediaType(parsed.value);
      FUZZ_CHECK(type.find(';') == std::string::npos);
      FUZZ_CHECK(type.size() <= parsed.value.size());
      for (char c : type)
        FUZZ_CHECK(c < 'A' || c > 'Z');
      break;
    }
  }
  return 0;
}
