// FilePath: a POSIX path as a value. Pure text manipulation; nothing here
// touches the file system (see file_util.h for that).
//
// Departures from the documented behaviour:
// - Empty parent. Described: IsParent and AppendRelativePath answer true when
//   this path is a strict component-wise prefix of the child, which the empty
//   path is of every path. Here the empty path is the parent of nothing. Why:
//   the empty path means no path; unzip's containment checks would have passed
//   every entry for an empty destination.
#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <stddef.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "base/strings/string_view.h"

namespace base {

// Holds one UTF-8 path text. "/" is the only separator; a path that begins
// with "/" is absolute, and one that begins with exactly "//" keeps both
// leading separators (an alternate root). The empty path is valid and means
// "no path". Texts are cut at their first NUL when a path is made, so a
// FilePath never holds a NUL.
//
// A FilePath is a plain value: any thread may use its own copies; a shared
// instance may be read concurrently but not modified. No operation fails or
// throws; operations that cannot produce a sensible path answer the empty
// path.
class FilePath {
 public:
  static constexpr char kSeparator = '/';
  static constexpr char kExtensionSeparator = '.';
  static constexpr const char kCurrentDirectory[] = ".";
  static constexpr const char kParentDirectory[] = "..";

  FilePath() = default;
  explicit FilePath(StringView path);
  FilePath(const char* data, size_t length);
  FilePath(const FilePath&) = default;
  FilePath(FilePath&&) noexcept = default;
  FilePath& operator=(const FilePath&) = default;
  FilePath& operator=(FilePath&&) noexcept = default;

  // Converts UTF-16 text to UTF-8 first; unpaired surrogates become U+FFFD.
  static FilePath FromUtf16(StringView16 path);

  static bool IsSeparator(char c) { return c == kSeparator; }

  // -1, 0 or 1 as strcasecmp orders the two texts.
  static int CompareIgnoreCase(const std::string& a, const std::string& b);

  const std::string& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  void clear() { path_.clear(); }

  bool operator==(const FilePath& other) const { return path_ == other.path_; }
  bool operator!=(const FilePath& other) const { return path_ != other.path_; }
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

  // The parent directory: "." for a single relative component (and for the
  // empty path), "/" or "//" for a path directly below a root.
  FilePath DirName() const;
  // The last component; a root ("/", "//") is its own base name.
  FilePath BaseName() const;

  // Joins a relative |component| (cut at its first NUL) to this path with a
  // single separator. Appending to "." gives the component alone; appending to
  // the empty path gives the component.
  FilePath Append(StringView component) const;
  FilePath Append(const FilePath& component) const;

  // A copy without trailing separators; roots ("/", "//") are kept.
  FilePath StripTrailingSeparators() const;

  bool IsAbsolute() const { return !path_.empty() && IsSeparator(path_[0]); }

  // The components, root first: "/a/b" gives {"/", "a", "b"}, "./a" gives {"a"}.
  std::vector<std::string> GetComponents() const;

  // True when this path is a strict component-wise prefix of |child|.
  bool IsParent(const FilePath& child) const;
  // As IsParent; on success the components of |child| below this path are
  // appended to |path| (when not null) one by one.
  bool AppendRelativePath(const FilePath& child, FilePath* path) const;

  // True when some component is made only of dots and whitespace and holds
  // "..", so that the path may climb out of the folder it is joined to.
  // Anything that opens paths built from outside input checks this.
  bool ReferencesParent() const;

  // The extension of the base name with its leading ".", or empty. Double
  // extensions such as ".tar.gz" and ".user.js" count as one.
  std::string Extension() const;
  FilePath RemoveExtension() const;
  // "a/b.txt" with suffix "_1" gives "a/b_1.txt". An empty base name, "." or
  // ".." gives the empty path.
  FilePath InsertBeforeExtension(StringView suffix) const;
  // "a" with "txt" or ".txt" gives "a.txt". An empty base name, "." or ".."
  // gives the empty path.
  FilePath AddExtension(StringView extension) const;
  // ASCII case-insensitive comparison with Extension(); |extension| includes
  // its leading ".".
  bool MatchesExtension(StringView extension) const;

 private:
  // Position of the "." that starts the extension of |path|, or npos.
  static size_t FindExtensionStart(const std::string& path);
  static bool IsEmptyOrSpecialName(const std::string& name);

  void StripTrailingSeparatorsInternal();

  std::string path_;
};

// Writes the path text (for logs and test failure messages).
std::ostream& operator<<(std::ostream& out, const FilePath& path);

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_
