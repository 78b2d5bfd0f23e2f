// PathEntryWriter: an EntryWriter that creates a new file at a path.
#ifndef MIRAVA_BASE_ZIP_PATH_ENTRY_WRITER_H_
#define MIRAVA_BASE_ZIP_PATH_ENTRY_WRITER_H_

#include "base/files/file_path.h"
#include "mirava_base/zip/file_entry_writer.h"

namespace mirava {

// PrepareOutput creates the missing parent folders and a new file (mode 0660
// before the umask). It never overwrites: when anything already exists at
// the path, PrepareOutput fails and leaves it untouched. An entry that fails
// after the file was created truncates, closes and deletes it. Used on the
// extracting thread only.
class PathEntryWriter : public FileEntryWriter {
 public:
  explicit PathEntryWriter(const base::FilePath& path);
  ~PathEntryWriter() override;

  bool PrepareOutput() override;
  void OnFailure() override;

  const base::FilePath& path() const { return path_; }

 private:
  const base::FilePath path_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ZIP_PATH_ENTRY_WRITER_H_
