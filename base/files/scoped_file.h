// ScopedFile: sole owner of a POSIX file descriptor.
#ifndef BASE_FILES_SCOPED_FILE_H_
#define BASE_FILES_SCOPED_FILE_H_

namespace base {

// Closes its descriptor when destroyed or reset. -1 means "no descriptor".
// Move-only; one thread at a time.
//
// Closing a descriptor that is not open (EBADF) means two owners closed the
// same number, which could have closed some other component's file: it stops
// the process with a fatal log line. An interrupted close counts as done
// (Linux releases the descriptor even then); other close errors are ignored.
class ScopedFile {
 public:
  ScopedFile() = default;
  explicit ScopedFile(int fd) : fd_(fd) {}
  ScopedFile(ScopedFile&& other) noexcept : fd_(other.release()) {}
  ScopedFile& operator=(ScopedFile&& other) noexcept;
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile() { reset(); }

  int get() const { return fd_; }
  bool is_valid() const { return fd_ != -1; }

  // Closes the owned descriptor (if any) and owns |fd| instead. Passing the
  // number already owned is a programming error (it would be closed and then
  // kept) and stops the process.
  void reset(int fd = -1);
  // Gives up ownership without closing.
  [[nodiscard]] int release();

  // Closes |fd| as described above.
  static void Free(int fd);

 private:
  int fd_ = -1;
};

}  // namespace base

#endif  // BASE_FILES_SCOPED_FILE_H_
