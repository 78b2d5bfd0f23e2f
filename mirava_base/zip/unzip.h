// Unzip: extraction of a whole zip archive file into a folder.
#ifndef MIRAVA_BASE_ZIP_UNZIP_H_
#define MIRAVA_BASE_ZIP_UNZIP_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/files/file_path.h"
#include "mirava_base/zip/entry_writer.h"

namespace mirava {

struct UnzipSettings {
  // Archives come from downloads: by default an extraction stops once it
  // has written this many bytes, whatever the archive records.
  static constexpr uint64_t kDefaultMaxExtractedBytes = uint64_t{4} << 30;

  // Names the stored names' encoding in messages (see ZipReader).
  std::string encoding;
  // When set, entries for whose path it answers false are skipped.
  base::RepeatableCallback<bool(const base::FilePath&)> entry_filter;
  // When set, receives the number of bytes read since its previous call.
  base::RepeatableCallback<void(uint64_t)> progress_callback;
  // For encrypted entries.
  std::string password;
  // When true a failing entry is logged and skipped; when false the first
  // failure ends the extraction with false.
  bool ignore_failures = false;
  // The most bytes the whole extraction may write (entries that fail count
  // too). Going over fails the entry being written and ends the extraction
  // with false, even with ignore_failures.
  uint64_t max_extracted_bytes = kDefaultMaxExtractedBytes;
};

// Extracts |src_file| into |dest_folder| with the safety rules:
// - entry names are rewritten into safe relative paths (see ZipEntry), and
//   entries whose name ends in "." or ".." are refused;
// - nothing existing is overwritten: an entry whose output path exists fails;
// - symbolic links are created only when |create_links| is 1, only with a
//   relative target that stays inside |dest_folder| (as text, compared with
//   |dest_folder| as given, and also when the links already extracted are
//   followed), only where their folder exists, and no entry is written below
//   a link that the same extraction created;
// - when the extraction ends (also after a failure), every link it made
//   still leads strictly inside |dest_folder| with all links followed (parts
//   that do not exist taken as written), without a loop; otherwise all the
//   links it made are removed and the result is false, even with
//   ignore_failures, since a later link can redirect an earlier one;
// - at most settings.max_extracted_bytes bytes are written.
// So every entry Unzip leaves in |dest_folder| resolves to a path strictly
// inside it; nothing is written through a link it made. A relative
// |dest_folder| is taken from the current directory, but refuses every link
// (the target made absolute is never below it). A file entry that fails
// is deleted; with ignore_failures false, the entries extracted before the
// failure remain.
//
// Returns true when the walk ended without a read error and no entry failed
// (with ignore_failures, failed entries are logged and do not count).
// Threads: runs on the calling thread, callbacks included.
//
// Departures from the documented behaviour:
// - Links followed. Described: a link's target is checked as text, links not
//   followed. Here it is also resolved on the file system through the links
//   this extraction made, and refused with the same line when that leads
//   outside. Why: with "s/t/q" -> "..", the target "s/t/q/../../x" reads as
//   inside yet leads out of the destination.
// - Links checked again at the end. Described: nothing after the walk. Here
//   every link made is followed again on the finished tree; one that leads
//   outside or loops removes all links of the run ("Link %s leads outside
//   extract dir or loops once later links are followed, removing the %zu
//   links of the archive") and the result is false, with ignore_failures
//   too. Why: a later link ("p/q" -> "../c") redirects an earlier one
//   ("a" -> "p/q/../../c") that passed its own check.
// - Size cap. Described: UnzipSettings has no limit and entries are
//   extracted with max_bytes 2^64 - 1. Here max_extracted_bytes (4 GiB by
//   default) bounds the whole extraction ("ZIP contents exceed the
//   extraction limit of %llu bytes", false even with ignore_failures). Why:
//   archives come from downloads and are verified only after extraction; a
//   small deflate archive could fill the disk.
bool Unzip(const base::FilePath& src_file,
           const base::FilePath& dest_folder,
           UnzipSettings settings,
           int32_t create_links);

// Makes the sink of a file entry from its path; null fails the entry.
using EntryWriterFactory =
    base::RepeatableCallback<std::unique_ptr<EntryWriter>(const base::FilePath&)>;
// Creates the folder of a folder entry from its path.
using EntryFolderCreator = base::RepeatableCallback<bool(const base::FilePath&)>;
// Creates a link entry from its target and its path.
using EntryLinkWriter =
    base::RepeatableCallback<bool(const base::FilePath& target, const base::FilePath& entry_path)>;

// The loop of Unzip over the archive open at |fd| (read through a duplicate;
// the caller keeps |fd|). An empty |link_writer| refuses link entries.
bool UnzipImpl(int fd,
               EntryWriterFactory writer_factory,
               EntryFolderCreator folder_creator,
               UnzipSettings settings,
               EntryLinkWriter link_writer);

// The callbacks Unzip binds to its destination folder.
std::unique_ptr<EntryWriter> MakePathEntryWriter(const base::FilePath& dest_folder,
                                                 const base::FilePath& entry_path);
bool CreateEntryFolder(const base::FilePath& dest_folder, const base::FilePath& entry_path);
bool CreateLinkInFolder(const base::FilePath& dest_folder,
                        const base::FilePath& target,
                        const base::FilePath& entry_path);

}  // namespace mirava

#endif  // MIRAVA_BASE_ZIP_UNZIP_H_
