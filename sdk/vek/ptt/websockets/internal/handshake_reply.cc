#include "sdk/vek/ptt/websockets/internal/handshake_reply.h"

#include <string.h>

#include <algorithm>

namespace vek {

namespace {

// A header block longer than this is not a reply worth reading.
constexpr size_t kMaxHeaderBytes = 16384;
// Longest chunk-size line accepted (hex digits plus chunk extensions).
constexpr size_t kMaxChunkLineBytes = 256;

const char kLineEnd[] = "\r\n";
const char kHeaderEnd[] = "\r\n\r\n";

bool IsSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  const size_t length = strlen(b);
  if (a.size() != length)
    return false;
  for (size_t i = 0; i < length; ++i) {
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  }
  return true;
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpaceOrTab(text[begin]))
    ++begin;
  while (end > begin && IsSpaceOrTab(text[end - 1]))
    --end;
  return text.substr(begin, end - begin);
}

// "HTTP/1.1 401 Unauthorized": the three-digit code, or 0.
int32_t ParseStatusLine(const std::string& line) {
  if (line.compare(0, 5, "HTTP/") != 0)
    return 0;
  const size_t space = line.find(' ');
  if (space == std::string::npos || line.size() < space + 4)
    return 0;
  int32_t status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9')
      return 0;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > space + 4 && line[space + 4] != ' ')
    return 0;
  return status;
}

// Decimal digits only; false on anything else or absurd sizes.
bool ParseContentLength(const std::string& value, size_t* length) {
  if (value.empty() || value.size() > 15)
    return false;
  size_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      return false;
    result = result * 10 + static_cast<size_t>(c - '0');
  }
  *length = result;
  return true;
}

struct Framing {
  bool chunked = false;
  bool has_length = false;
  size_t length = 0;
};

Framing ParseFraming(const std::string& header_block) {
  Framing framing;
  bool length_conflict = false;
  size_t line_begin = header_block.find(kLineEnd);  // skips the status line
  while (line_begin != std::string::npos) {
    line_begin += 2;
    const size_t line_end = header_block.find(kLineEnd, line_begin);
    const std::string line = header_block.substr(
        line_begin, line_end == std::string::npos ? std::string::npos : line_end - line_begin);
    line_begin = line_end;
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      // The last coding decides: "gzip, chunked" is chunked.
      const size_t comma = value.rfind(',');
      const std::string last = Trim(comma == std::string::npos ? value : value.substr(comma + 1));
      framing.chunked = EqualsIgnoringCase(last, "chunked");
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      size_t length = 0;
      if (!ParseContentLength(value, &length) || (framing.has_length && framing.length != length))
        length_conflict = true;
      framing.has_length = true;
      framing.length = length;
    }
  }
  // A length that cannot be trusted leaves the body delimited by the end
  // of the connection, as if there were none.
  if (length_conflict)
    framing.has_length = false;
  return framing;
}

