// FileEntryWriter: an EntryWriter over an open file.
#ifndef MIRAVA_BASE_ZIP_FILE_ENTRY_WRITER_H_
#define MIRAVA_BASE_ZIP_FILE_ENTRY_WRITER_H_

#include <stdint.h>

#include "base/files/file.h"
#include "mirava_base/zip/entry_writer.h"

namespace mirava {

// Writes the entry at the file's current position. Owns the file. Of the
// entry's permissions only execute bits are applied, each where the file
// already grants the matching read bit; the modification time is applied
// with the current time as access time. A failed entry truncates the file to
// zero length. Used on the extracting thread only.
//
// Errors: PrepareOutput fails (and logs) for an invalid file or one whose
// length cannot be read; a file that is not empty is only warned about.
class FileEntryWriter : public EntryWriter {
 public:
  explicit FileEntryWriter(base::File file);
  ~FileEntryWriter() override;

  FileEntryWriter(const FileEntryWriter&) = delete;
  FileEntryWriter& operator=(const FileEntryWriter&) = delete;

  bool PrepareOutput() override;
  bool WriteChunk(const char* data, int32_t count) override;
  void SetModifiedTime(base::Time time) override;
  void SetPermissions(int32_t permissions) override;
  void OnFailure() override;

  // Bytes written since the last failure.
  int64_t written_bytes() const { return written_bytes_; }

 protected:
  base::File& file() { return file_; }

 private:
  base::File file_;
  int64_t written_bytes_ = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ZIP_FILE_ENTRY_WRITER_H_
