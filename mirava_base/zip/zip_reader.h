// ZipReader: entry-by-entry reading of a zip archive held in a file or in
// memory.
#ifndef MIRAVA_BASE_ZIP_ZIP_READER_H_
#define MIRAVA_BASE_ZIP_ZIP_READER_H_

#include <stdint.h>

#include <limits>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/files/file_path.h"
#include "base/memory/weak_ptr.h"
#include "base/strings/string_view.h"
#include "base/time/time.h"
#include "mirava_base/zip/entry_writer.h"

namespace mirava {

namespace internal {
struct FdArchive;
struct MemoryArchive;
}  // namespace internal

// The description of the reader's current entry.
struct ZipEntry {
  // The name as stored, up to its first NUL.
  std::string raw_name;
  // The stored name as a relative path that cannot leave the folder it is
  // joined to: a leading "/" becomes the component "ROOT", "." and ".."
  // components become "DOT" and "UP", empty components are dropped, and
  // control characters and "\"*:<>?\\|" become U+FFFD.
  base::FilePath path;
  // Uncompressed size as recorded in the archive.
  int64_t size = 0;
  // As recorded, read as UTC; the Unix epoch when the fields name no time.
  base::Time modified_time = base::Time::UnixEpoch();
  // The stored name ends with "/".
  bool is_folder = false;
  // The last component was "." or ".." (and the name is not a folder's).
  bool is_unsafe = false;
  bool is_encrypted = false;
  // Encrypted with compression method 99.
  bool is_aes = false;
  // The nine permission bits of the external attributes' upper half.
  uint32_t permissions = 0;
  // The external attributes' upper half gives the symbolic-link file type;
  // the entry's data is then the link's target.
  bool is_link = false;
};

// The name of a zip-library result for messages: "UNZ_ERRNO" (-1),
// "UNZ_END_OF_LIST_OF_FILE" (-100), "UNZ_PARAMERROR" (-102), "UNZ_BADZIPFILE"
// (-103), "UNZ_INTERNALERROR" (-104), "UNZ_CRCERROR" (-105), else "UNZ" and
// the decimal value.
std::string UnzErrorName(int32_t result);

// How a path shows in this folder's messages: "'" path "'" while information
// messages are enabled, else "(redacted)".
std::string RedactPath(const base::FilePath& path);

// Walks the entries of one archive and extracts the current one into an
// EntryWriter.
//
//   ZipReader reader;
//   if (!reader.OpenFromFd(fd)) return false;
//   while (const ZipEntry* entry = reader.Next()) { ... reader.ExtractEntry(&writer); }
//   return reader.ok();
//
// Threads: a reader belongs to the thread that uses it; writers and
// listeners are called on it, synchronously.
//
// Lifecycle: closed after construction and Close; open after a successful
// OpenFromFd or OpenFromString (a reader is opened once). Next may be called
// only on an open reader and the extract calls only while a current entry
// exists.
//
// Errors: false or null, with the reason logged; nothing throws. A walk that
// ended on an error leaves ok() false; its normal end leaves ok() true.
//
// Departures from the documented behaviour. The zip library takes the 32-bit
// size fields of a zip64 entry (all ones) as its sizes: it reads the zip64
// extra field only when such a field equals an all-ones unsigned long, which
// on 64-bit systems it never does. Most mends below follow from that.
// - The zip64 size. Described: ZipEntry::size is the uncompressed size the
//   library reports. Here, when that is 0xFFFFFFFF, it comes from the zip64
//   extra field (tag 1) of the central directory. Why: every zip64 entry
//   showed 4 GiB - 1 bytes.
// - Reads bounded by the recorded size. Described: 8192-byte chunks asked
//   for until the library answers 0. Here no read asks for more than the
//   recorded size leaves, and the entry is whole once that many bytes have
//   arrived. Why: the library read on past a zip64 entry's data, and the
//   bytes that follow in the archive came out as the entry's.
// - The reader's own checksum. Described: the library's check at
//   unzCloseCurrentFile only. Here the CRC-32 of the bytes read is also
//   compared with the recorded one; a mismatch logs "Cannot extract file %s
//   from ZIP: UNZ_CRCERROR" and fails. Why: the library checks only when its
//   count of the entry's bytes runs out, which for a zip64 entry it never
//   does: changed data passed as whole.
// - Data that ends early. Described: a read that answers 0 completes the
//   entry. Here a 0 before the recorded size fails, with "Cannot extract
//   file %s from ZIP: UNZ_BADZIPFILE". Why: the library also skips its
//   checksum when its count has not run out, so an entry cut short (a
//   deflate stream that ends before the recorded size) passed as whole.
// - No 1-byte probe. Described: when a chunk uses up the limit exactly, one
//   more byte is read and the entry is whole only when that read answers 0.
//   Here the recorded size decides: whole when the bytes read reach it, and
//   no byte past it is read. Why: for a zip64 entry the probe read past its
//   data and failed an entry that fitted the limit exactly.
// - The reservation cap. Described: ExtractEntryToString reserves the
//   smaller of the recorded size and the limit. Here at most 64 MiB as well;
//   a larger entry grows the string as it arrives. Why: the recorded size
//   comes from the archive, and a forged one (2^61) asked for memory that
//   cannot exist, which ended the process.
// - A refused PrepareOutput. Described: false at once, the entry left open.
//   Here the entry is closed first. Why: the library kept the entry's
//   inflate state and read buffer until the next entry was opened or the
//   archive closed.
// - The entry count. Described: the end record's count as int32. Here
//   clamped to the int32 maximum. Why: a zip64 count of 2^32 cut to 0 read
//   an archive with entries as one without, with success.
// - Archives without entries. Described: a null handle from unzOpen2_64 is
//   a failure. Here an archive that is nothing but an end record counting
//   no entries (and its comment) opens, with at_end and ok() true. Why: the
//   library cannot find an end record at offset 0 and refuses such an
//   archive, which the description expects to open and end at once.
// - File functions without heap state. Described: the opaque value is a heap
//   int holding the descriptor, freed by the close function; the memory
//   functions' record is freed by theirs. Here the reader owns both states
//   (FdArchive, MemoryArchive) and the close functions free nothing; the
//   descriptor is duplicated with F_DUPFD_CLOEXEC, and a duplicate that fdopen
//   refuses is closed. Why: an open that failed before the library ever called
//   close (dup or fdopen failing) leaked the heap int and the duplicate, and
//   the duplicate leaked into every child the host process execs.
class ZipReader {
 public:
  // Receives the number of bytes read since its previous call.
  using ProgressListener = base::RepeatableCallback<void(uint64_t)>;

  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

  ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // Names the stored names' encoding in messages; names are always decoded
  // as UTF-8. Empty means "UTF-8".
  void SetEncoding(std::string encoding) { encoding_ = std::move(encoding); }
  // Used for encrypted entries only.
  void SetPassword(std::string password) { password_ = std::move(password); }

