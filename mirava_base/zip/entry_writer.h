// EntryWriter: where ZipReader puts the bytes of one extracted entry.
#ifndef MIRAVA_BASE_ZIP_ENTRY_WRITER_H_
#define MIRAVA_BASE_ZIP_ENTRY_WRITER_H_

#include <stdint.h>

#include "base/time/time.h"

namespace mirava {

// The sink of one entry. ZipReader calls, on its own thread and in this
// order: PrepareOutput once (nothing else follows when it fails), WriteChunk
// for each chunk, then either SetPermissions and SetModifiedTime (the entry
// arrived whole) or OnFailure (it did not: the sink discards what it got).
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;

  // Makes the output ready; false refuses the entry.
  virtual bool PrepareOutput() = 0;
  // False stops the extraction.
  virtual bool WriteChunk(const char* data, int32_t count) = 0;
  virtual void SetModifiedTime(base::Time time) = 0;
  // |permissions|: the entry's nine permission bits.
  virtual void SetPermissions(int32_t permissions) = 0;
  virtual void OnFailure() = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ZIP_ENTRY_WRITER_H_
