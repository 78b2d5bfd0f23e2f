/*
 * Classifies one response header line by stripping its line ends and looking for a colon, and
 * reduces a Content-Type value to its bare media type. Both functions work on copies and keep no
 * state between calls.
 */
#include "sdk/sonaric/tts/online/internal/sse_header_line.h"

#include <stdlib.h>

#include "base/strings/string_util.h"

namespace sonaric {

namespace {

void TrimTrailingBlanks(std::string* text) {
  while (!text->empty() && (text->back() == ' ' || text->back() == '\t'))
    text->pop_back();
}

}  // namespace

SseHeaderLine ParseSseHeaderLine(const char* line, size_t length) {
  SseHeaderLine parsed;
  size_t used = length;
  while (used > 0 && (line[used - 1] == '\r' || line[used - 1] == '\n'))
    --used;
  if (used == 0)
    return parsed;
  const std::string text(line, used);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    parsed.kind = SseHeaderLine::kStatus;
    const size_t space = text.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8 and strtol stops at the next one, giving 200.
    // Without digits there it gives 0.
    if (text.compare(0, 5, "HTTP/") == 0 && space != std::string::npos)
      parsed.status = strtol(text.c_str() + space + 1, nullptr, 10);
    return parsed;
  }
  parsed.kind = SseHeaderLine::kField;
  parsed.name = text.substr(0, colon);
  parsed.value = text.substr(colon + 1);
  if (!parsed.value.empty() && parsed.value[0] == ' ')
    parsed.value.erase(0, 1);
  TrimTrailingBlanks(&parsed.value);
  return parsed;
}

std::string SseMediaType(const std::string& content_type) {
  std::string type = base::ToLowerASCII(content_type);
  const size_t semicolon = type.find(';');
  if (semicolon != std::string::npos)
    type.erase(semicolon);
  TrimTrailingBlanks(&type);
  return type;
}

}  // namespace sonaric