  // Opens the archive through a duplicate of |fd|; the caller keeps and
  // closes its own descriptor.
  bool OpenFromFd(int fd);
  // Opens the archive in |data|, which is not copied: it must stay alive and
  // unchanged as long as the reader. An empty string fails silently.
  bool OpenFromString(const std::string& data);

  // Moves to the next entry; null at the end or on an error (see ok()). The
  // entry stays valid until the next call of Next or Close.
  const ZipEntry* Next();
  bool ok() const { return ok_; }

  // Extracts the current entry into |writer|, at most |max_bytes| bytes. True
  // only when the whole entry arrived, as long as its recorded size and with
  // its recorded checksum, and fitted under the limit; otherwise the writer's
  // OnFailure has run (unless its PrepareOutput refused).
  bool ExtractEntry(EntryWriter* writer, uint64_t max_bytes = kNoLimit);
  // As above without a limit, reporting progress to |listener| at most about
  // once a second, always for the first chunk the reader reads and once more
  // when the entry ends.
  bool ExtractEntry(EntryWriter* writer, const ProgressListener& listener);
  // Extracts the current entry into |output| (cleared first). A limit of 0 or
  // a folder entry answers true with nothing read.
  bool ExtractEntryToString(uint64_t max_bytes, std::string* output);

  // Closes the archive and resets the reader.
  void Close();

  base::WeakPtr<ZipReader> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  void Reset();
  bool ReadArchiveInfo();
  bool OpenWithoutEntries();
  bool ReadEntryInfo();
  void NormalizeEntryPath(base::StringView16 name);
  bool ExtractCurrentEntry(EntryWriter* writer,
                           const ProgressListener* listener,
                           uint64_t max_bytes);
  void ReportProgress(const ProgressListener& listener, uint64_t bytes);

  std::string encoding_;
  std::string password_;
  void* archive_ = nullptr;  // the zip library's handle
  // What the library's file functions read through; alive while archive_ is.
  std::unique_ptr<internal::FdArchive> fd_archive_;
  std::unique_ptr<internal::MemoryArchive> memory_archive_;
  int32_t entry_count_ = 0;
  int32_t next_index_ = 0;
  bool at_end_ = true;
  bool ok_ = false;
  ZipEntry entry_;
  uint32_t entry_crc_ = 0;  // the current entry's recorded checksum
  base::MonotonicTime next_report_time_;
  base::TimeDelta report_period_;
  uint64_t progress_bytes_ = 0;
  base::WeakPtrFactory<ZipReader> weak_factory_{this};
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ZIP_ZIP_READER_H_
