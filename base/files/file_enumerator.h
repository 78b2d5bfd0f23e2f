// FileEnumerator: walks the entries of a directory, optionally its whole tree.
//
// Departures from the documented behaviour:
// - Visited folders by device. Described: the visited set holds inode numbers.
//   Here it holds (device, inode) pairs. Why: inode numbers repeat across file
//   systems: a folder on another device with the same number was skipped.
// - ".." never entered. Described: a recursive walk pushes every directory
//   entry that is not visited, ".." included with kEnumIncludeDotDot. Here ".."
//   is reported but never entered. Why: the walk left the tree through the
//   root's parent, and with kEnumShowSymLinks it never ended.
#ifndef BASE_FILES_FILE_ENUMERATOR_H_
#define BASE_FILES_FILE_ENUMERATOR_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <stack>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {

// Lists a directory one path per Next() call; the root itself is never
// returned. Entries come in the order the file system lists them; with
// |recursive| the walk goes depth first, the directory found last first.
// Directories are listed when the walk reaches them, so changes made to the
// tree meanwhile may or may not be seen.
//
// Without kEnumShowSymLinks, symbolic links are followed and every directory
// is listed at most once (a link back to an ancestor does not loop). With it,
// links are reported as themselves and never followed. ".." entries are
// returned with kEnumIncludeDotDot but never descended into, so a walk stays
// below its root.
//
// Directories that cannot be opened are skipped silently; entries whose stat
// fails are reported with all-zero information.
//
// One thread at a time; the object is not copyable.
class FileEnumerator {
 public:
  // The stat data of one entry and its name.
  class FileInfo {
   public:
    FileInfo();

    bool IsDirectory() const { return S_ISDIR(stat_.st_mode); }
    int64_t GetSize() const { return stat_.st_size; }
    // Whole seconds.
    Time GetLastModifiedTime() const;
    // The entry's name within its directory.
    FilePath GetName() const { return FilePath(filename_); }
    const struct stat& stat() const { return stat_; }

   private:
    friend class FileEnumerator;

    struct stat stat_;
    std::string filename_;
  };

  enum FileType {
    kEnumFiles = 1 << 0,        // everything that is not a directory
    kEnumDirectories = 1 << 1,  // directories
    kEnumIncludeDotDot = 1 << 2,
    kEnumShowSymLinks = 1 << 4,  // lstat; links are not followed
  };

  // How |pattern| applies to a recursive walk.
  enum FolderSearchPolicy {
    // Only the root's matching entries are returned and descended into; below
    // them everything is returned.
    kMatchOnly = 0,
    // Every directory is descended into; only matching names are returned, at
    // every depth.
    kMatchAll = 1,
  };

  // |pattern| is a shell pattern (fnmatch, no flags) on entry names; empty
  // matches every name.
  FileEnumerator(const FilePath& root, bool recursive, int file_types);
  FileEnumerator(const FilePath& root,
                 bool recursive,
                 int file_types,
                 const std::string& pattern,
                 FolderSearchPolicy folder_search_policy = kMatchOnly);
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;
  ~FileEnumerator();

  // The next path (root joined with the entry's name), or the empty path when
  // the walk is over.
  FilePath Next();

  // The entry of the path Next() returned last; all zero before the first
  // call and after the end.
  FileInfo GetInfo() const;

 private:
  // A directory's identity: inode numbers repeat across file systems.
  struct DirectoryId {
    dev_t device;
    ino_t inode;
    bool operator==(const DirectoryId& other) const {
      return device == other.device && inode == other.inode;
    }
  };
  struct DirectoryIdHash {
    size_t operator()(const DirectoryId& id) const;
  };

  // Lists |root_| into |entries_|, scheduling subdirectories.
  void ReadDirectory();
  // Records |info|'s directory as scheduled; false when it already was.
  bool MarkVisited(const struct stat& info);

  FilePath root_;
  const bool recursive_;
  const int file_types_;
  std::string pattern_;
  const FolderSearchPolicy folder_search_policy_;

  std::stack<FilePath> pending_paths_;
  std::unordered_set<DirectoryId, DirectoryIdHash> visited_directories_;
  std::vector<FileInfo> directory_entries_;
  // Position in directory_entries_ of the path Next() returned last.
  size_t current_directory_entry_ = 0;
};

}  // namespace base

#endif  // BASE_FILES_FILE_ENUMERATOR_H_
