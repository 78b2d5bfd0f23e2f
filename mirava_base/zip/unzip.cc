#include "mirava_base/zip/unzip.h"

#include <errno.h>
#include <sys/stat.h>

#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/zip/path_entry_writer.h"
#include "mirava_base/zip/zip_reader.h"

namespace mirava {

namespace {

// Link targets longer than this are refused.
constexpr uint64_t kMaxLinkTargetBytes = 8192;
// As the kernel's limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

// Counts what one extraction writes against its byte budget. A chunk that
// does not fit is refused, so the reader stops and the entry fails (and a
// PathEntryWriter deletes its file).
class BudgetedEntryWriter : public EntryWriter {
 public:
  BudgetedEntryWriter(std::unique_ptr<EntryWriter> writer, uint64_t* budget, bool* over_budget)
      : writer_(std::move(writer)), budget_(budget), over_budget_(over_budget) {}

  bool PrepareOutput() override { return writer_->PrepareOutput(); }
  bool WriteChunk(const char* data, int32_t count) override {
    if (count < 0 || static_cast<uint64_t>(count) > *budget_) {
      *over_budget_ = true;
      return false;
    }
    *budget_ -= static_cast<uint64_t>(count);
    return writer_->WriteChunk(data, count);
  }
  void SetModifiedTime(base::Time time) override { writer_->SetModifiedTime(time); }
  void SetPermissions(int32_t permissions) override { writer_->SetPermissions(permissions); }
  void OnFailure() override { writer_->OnFailure(); }

 private:
  const std::unique_ptr<EntryWriter> writer_;
  uint64_t* const budget_;
  bool* const over_budget_;
};

// Follows |relative| from the existing folder |start| (absolute, without
// links) the way path lookup does: symbolic links found on the way are
// replaced by their targets, ".." then applies to where the link led. Parts
// that do not exist are taken as written. Empty when a link cannot be read or
// the links nest too deep.
std::optional<base::FilePath> ResolveFollowingLinks(const base::FilePath& start,
                                                    const base::FilePath& relative) {
  std::deque<std::string> pending;
  for (std::string& component : relative.GetComponents())
    pending.push_back(std::move(component));
  base::FilePath current = start;
  int hops = 0;
  while (!pending.empty()) {
    const std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == "/") {
      current = base::FilePath("/");
      continue;
    }
    if (component == base::FilePath::kCurrentDirectory)
      continue;
    if (component == base::FilePath::kParentDirectory) {
      current = current.DirName();
      continue;
    }
    const base::FilePath next = current.Append(component);
    struct stat info;
    if (lstat(next.value().c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      current = next;
      continue;
    }
    base::FilePath target;
    if (++hops > kMaxLinkHops || !base::ReadSymbolicLink(next, &target))
      return std::nullopt;
    std::vector<std::string> target_components = target.GetComponents();
    pending.insert(pending.begin(), std::make_move_iterator(target_components.begin()),
                   std::make_move_iterator(target_components.end()));
  }
  return current;
}

}  // namespace

std::unique_ptr<EntryWriter> MakePathEntryWriter(const base::FilePath& dest_folder,
                                                 const base::FilePath& entry_path) {
  return std::make_unique<PathEntryWriter>(dest_folder.Append(entry_path));
}

bool CreateEntryFolder(const base::FilePath& dest_folder, const base::FilePath& entry_path) {
  const base::FilePath folder = dest_folder.Append(entry_path);
  if (base::CreateDirectory(folder))
    return true;
  const int error = errno;
  base::ErrnoLogMessage(__FILE__, __LINE__, "CreateDirectory", base::LOGGING_ERROR, error)
      << "Cannot create directory " << RedactPath(folder);
  return false;
}

bool CreateLinkInFolder(const base::FilePath& dest_folder,
                        const base::FilePath& target,
                        const base::FilePath& entry_path) {
  const base::FilePath link = dest_folder.Append(entry_path);
  if (target.IsAbsolute()) {
    LogPrintf(2, __FILE__, __LINE__, "Won't create link with an absolute target %s",
              RedactPath(target).c_str());
    return false;
  }
  // The destination is compared as the caller passed it: with a relative
  // one every link is refused as outside.
  const std::optional<base::FilePath> resolved =
      base::MakeAbsoluteFilePathNoResolve(link.DirName().Append(target));
  if (!resolved) {
    LogPrintf(2, __FILE__, __LINE__, "Failed to make an absolute path to %s",
              RedactPath(target).c_str());
    return false;
  }
  if (!dest_folder.IsParent(*resolved)) {
    LogPrintf(2, __FILE__, __LINE__, "Won't create link with target outside extract dir %s",
              RedactPath(target).c_str());
    return false;
  }

  // The text check above does not see links extracted earlier: with "s/t/q"
  // pointing to "..", the target "s/t/q/../../x" reads as inside but leads
  // out. Follow the links as the file system will.
  const base::FilePath real_dest = base::MakeAbsoluteFilePath(dest_folder);
  const std::optional<base::FilePath> followed =
      real_dest.empty() ? std::nullopt
                        : ResolveFollowingLinks(real_dest, entry_path.DirName().Append(target));
  if (!followed || !real_dest.IsParent(*followed)) {
    LogPrintf(2, __FILE__, __LINE__, "Won't create link with target outside extract dir %s",
              RedactPath(target).c_str());
    return false;
  }
  return base::CreateSymbolicLink(target, link);
}

bool UnzipImpl(int fd,
               EntryWriterFactory writer_factory,
               EntryFolderCreator folder_creator,
               UnzipSettings settings,
               EntryLinkWriter link_writer) {
  ZipReader reader;
  reader.SetEncoding(std::move(settings.encoding));
  reader.SetPassword(std::move(settings.password));
  if (!reader.OpenFromFd(fd)) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot open ZIP from file handle %d", fd);
    return false;
  }

