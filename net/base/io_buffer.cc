/*
 * Allocates the bytes of an IOBuffer once the requested size has been checked, and frees them when
 * the buffer is destroyed.
 */
#include "net/base/io_buffer.h"

#include <limits>

#include "base/logging.h"

namespace net {
namespace {

// Checked while still signed: converted first, -1 would become a huge size_t.
size_t CheckedSize(int size) {
  CHECK(size >= 0) << "IOBuffer of " << size << " bytes";
  return static_cast<size_t>(size);
}

size_t CheckedSize(size_t size) {
  CHECK(size <= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      << "IOBuffer of " << size << " bytes";
  return size;
}

}  // namespace

IOBuffer::IOBuffer(int size) : data_(new char[CheckedSize(size)]) {}

IOBuffer::IOBuffer(size_t size) : data_(new char[CheckedSize(size)]) {}

IOBuffer::~IOBuffer() {
  delete[] data_;
}

IOBufferWithSize::IOBufferWithSize(int size) : IOBuffer(size), size_(size) {}

// The base constructor has already checked the size, so the cast loses nothing.
IOBufferWithSize::IOBufferWithSize(size_t size) : IOBuffer(size), size_(static_cast<int>(size)) {}

IOBufferWithSize::~IOBufferWithSize() = default;

}  // namespace net
