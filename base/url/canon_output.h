// Growable character buffers that the URL and IP-address writers append to.
//
// Not thread-safe: one thread at a time uses an output.
#ifndef BASE_URL_CANON_OUTPUT_H_
#define BASE_URL_CANON_OUTPUT_H_

#include <stdint.h>

#include <string>

namespace base {

// A character buffer that a subclass provides and grows on request. The
// written text is data()[0, length()); the rest of the buffer is scratch.
class CanonOutput {
 public:
  CanonOutput() = default;
  CanonOutput(const CanonOutput&) = delete;
  CanonOutput& operator=(const CanonOutput&) = delete;
  virtual ~CanonOutput();

  // Must make the buffer |size| characters long, keeping what was written,
  // and update buffer_ and capacity_.
  virtual void Resize(int32_t size) = 0;

  // Appends |c|, growing the buffer by doubling when it is full (from 16
  // characters when empty). A buffer that would have to reach 2^30
  // characters is not grown, and |c| is dropped.
  void Append(char c) {
    if (length_ >= capacity_ && !Grow())
      return;
    buffer_[length_++] = c;
  }

  const char* data() const { return buffer_; }
  int32_t length() const { return length_; }
  int32_t capacity() const { return capacity_; }

 protected:
  char* buffer_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;

 private:
  bool Grow();
};

// Writes into a string owned by the caller, which must outlive this object
// and not be touched until Complete(). The string's current size is the
// initial capacity; its old characters are overwritten from the start.
class StringCanonOutput : public CanonOutput {
 public:
  explicit StringCanonOutput(std::string* output);
  ~StringCanonOutput() override;

  void Resize(int32_t size) override;

  // Shrinks the string to the written text.
  void Complete();

 private:
  std::string* const output_;
};

}  // namespace base

#endif  // BASE_URL_CANON_OUTPUT_H_