// Removes chunked framing from |raw| starting at |pos| into |reply|.
void ReadChunkedBody(const std::string& raw, size_t pos, HandshakeReply* reply) {
  for (;;) {
    const size_t line_end = raw.find(kLineEnd, pos);
    // The line's length without its CRLF, counted the same way whether or
    // not its end has arrived yet, so that the answer does not depend on
    // how the bytes were split across reads: a CR as the last byte so far
    // may be the start of the line end.
    size_t line_bytes = line_end == std::string::npos ? raw.size() - pos : line_end - pos;
    if (line_end == std::string::npos && line_bytes > 0 && raw.back() == '\r')
      --line_bytes;
    if (line_bytes > kMaxChunkLineBytes) {
      // A line that never ends within the bound is not chunked framing.
      reply->body_complete = true;
      return;
    }
    if (line_end == std::string::npos)
      return;  // the rest of the size line is still to come
    size_t size = 0;
    size_t digits = 0;
    for (size_t i = pos; i < line_end; ++i, ++digits) {
      const char c = Lower(raw[i]);
      int value;
      if (c >= '0' && c <= '9')
        value = c - '0';
      else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
      else
        break;  // chunk extension or trailing blanks
      if (digits >= 8) {
        reply->body_complete = true;
        return;
      }
      size = size * 16 + static_cast<size_t>(value);
    }
    if (digits == 0 || size == 0) {
      // Malformed, or the last chunk: either way nothing more to read.
      reply->body_complete = true;
      return;
    }
    const size_t data_begin = line_end + 2;
    const size_t available = raw.size() > data_begin ? raw.size() - data_begin : 0;
    const size_t wanted = kMaxRefusalBodyBytes - reply->body.size();
    reply->body.append(raw, data_begin, std::min(std::min(size, available), wanted));
    if (reply->body.size() >= kMaxRefusalBodyBytes) {
      reply->body_complete = true;
      return;
    }
    if (available < size + 2)
      return;  // the rest of the chunk or its line end is still to come
    if (raw.compare(data_begin + size, 2, kLineEnd) != 0) {
      reply->body_complete = true;
      return;
    }
    pos = data_begin + size + 2;
  }
}

// Length of a UTF-8 sequence by its lead byte; 0 for a continuation byte.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if ((lead & 0xE0) == 0xC0)
    return 2;
  if ((lead & 0xF0) == 0xE0)
    return 3;
  if ((lead & 0xF8) == 0xF0)
    return 4;
  return (lead & 0xC0) == 0x80 ? 0 : 1;
}

// Drops a UTF-8 sequence cut by the end of |text|.
void DropCutSequence(std::string* text) {
  size_t lead = text->size();
  for (size_t back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    const size_t length = SequenceLength(static_cast<unsigned char>((*text)[lead]));
    if (length == 0)
      continue;
    if (lead + length > text->size())
      text->resize(lead);
    return;
  }
}

}  // namespace

HandshakeReply ReadHandshakeReply(const std::string& raw) {
  HandshakeReply reply;
  const size_t prefix = std::min<size_t>(raw.size(), 5);
  if (raw.compare(0, prefix, "HTTP/", prefix) != 0) {
    reply.body_complete = true;  // not an HTTP reply
    return reply;
  }
  const size_t header_end = raw.find(kHeaderEnd);
  if (header_end == std::string::npos) {
    reply.body_complete = raw.size() > kMaxHeaderBytes;
    return reply;
  }
  reply.headers_complete = true;
  const std::string header_block = raw.substr(0, header_end);
  reply.status = ParseStatusLine(header_block.substr(0, header_block.find(kLineEnd)));
  if (reply.status < 200 || reply.status == 204 || reply.status == 304) {
    // Unreadable, or a status that carries no body.
    reply.body_complete = true;
    return reply;
  }
  const Framing framing = ParseFraming(header_block);
  const size_t body_begin = header_end + 4;
  if (framing.chunked) {
    ReadChunkedBody(raw, body_begin, &reply);
    return reply;
  }
  const size_t available = raw.size() - body_begin;
  size_t wanted = kMaxRefusalBodyBytes;
  if (framing.has_length && framing.length < wanted)
    wanted = framing.length;
  reply.body = raw.substr(body_begin, std::min(available, wanted));
  reply.body_complete = reply.body.size() >= wanted;
  return reply;
}

std::string FormatRefusal(int32_t status, const std::string& body) {
  std::string cut = body.substr(0, kMaxRefusalBodyBytes);
  DropCutSequence(&cut);
  std::string text;
  text.reserve(cut.size());
  for (char c : cut) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!text.empty() && text.back() != ' ')
        text += ' ';
    } else if (byte >= 0x20 && byte != 0x7F) {
      text += c;
    }
  }
  const size_t begin = text.find_first_not_of(' ');
  text = begin == std::string::npos ? std::string() : text.substr(begin);
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  std::string result = "HTTP " + std::to_string(status);
  if (!text.empty())
    result += ": " + text;
  return result;
}

}  // namespace vek
