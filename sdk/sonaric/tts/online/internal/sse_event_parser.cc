/*
 * Assembles events from byte blocks that may break anywhere. Parse collects bytes in line_ until a
 * line end, ProcessLine files the finished line into the pending name or data, and Dispatch hands
 * the event to the callback. Finish pushes out what is still held when the stream ends. A crossed
 * bound goes through Fail, after which Parse and Finish return false until Reset.
 */
#include "sdk/sonaric/tts/online/internal/sse_event_parser.h"

#include <string.h>

namespace sonaric {

SseEventParser::SseEventParser(size_t max_line_bytes, size_t max_event_bytes)
    : max_line_bytes_(max_line_bytes), max_event_bytes_(max_event_bytes) {}

bool SseEventParser::Parse(const char* bytes, size_t length, const EventCallback& on_event) {
  if (failed_)
    return false;
  size_t i = 0;
  while (i < length) {
    const char c = bytes[i];
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      ++i;
      continue;
    }
    after_cr_ = c == '\r';
    if (c == '\r' || c == '\n') {
      if (!ProcessLine(on_event))
        return false;
      ++i;
      continue;
    }
    // The run of line bytes up to the next line end is taken whole.
    size_t end = i + 1;
    while (end < length && bytes[end] != '\r' && bytes[end] != '\n')
      ++end;
    // Subtracting keeps the check free of overflow, as line_ stays within its bound. With a bound
    // of 8 and 6 bytes held, a run of 3 fails because 3 > 2.
    if (end - i > max_line_bytes_ - line_.size()) {
      Fail();
      return false;
    }
    line_.append(bytes + i, end - i);
    i = end;
  }
  return true;
}

bool SseEventParser::Finish(const EventCallback& on_event) {
  if (failed_)
    return false;
  if (!line_.empty() && !ProcessLine(on_event))
    return false;
  if (has_data_)
    Dispatch(on_event);
  return true;
}

void SseEventParser::Reset() {
  line_.clear();
  event_name_.clear();
  event_data_.clear();
  has_data_ = false;
  after_cr_ = false;
  failed_ = false;
}

bool SseEventParser::ProcessLine(const EventCallback& on_event) {
  if (line_.empty()) {
    // Without data the name is dropped, so it cannot leak into the next event.
    if (has_data_)
      Dispatch(on_event);
    else
      event_name_.clear();
    return true;
  }
  if (line_[0] == ':') {
    line_.clear();
    return true;
  }
  const size_t colon = line_.find(':');
  const size_t field_end = colon == std::string::npos ? line_.size() : colon;
  // For "data: hi" the colon is at 4 and the value starts at 6, past one space. A bare "data" has
  // an empty value but still counts as data.
  size_t value_begin = colon == std::string::npos ? line_.size() : colon + 1;
  if (value_begin < line_.size() && line_[value_begin] == ' ')
    ++value_begin;
  const char* field = line_.data();
  if (field_end == 5 && memcmp(field, "event", 5) == 0) {
    event_name_.assign(line_, value_begin, std::string::npos);
  } else if (field_end == 4 && memcmp(field, "data", 4) == 0) {
    const size_t value_size = line_.size() - value_begin;
    const size_t separator = has_data_ ? 1 : 0;
    if (value_size + separator > max_event_bytes_ - event_data_.size()) {
      Fail();
      return false;
    }
    if (has_data_)
      event_data_ += '\n';
    event_data_.append(line_, value_begin, std::string::npos);
    has_data_ = true;
  }
  line_.clear();
  return true;
}

void SseEventParser::Dispatch(const EventCallback& on_event) {
  SseEvent event;
  event.name = event_name_.empty() ? "message" : std::move(event_name_);
  event.data = std::move(event_data_);
  // A moved-from string has unspecified content, hence the clearing; it precedes the callback.
  event_name_.clear();
  event_data_.clear();
  has_data_ = false;
  if (on_event)
    on_event(event);
}

void SseEventParser::Fail() {
  failed_ = true;
  // Nothing partial is kept, so the memory goes at once.
  std::string().swap(line_);
  std::string().swap(event_name_);
  std::string().swap(event_data_);
  has_data_ = false;
}

}  // namespace sonaric
