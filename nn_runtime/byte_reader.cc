#include "nn_runtime/byte_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace mirava {
namespace vexa {
namespace {

// Bytes other than white space handed to one scan: more than the widest
// token of the param formats ("%255s" and its neighbours) with the "=" and
// the count of a parameter block.
constexpr size_t kScanWindow = 512;

}  // namespace

ByteReader::~ByteReader() = default;

size_t ByteReader::remaining() const {
  return kUnknownSize;
}

class MemoryByteReaderPrivate {
 public:
  MemoryByteReaderPrivate(const unsigned char*& cursor, size_t size)
      : cursor(cursor), end(cursor + size) {}
  size_t remaining() const { return static_cast<size_t>(end - cursor); }

  const unsigned char*& cursor;
  const unsigned char* const end;
};

MemoryByteReader::MemoryByteReader(const unsigned char*& cursor, size_t size)
    : d(new MemoryByteReaderPrivate(cursor, size)) {}

MemoryByteReader::~MemoryByteReader() {
  delete d;
}

int MemoryByteReader::scan_value(const char* format, void* out) {
  // sscanf needs a terminated string, and the buffer has no terminator of
  // its own: scan a terminated copy of the text ahead, long enough for any
  // one scan. scanf skips any run of white space, before and after tokens,
  // so the copy takes every white space byte it meets and stops after
  // kScanWindow other bytes: a cut then falls after a token of the window's
  // width, never inside a run of white space. The copy also keeps sscanf
  // from running over the end of the buffer.
  const size_t remaining = d->remaining();
  size_t length = 0;
  size_t others = 0;
  while (length < remaining && others < kScanWindow) {
    if (!std::isspace(d->cursor[length]))
      others++;
    length++;
  }
  const std::string text(reinterpret_cast<const char*>(d->cursor), length);

  const std::string format_with_count = std::string(format) + "%n";
  int consumed = 0;
  const int converted = std::sscanf(text.c_str(), format_with_count.c_str(), out, &consumed);
  if (consumed <= 0)
    return 0;
  d->cursor += consumed;
  return converted;
}

size_t MemoryByteReader::read_bytes(void* destination, size_t size) {
  const size_t count = std::min(size, d->remaining());
  if (count > 0)
    std::memcpy(destination, d->cursor, count);
  d->cursor += count;
  return count;
}

size_t MemoryByteReader::remaining() const {
  return d->remaining();
}

size_t MemoryByteReader::view_bytes(size_t size, const void** out) {
  // A partial view would move the position and make the callers' fallback
  // read the wrong bytes: grant all or nothing.
  if (size > d->remaining())
    return 0;
  *out = d->cursor;
  d->cursor += size;
  return size;
}

}  // namespace vexa
}  // namespace mirava
