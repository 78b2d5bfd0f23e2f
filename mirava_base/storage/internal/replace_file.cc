/*
 * Swaps new contents into a file in a fixed order: write a companion file, sync its data, close
 * it, rename it over the path, then sync the folder. The first step that fails skips those after
 * it and leads to one cleanup, which deletes the companion.
 */
#include "mirava_base/storage/internal/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace mirava {
namespace internal {

namespace {

// The result type follows the call, so int and ssize_t results both fit. Errors other than EINTR
// go back to the caller with errno intact.
template <typename Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// One write may take only part of the bytes: if 4 of 10 are accepted, the next call offers 6 from
// offset 4. Empty input succeeds without a write.
bool WriteAll(int fd, base::StringView bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        RetryOnInterrupt([&] { return write(fd, bytes.data() + written, bytes.size() - written); });
    if (n <= 0)
      return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename itself durable; a folder that cannot be opened or synced
// (some file systems refuse) does not undo the replacement.
void SyncFolder(const base::FilePath& folder) {
  const int fd = RetryOnInterrupt(
      [&] { return open(folder.value().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0)
    return;
  RetryOnInterrupt([&] { return fsync(fd); });
  close(fd);
}

}  // namespace

base::FilePath ReplacementPath(const base::FilePath& path) {
  return base::FilePath(path.value() + ".tmp");
}

bool ReplaceFile(const base::FilePath& path, base::StringView bytes, std::string* failed_step) {
  const base::FilePath temporary = ReplacementPath(path);
  const int fd = RetryOnInterrupt([&] {
    return open(temporary.value().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  });
  if (fd < 0) {
    *failed_step = "open";
    return false;
  }
  const char* step = nullptr;
  if (!WriteAll(fd, bytes))
    step = "write";
  else if (RetryOnInterrupt([&] { return fdatasync(fd); }) != 0)
    step = "sync";
  // Saved before close, which may overwrite errno.
  int failure_errno = errno;
  // Closes after a failed step too, but an earlier failure keeps its name and errno.
  if (close(fd) != 0 && !step) {
    step = "close";
    failure_errno = errno;
  }
  if (!step && rename(temporary.value().c_str(), path.value().c_str()) != 0) {
    step = "rename";
    failure_errno = errno;
  }
  if (step) {
    unlink(temporary.value().c_str());
    errno = failure_errno;
    *failed_step = step;
    return false;
  }
  SyncFolder(path.DirName());
  return true;
}

}  // namespace internal
}  // namespace mirava
