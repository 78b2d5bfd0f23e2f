// LockedFile: a file this process holds exclusively, against other processes
// and against other users inside the process.
#ifndef MIRAVA_BASE_FILE_LOCKED_FILE_H_
#define MIRAVA_BASE_FILE_LOCKED_FILE_H_

#include <stdint.h>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace mirava {

// Construction opens the file (created when missing, mode 0660 before the
// umask) and takes a non-blocking exclusive record lock over all of it. The
// object is valid only when both succeeded and no other LockedFile of this
// process holds the same path text; it never waits and never retries. Paths
// are compared as texts: use one spelling of a path throughout.
//
// The record lock ends with the process, also when it is killed, so a file
// whose holder died can be locked again at once.
//
// Threads: one thread at a time per object; objects on different threads
// may be made and released concurrently (lock, unlock and delete steps run
// under a process-wide lock).
//
// Errors: an invalid object answers -1 or false from the file operations
// and does nothing on Unlock and Delete.
class LockedFile {
 public:
  explicit LockedFile(const base::FilePath& path);
  ~LockedFile();

  // The source is left unlocked; assignment first unlocks the target.
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Open and locked.
  bool IsValid() const;

  int64_t GetLength();
  bool SetLength(int64_t length);
  // |whence|: 0 from the start, 1 from the current position, 2 from the end.
  // The new position, or -1.
  int64_t Seek(int whence, int64_t offset);
  // At the current position: the byte count, or -1.
  int32_t Read(char* buffer, int32_t count);
  int32_t Write(const char* data, int32_t count);

  const base::FilePath& path() const { return path_; }

  // Releases the lock and closes the file.
  void Unlock();
  // Deletes the file while still holding it, then unlocks.
  void Delete();

 private:
  // The caller holds the registry's lock.
  void UnlockLocked();

  base::File file_;
  base::FilePath path_;
  bool locked_ = false;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_FILE_LOCKED_FILE_H_
