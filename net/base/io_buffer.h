// IOBuffer: a reference-counted byte array that an asynchronous read or
// write keeps alive until it completes.
#ifndef NET_BASE_IO_BUFFER_H_
#define NET_BASE_IO_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"

namespace net {

// The count is atomic, so references may be dropped on any thread; the bytes
// themselves are used by one thread at a time (the one running the
// operation). A size below 0 or above INT32_MAX is a programming error that
// stops the process.
class IOBuffer : public base::RefCountedThreadSafe<IOBuffer> {
 public:
  explicit IOBuffer(int size);
  explicit IOBuffer(size_t size);
  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;

  char* data() const { return data_; }

 protected:
  friend class base::RefCountedThreadSafe<IOBuffer>;
  virtual ~IOBuffer();

 private:
  char* data_;
};

// An IOBuffer that knows its size.
class IOBufferWithSize : public IOBuffer {
 public:
  explicit IOBufferWithSize(int size);
  explicit IOBufferWithSize(size_t size);

  int size() const { return size_; }

 private:
  ~IOBufferWithSize() override;

  const int size_;
};

}  // namespace net

#endif  // NET_BASE_IO_BUFFER_H_