  std::set<base::FilePath> links_made;
  uint64_t budget = settings.max_extracted_bytes;
  bool over_budget = false;
  while (const ZipEntry* entry = reader.Next()) {
    const base::FilePath& path = entry->path;
    bool failed = false;
    if (entry->is_unsafe) {
      LogPrintf(2, __FILE__, __LINE__, "Found unsafe entry %s in ZIP", RedactPath(path).c_str());
      failed = true;
    } else if (settings.entry_filter && !settings.entry_filter.Run(path)) {
      if (VLOG_IS_ON(1))
        base::LogMessage(__FILE__, __LINE__, "UnzipImpl", -1)
            << "Skipped ZIP entry " << RedactPath(path);
      continue;
    }

    if (!failed) {
      for (base::FilePath ancestor = path.DirName();; ancestor = ancestor.DirName()) {
        if (links_made.count(ancestor)) {
          LogPrintf(2, __FILE__, __LINE__, "Found entry %s in symlinked directory %s",
                    RedactPath(path).c_str(), RedactPath(ancestor).c_str());
          failed = true;
          break;
        }
        if (ancestor.DirName() == ancestor)
          break;
      }
    }

    if (failed) {
      // Reported above.
    } else if (entry->is_folder) {
      if (!folder_creator.Run(path)) {
        LogPrintf(2, __FILE__, __LINE__, "Cannot create directory %s", RedactPath(path).c_str());
        failed = true;
      }
    } else if (entry->is_link) {
      std::string target;
      if (!link_writer) {
        LogPrintf(2, __FILE__, __LINE__, "Skipping symbolic link %s", RedactPath(path).c_str());
        failed = true;
      } else if (!reader.ExtractEntryToString(kMaxLinkTargetBytes, &target)) {
        LogPrintf(2, __FILE__, __LINE__, "Failed to read link target %s", RedactPath(path).c_str());
        failed = true;
      } else if (!link_writer.Run(base::FilePath(target), path)) {
        LogPrintf(2, __FILE__, __LINE__, "Failed to create symbolic link %s",
                  RedactPath(path).c_str());
        failed = true;
      } else {
        links_made.insert(path);
      }
    } else {
      std::unique_ptr<EntryWriter> writer = writer_factory.Run(path);
      bool extracted = false;
      if (writer) {
        BudgetedEntryWriter budgeted(std::move(writer), &budget, &over_budget);
        extracted = settings.progress_callback
                        ? reader.ExtractEntry(&budgeted, settings.progress_callback)
                        : reader.ExtractEntry(&budgeted, ZipReader::kNoLimit);
      }
      if (!extracted) {
        LogPrintf(2, __FILE__, __LINE__, "Cannot extract file %s from ZIP",
                  RedactPath(path).c_str());
        failed = true;
      }
      if (over_budget) {
        // Plain: the same limit twice must still be reported twice.
        LogPrintfPlain(2, __FILE__, __LINE__,
                       "ZIP contents exceed the extraction limit of %llu bytes",
                       static_cast<unsigned long long>(settings.max_extracted_bytes));
        return false;
      }
    }

    if (failed && !settings.ignore_failures)
      return false;
  }
  return reader.ok();
}

