// StringEntryWriter: an EntryWriter that appends to a string.
#ifndef MIRAVA_BASE_ZIP_STRING_ENTRY_WRITER_H_
#define MIRAVA_BASE_ZIP_STRING_ENTRY_WRITER_H_

#include <stdint.h>

#include <string>

#include "mirava_base/zip/entry_writer.h"

namespace mirava {

// Appends every chunk to |output|, which the caller owns and keeps alive
// while the writer is used. A failed entry leaves what arrived in the string;
// permissions and times are ignored. Used on the extracting thread only.
class StringEntryWriter : public EntryWriter {
 public:
  explicit StringEntryWriter(std::string* output);
  ~StringEntryWriter() override;

  StringEntryWriter(const StringEntryWriter&) = delete;
  StringEntryWriter& operator=(const StringEntryWriter&) = delete;

  bool PrepareOutput() override;
  bool WriteChunk(const char* data, int32_t count) override;
  void SetModifiedTime(base::Time time) override;
  void SetPermissions(int32_t permissions) override;
  void OnFailure() override;

 private:
  std::string* const output_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ZIP_STRING_ENTRY_WRITER_H_
