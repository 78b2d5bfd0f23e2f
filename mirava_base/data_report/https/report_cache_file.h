// ReportCacheFile: the ".cache" form of a report channel's packet cache: a
// file of records, each an 8-byte length in host byte order followed by that
// many bytes, with nothing between records.
//
// One process at a time holds a cache file. Open locks the preferred name or
// the first free of name_1 ... name_4095 (the number inserted before the
// extension), and takes over the records of every sibling (stem, any text,
// extension) that no one holds any more (a process that died), deleting it.
#ifndef MIRAVA_BASE_DATA_REPORT_HTTPS_REPORT_CACHE_FILE_H_
#define MIRAVA_BASE_DATA_REPORT_HTTPS_REPORT_CACHE_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/files/file_path.h"
#include "base/memory/byte_buffer.h"
#include "mirava_base/file/locked_file.h"

namespace mirava {

// Threads: no lock of its own; one thread at a time (the channel's thread).
//
// Errors: operations on a file that is not open answer false. A damaged
// tail (a length that runs past the end, or a short read) is cut off when
// reading reaches it; a record whose write comes up short is cut off again,
// so the file always ends on a record boundary.
//
// Departure from the documented behaviour: a record's length was read with
// no limit. Here a length above INT32_MAX counts as a damaged tail. Why:
// the file layer reads int32 counts, so a larger record cannot be read.
class ReportCacheFile {
 public:
  ReportCacheFile();
  ~ReportCacheFile();
  ReportCacheFile(const ReportCacheFile&) = delete;
  ReportCacheFile& operator=(const ReportCacheFile&) = delete;

  // Creates the folder when missing, locks a file (see the file comment),
  // merges abandoned siblings into it and rewinds. False when the folder
  // cannot be made or no name can be locked.
  bool Open(const base::FilePath& path);
  bool IsOpen() const;
  // The file in use; empty when not open.
  base::FilePath path() const;

  // The record at the read position, which moves past it. False at the end
  // of the records, after cutting off a damaged tail.
  bool ReadNextRecord(base::ByteBuffer* record);
  // Writes one record at the end; the read position is kept.
  bool AppendRecord(const void* data, size_t size);
  // Truncates to 0 bytes and rewinds.
  bool Reset();

 private:
  static bool ReadRecord(LockedFile* file, base::ByteBuffer* record);
  static bool WriteRecord(LockedFile* file, const void* data, size_t size);
  // Siblings: files named like |preferred|'s stem, any text, its extension.
  void MergeAbandonedSiblings(const base::FilePath& preferred);

  std::unique_ptr<LockedFile> file_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DATA_REPORT_HTTPS_REPORT_CACHE_FILE_H_
