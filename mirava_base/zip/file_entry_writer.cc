/*
 * Writes one extracted entry into a file that is already open, then applies its metadata.
 * PrepareOutput checks the handle, WriteChunk writes at the file position and counts the bytes,
 * and the permission and time setters work on the same handle. OnFailure resets the count and
 * empties the file.
 */
#include "mirava_base/zip/file_entry_writer.h"

#include <errno.h>
#include <sys/stat.h>

#include <utility>

#include "base/logging.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

FileEntryWriter::FileEntryWriter(base::File file) : file_(std::move(file)) {}

FileEntryWriter::~FileEntryWriter() = default;

bool FileEntryWriter::PrepareOutput() {
  if (!file_.IsValid()) {
    LogPrintf(2, __FILE__, __LINE__, "File is not valid");
    return false;
  }
  const int64_t length = file_.GetLength();
  if (length < 0) {
    // Saved before the log message is built, since building it may change errno.
    const int error = errno;
    base::ErrnoLogMessage(__FILE__, __LINE__, __func__, base::LOGGING_ERROR, error)
        << "Cannot get length of file handle " << file_.GetPlatformFile();
    return false;
  }
  if (length > 0) {
    LogPrintf(1, __FILE__, __LINE__, "File handle %d is not empty: Its length is %lld bytes",
              file_.GetPlatformFile(), static_cast<long long>(length));
  }
  return true;
}

// A short write, say 100 of 4096 bytes, still counts the 100 but answers false.
bool FileEntryWriter::WriteChunk(const char* data, int32_t count) {
  const int written = file_.WriteAtCurrentPos(data, count);
  if (written > 0)
    written_bytes_ += written;
  return written == count;
}

void FileEntryWriter::SetModifiedTime(base::Time time) {
  file_.SetTimes(base::Time::Now(), time);
}

// A file at 0640 and an entry at 0755 give 0750: others cannot read the file, so they gain no
// execute bit.
void FileEntryWriter::SetPermissions(int32_t permissions) {
  struct stat info;
  if (fstat(file_.GetPlatformFile(), &info) != 0)
    return;
  // Execute bits only, and only for classes that may already read the file:
  // an archive must not widen who can read or write what it unpacks.
  mode_t mode = info.st_mode;
  if ((permissions & S_IXUSR) && (mode & S_IRUSR))
    mode |= S_IXUSR;
  if ((permissions & S_IXGRP) && (mode & S_IRGRP))
    mode |= S_IXGRP;
  if ((permissions & S_IXOTH) && (mode & S_IROTH))
    mode |= S_IXOTH;
  // st_mode also carries the file type, which the mask strips before fchmod.
  if (mode != info.st_mode)
    fchmod(file_.GetPlatformFile(), mode & 07777);
}

void FileEntryWriter::OnFailure() {
  written_bytes_ = 0;
  file_.SetLength(0);
}

}  // namespace mirava
