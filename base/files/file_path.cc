/*
 * Takes POSIX paths apart and puts them together as text, without asking the file system. The
 * constructors cut at the first NUL, and the other operations work on text that is already cut.
 * DirName, BaseName and Append first normalise a copy with StripTrailingSeparatorsInternal;
 * GetComponents is built from DirName and BaseName, and the parent checks compare component lists.
 * The extension methods share FindExtensionStart, which settles where a single or double extension
 * begins.
 */
#include "base/files/file_path.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <ostream>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// Whole double extensions, then compression suffixes that join the extension
// before them when that one is short (".tar.gz" but not ".longname.gz").
constexpr const char* kCommonDoubleExtensions[] = {"user.js"};
// Compared without the dot and ignoring ASCII case, so "A.TAR.GZ" is treated like "a.tar.gz".
constexpr const char* kCompressionExtensions[] = {"gz", "z", "bz2", "bz"};

// Cuts |text| at its first NUL.
StringView CutAtNul(StringView text) {
  const size_t nul = text.find('\0');
  return nul == StringView::npos ? text : text.substr(0, nul);
}

bool AreAllSeparators(const std::string& text) {
  return std::all_of(text.begin(), text.end(), FilePath::IsSeparator);
}

// Characters a component may hold besides dots and still climb to the parent
// (trailing blanks are dropped by some file systems and shells).
bool IsDotOrBlank(char c) {
  return c == '.' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

// With no NUL inside, value().c_str() hands system calls the same text that the checks in this
// class looked at.
FilePath::FilePath(StringView path) : path_(CutAtNul(path)) {}

FilePath::FilePath(const char* data, size_t length)
    : FilePath(data ? StringView(data, length) : StringView()) {}

// static
FilePath FilePath::FromUtf16(StringView16 path) {
  return FilePath(UTF16ToUTF8(path));
}

// static
int FilePath::CompareIgnoreCase(const std::string& a, const std::string& b) {
  // strcasecmp promises only the sign of its result, so it is reduced to -1, 0 or 1. It reads C
  // strings, so text after a NUL in either argument does not count.
  const int result = strcasecmp(a.c_str(), b.c_str());
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

void FilePath::StripTrailingSeparatorsInternal() {
  // The first character is never stripped, so "/" stays. Two leading
  // separators name an alternate root and stay too, unless a third one was
  // just removed ("///" is plain "/").
  constexpr size_t kStart = 1;
  size_t last_stripped = std::string::npos;
  // "a//" becomes "a/" and then "a". For "//" the test at pos 2 fails and both separators stay.
  // For "///" the pass at pos 3 sets last_stripped to 3, which lets pos 2 be stripped too and
  // leaves "/".
  for (size_t pos = path_.size(); pos > kStart && IsSeparator(path_[pos - 1]); --pos) {
    if (pos != kStart + 1 || last_stripped == kStart + 2 || !IsSeparator(path_[kStart - 1])) {
      path_.resize(pos - 1);
      last_stripped = pos;
    }
  }
}

FilePath FilePath::StripTrailingSeparators() const {
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  return result;
}

// Cuts at the last separator, keeping the one or two that form a root: "/a" gives "/", "//a" gives
// "//". Roots and "." are their own parents, and the upward loops in GetComponents and
// CreateDirectoryAndGetError rely on that to end.
FilePath FilePath::DirName() const {
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  const size_t last_separator = result.path_.rfind(kSeparator);
  if (last_separator == std::string::npos) {
    result.path_.clear();
  } else if (last_separator == 0) {
    result.path_.resize(1);
  } else if (last_separator == 1 && IsSeparator(result.path_[0])) {
    result.path_.resize(2);
  } else {
    result.path_.resize(last_separator);
  }
  // Repeated separators inside the path leave some at the end after the cut: "a//b" is cut to "a/"
  // and becomes "a" here.
  result.StripTrailingSeparatorsInternal();
  if (result.path_.empty())
    result.path_ = kCurrentDirectory;
  return result;
}

FilePath FilePath::BaseName() const {
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  const size_t last_separator = result.path_.rfind(kSeparator);
  // The second condition fails when the separator is the last character, which after stripping
  // happens only for a root; the root is then kept whole.
  if (last_separator != std::string::npos && last_separator + 1 < result.path_.size()) {
    result.path_.erase(0, last_separator + 1);
  }
  return result;
}

FilePath FilePath::Append(StringView component) const {
  const StringView appended = CutAtNul(component);
  if (path_ == kCurrentDirectory && !appended.empty())
    return FilePath(appended);

  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  // After stripping, only a root can still end in a separator, so "/" with "b" gives "/b" and "a/"
  // with "b" gives "a/b". An empty component adds nothing, not even a separator.
  if (!appended.empty() && !result.path_.empty() && !IsSeparator(result.path_.back())) {
    result.path_.push_back(kSeparator);
  }
  result.path_.append(appended.data(), appended.size());
  return result;
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(StringView(component.path_));
}

std::vector<std::string> FilePath::GetComponents() const {
  std::vector<std::string> components;
  if (empty())
    return components;

  FilePath current = *this;
  FilePath parent = current.DirName();
  // Collects base names from the end upwards. "/a/b" yields "b" and "a", stops at "/" because it
  // is its own parent, adds "/" below and is then reversed.
  while (current != parent) {
    FilePath base = current.BaseName();
    // "///" differs from its parent "/" although both have the base name "/"; without this test
    // the root would be listed twice.
    if (!AreAllSeparators(base.path_))
      components.push_back(std::move(base.path_));
    current = std::move(parent);
    parent = current.DirName();
  }
  // What is left is a root, "." or a single component.
  FilePath base = current.BaseName();
  // A relative path ends its climb at ".", which is dropped here, so "a/b" gives {"a", "b"} and
  // "." gives no components.
  if (!base.empty() && base.path_ != kCurrentDirectory) {
    components.push_back(std::move(base.path_));
  }
  std::reverse(components.begin(), components.end());
  return components;
}

bool FilePath::IsParent(const FilePath& child) const {
  return AppendRelativePath(child, nullptr);
}

bool FilePath::AppendRelativePath(const FilePath& child, FilePath* path) const {
  const std::vector<std::string> parent_components = GetComponents();
  const std::vector<std::string> child_components = child.GetComponents();
  // The size test also keeps std::equal from reading past the end of the child's list. The path
  // "." has no components and so, like the empty path, is the parent of nothing.
  if (parent_components.empty() || parent_components.size() >= child_components.size()) {
    return false;
  }
  // Whole components are compared, so "/a" is a parent of "/a/b" but not of "/ab".
  if (!std::equal(parent_components.begin(), parent_components.end(), child_components.begin())) {
    return false;
  }
  if (path) {
    for (size_t i = parent_components.size(); i < child_components.size(); ++i) {
      *path = path->Append(child_components[i]);
    }
  }
  return true;
}

bool FilePath::ReferencesParent() const {
  // A cheap test that spares most paths the split into components. A name such as "a..b" passes it
  // but is turned down below, while ".. " and "..." count as references to the parent.
  if (path_.find(kParentDirectory) == std::string::npos)
    return false;
  for (const std::string& component : GetComponents()) {
    if (component.find(kParentDirectory) != std::string::npos &&
        std::all_of(component.begin(), component.end(), IsDotOrBlank)) {
      return true;
    }
  }
  return false;
}

// static
size_t FilePath::FindExtensionStart(const std::string& path) {
  if (path == kCurrentDirectory || path == kParentDirectory)
    return std::string::npos;
  const size_t last_dot = path.rfind(kExtensionSeparator);
  // A leading dot starts the extension, so ".profile" is all extension. Returning here also keeps
  // last_dot - 1 from wrapping around below.
  if (last_dot == std::string::npos || last_dot == 0)
    return last_dot;

  const size_t previous_dot = path.rfind(kExtensionSeparator, last_dot - 1);
  const size_t last_separator = path.rfind(kSeparator, last_dot - 1);
  // A previous dot that lies in an earlier component belongs to a directory name: in "a.b/c.gz"
  // only ".gz" is the extension.
  if (previous_dot == std::string::npos ||
      (last_separator != std::string::npos && previous_dot < last_separator)) {
    return last_dot;
  }

  const StringView after_previous = StringView(path).substr(previous_dot + 1);
  for (const char* extension : kCommonDoubleExtensions) {
    if (LowerCaseEqualsASCII(after_previous, extension))
      return previous_dot;
  }
  const StringView after_last = StringView(path).substr(last_dot + 1);
  const size_t distance = last_dot - previous_dot;
  for (const char* extension : kCompressionExtensions) {
    // The distance counts the previous dot, so one to four characters may stand between the dots.
    // In "a.tar.gz" the dots are at 1 and 5, distance 4, and the extension is ".tar.gz"; "a..gz"
    // has distance 1 and gives ".gz".
    if (LowerCaseEqualsASCII(after_last, extension) && distance > 1 && distance <= 5) {
      return previous_dot;
    }
  }
  return last_dot;
}

// static
bool FilePath::IsEmptyOrSpecialName(const std::string& name) {
  return name.empty() || name == kCurrentDirectory || name == kParentDirectory;
}

std::string FilePath::Extension() const {
  const FilePath base = BaseName();
  const size_t start = FindExtensionStart(base.path_);
  return start == std::string::npos ? std::string() : base.path_.substr(start);
}

FilePath FilePath::RemoveExtension() const {
  // FindExtensionStart runs on the whole path below and could pick a dot in a directory name. This
  // check on the base name prevents that: "a.b/c" has no extension and comes back unchanged
  // instead of as "a".
  if (Extension().empty())
    return *this;
  const size_t start = FindExtensionStart(path_);
  if (start == std::string::npos)
    return *this;
  return FilePath(StringView(path_).substr(0, start));
}

FilePath FilePath::InsertBeforeExtension(StringView suffix) const {
  const StringView inserted = CutAtNul(suffix);
  if (inserted.empty())
    return *this;
  if (IsEmptyOrSpecialName(BaseName().path_))
    return FilePath();

  // The two halves split at the same dot, so a double extension stays together: "a.tar.gz" with
  // "_1" gives "a_1.tar.gz".
  std::string result = RemoveExtension().path_;
  result.append(inserted.data(), inserted.size());
  result.append(Extension());
  return FilePath(result);
}

FilePath FilePath::AddExtension(StringView extension) const {
  if (IsEmptyOrSpecialName(BaseName().path_))
    return FilePath();
  const StringView added = CutAtNul(extension);
  if (added.empty() || added == StringView("."))
    return *this;

  std::string result = path_;
  // back() needs a non-empty path, which the base name check above ensures. A path that already
  // ends in a dot gets no second one: "a." with "txt" gives "a.txt".
  if (added[0] != kExtensionSeparator && result.back() != kExtensionSeparator) {
    result.push_back(kExtensionSeparator);
  }
  result.append(added.data(), added.size());
  return FilePath(result);
}

bool FilePath::MatchesExtension(StringView extension) const {
  // The whole extension is compared, so "a.tar.gz" matches ".tar.gz" but not ".gz".
  return EqualsCaseInsensitiveASCII(Extension(), extension);
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << path.value();
}

}  // namespace base
