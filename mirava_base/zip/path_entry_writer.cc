/*
 * Creates a new file for one extracted entry, along with its folder, and removes it again if
 * extraction fails. The base class starts with an invalid file, which PrepareOutput opens in place
 * through file(). The inherited write, time and permission methods then work on it, so
 * PrepareOutput has to succeed first.
 */
#include "mirava_base/zip/path_entry_writer.h"

#include <errno.h>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/zip/zip_reader.h"

namespace mirava {

PathEntryWriter::PathEntryWriter(const base::FilePath& path)
    : FileEntryWriter(base::File()), path_(path) {}

PathEntryWriter::~PathEntryWriter() = default;

bool PathEntryWriter::PrepareOutput() {
  const base::FilePath folder = path_.DirName();
  if (!base::CreateDirectory(folder)) {
    const int error = errno;
    base::ErrnoLogMessage(__FILE__, __LINE__, __func__, base::LOGGING_ERROR, error)
        << "Cannot create directory " << RedactPath(folder);
    return false;
  }
  // kFileCreate is O_EXCL: an existing file or link at the path fails the
  // open instead of being overwritten or followed.
  file().Initialize(path_, base::File::kFileCreate | base::File::kFileWrite);
  if (!file().IsValid()) {
    const int error = errno;
    base::ErrnoLogMessage(__FILE__, __LINE__, __func__, base::LOGGING_ERROR, error)
        << "Cannot create file " << RedactPath(path_) << ": "
        << base::File::ErrorToString(file().error_details());
    return false;
  }
  if (file().GetLength() < 0) {
    const int error = errno;
    base::ErrnoLogMessage(__FILE__, __LINE__, __func__, base::LOGGING_ERROR, error)
        << "Cannot get length of file " << RedactPath(path_);
    return false;
  }
  return true;
}

// The base call truncates through the handle, so it must come before Close; if the deletion then
// fails, the truncated file is what stays behind. A file that was already at the path made
// PrepareOutput fail, after which OnFailure is not called.
void PathEntryWriter::OnFailure() {
  FileEntryWriter::OnFailure();
  file().Close();
  if (!base::DeleteFile(path_, /*recursive=*/false)) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot delete partially extracted file %s",
              RedactPath(path_).c_str());
  }
}

}  // namespace mirava
