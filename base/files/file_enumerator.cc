/*
 * Walks a directory, and its subdirectories when asked, one directory at a time. Next hands out
 * entries from directory_entries_ and, when they run out, takes a path from pending_paths_ and has
 * ReadDirectory refill the list. ReadDirectory also queues the subdirectories it meets, which
 * drives the recursion. When links are followed, a set of visited device and inode pairs keeps
 * link cycles from making the walk endless.
 */
#include "base/files/file_enumerator.h"

#include <dirent.h>
#include <string.h>

#include <functional>

#include "base/strings/string_util.h"

namespace base {

FileEnumerator::FileInfo::FileInfo() {
  memset(&stat_, 0, sizeof(stat_));
}

Time FileEnumerator::FileInfo::GetLastModifiedTime() const {
  return Time::FromTimeT(stat_.st_mtime);
}

// Both parts count because an inode number is unique only within its device.
size_t FileEnumerator::DirectoryIdHash::operator()(const DirectoryId& id) const {
  const size_t device_hash = std::hash<uint64_t>()(static_cast<uint64_t>(id.device));
  const size_t inode_hash = std::hash<uint64_t>()(static_cast<uint64_t>(id.inode));
  return device_hash * 31 + inode_hash;
}

FileEnumerator::FileEnumerator(const FilePath& root, bool recursive, int file_types)
    : FileEnumerator(root, recursive, file_types, std::string(), kMatchOnly) {}

FileEnumerator::FileEnumerator(const FilePath& root,
                               bool recursive,
                               int file_types,
                               const std::string& pattern,
                               FolderSearchPolicy folder_search_policy)
    : recursive_(recursive),
      file_types_(file_types),
      pattern_(pattern),
      folder_search_policy_(folder_search_policy) {
  // Only a walk that follows links can come back to the root, so only then is the root marked in
  // advance. Otherwise lstat reports a link as a link, and it is never entered.
  if (recursive_ && !(file_types_ & kEnumShowSymLinks)) {
    struct stat root_stat;
    if (stat(root.value().c_str(), &root_stat) == 0)
      MarkVisited(root_stat);
  }
  pending_paths_.push(root);
}

FileEnumerator::~FileEnumerator() = default;

// Answers true the first time a directory is seen and false on later visits, whatever path led
// there.
bool FileEnumerator::MarkVisited(const struct stat& info) {
  return visited_directories_.insert(DirectoryId{info.st_dev, info.st_ino}).second;
}

FilePath FileEnumerator::Next() {
  ++current_directory_entry_;
  // This is a loop because a directory may yield no entries or fail to open; it goes on until
  // there is an entry or nothing is pending.
  while (current_directory_entry_ >= directory_entries_.size()) {
    if (pending_paths_.empty())
      return FilePath();
    // root_ is the directory being read, not the starting path, so appending an entry's name gives
    // its full path.
    root_ = pending_paths_.top().StripTrailingSeparators();
    pending_paths_.pop();
    ReadDirectory();
  }
  return root_.Append(directory_entries_[current_directory_entry_].filename_);
}

void FileEnumerator::ReadDirectory() {
  DIR* dir = opendir(root_.value().c_str());
  if (!dir)
    return;  // current_directory_entry_ stays past the end: next pending

  directory_entries_.clear();
  current_directory_entry_ = 0;
  const bool show_links = (file_types_ & kEnumShowSymLinks) != 0;
  while (struct dirent* dent = readdir(dir)) {
    const char* name = dent->d_name;
    const bool is_dot_dot = strcmp(name, "..") == 0;
    if (strcmp(name, ".") == 0 || (is_dot_dot && !(file_types_ & kEnumIncludeDotDot))) {
      continue;
    }
    const bool matched = pattern_.empty() || MatchFilePattern(pattern_, name);
    // A name that doesn't match can be dropped before the stat call, unless the policy still needs
    // to search inside directories with such names.
    if (!matched && (folder_search_policy_ == kMatchOnly || !recursive_))
      continue;

    FileInfo info;
    info.filename_ = name;
    const FilePath full_path = root_.Append(info.filename_);
    const int result = show_links ? lstat(full_path.value().c_str(), &info.stat_)
                                  : stat(full_path.value().c_str(), &info.stat_);
    // A zeroed mode is not a directory, so an entry that can't be examined, such as a dangling
    // link being followed, counts as a file and is never entered.
    if (result != 0)
      memset(&info.stat_, 0, sizeof(info.stat_));

    // ".." leads out of the tree being walked; it is only ever reported.
    if (recursive_ && !is_dot_dot && S_ISDIR(info.stat_.st_mode)) {
      // A link "a/loop" that points back to "a" has the same device and inode as "a", so it is not
      // queued again, though it can still be reported.
      if (show_links || MarkVisited(info.stat_))
        pending_paths_.push(full_path);
    }

    // Whatever is not a directory counts as a file here, including sockets and, when links are
    // shown, links to directories.
    const bool wanted =
        S_ISDIR(info.stat_.st_mode) ? (file_types_ & kEnumDirectories) : (file_types_ & kEnumFiles);
    if (matched && wanted)
      directory_entries_.push_back(std::move(info));
  }
  closedir(dir);

  // Below the root's matching directories everything is listed.
  if (folder_search_policy_ == kMatchOnly)
    pattern_.clear();
}

FileEnumerator::FileInfo FileEnumerator::GetInfo() const {
  // Past the last entry, the caller gets an empty name and zeroed data.
  if (current_directory_entry_ < directory_entries_.size()) {
    return directory_entries_[current_directory_entry_];
  }
  return FileInfo();
}

}  // namespace base