namespace {

// The link writer of Unzip: CreateLinkInFolder, remembering the links made.
bool CreateAndRecordLink(const base::FilePath& dest_folder,
                         std::vector<base::FilePath>* links_made,
                         const base::FilePath& target,
                         const base::FilePath& entry_path) {
  if (!CreateLinkInFolder(dest_folder, target, entry_path))
    return false;
  links_made->push_back(entry_path);
  return true;
}

// Each link passed the checks when it was made, against the links that
// existed then; a later link can still change where an earlier one leads (a
// target "p/q/../../c" is inside until "p/q" becomes a link to "../c").
// Checked again on the finished tree: when any link leads outside
// |dest_folder| or into a loop, every link of the extraction is removed,
// since removing only some of them changes where the others lead. False in
// that case.
bool KeepLinksInside(const base::FilePath& dest_folder,
                     const std::vector<base::FilePath>& links_made) {
  if (links_made.empty())
    return true;
  const base::FilePath real_dest = base::MakeAbsoluteFilePath(dest_folder);
  const base::FilePath* escaping = nullptr;
  for (const base::FilePath& link : links_made) {
    const std::optional<base::FilePath> followed =
        real_dest.empty() ? std::nullopt : ResolveFollowingLinks(real_dest, link);
    if (!followed || !real_dest.IsParent(*followed)) {
      escaping = &link;
      break;
    }
  }
  if (!escaping)
    return true;
  LogPrintfPlain(2, __FILE__, __LINE__,
                 "Link %s leads outside extract dir or loops once later links are followed, "
                 "removing the %zu links of the archive",
                 RedactPath(*escaping).c_str(), links_made.size());
  for (const base::FilePath& link : links_made) {
    // The ancestors of a link made here are never links made here, so this
    // removes the link itself.
    base::DeleteFile(dest_folder.Append(link), false);
  }
  return false;
}

}  // namespace

bool Unzip(const base::FilePath& src_file,
           const base::FilePath& dest_folder,
           UnzipSettings settings,
           int32_t create_links) {
  base::File file(src_file, base::File::kFileOpen | base::File::kFileRead);
  if (!file.IsValid()) {
    const int error = errno;
    base::ErrnoLogMessage(__FILE__, __LINE__, "Unzip", base::LOGGING_ERROR, error)
        << "Cannot open " << RedactPath(src_file) << ": "
        << base::File::ErrorToString(file.error_details());
    return false;
  }
  // Outlives the callbacks below, which end with UnzipImpl.
  std::vector<base::FilePath> links_made;
  EntryLinkWriter link_writer;
  if (create_links == 1)
    link_writer = base::BindRepeating(&CreateAndRecordLink, dest_folder, &links_made);
  const bool extracted =
      UnzipImpl(file.GetPlatformFile(), base::BindRepeating(&MakePathEntryWriter, dest_folder),
                base::BindRepeating(&CreateEntryFolder, dest_folder), std::move(settings),
                std::move(link_writer));
  // Also after a failure: the links made until then stay.
  const bool links_inside = KeepLinksInside(dest_folder, links_made);
  return extracted && links_inside;
}

}  // namespace mirava
