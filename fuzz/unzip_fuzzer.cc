// Unzip into a fresh scratch folder, links allowed. Whatever the archive
// holds, every path the extraction leaves behind, with every symbolic link on
// the way followed (dangling ones included), lies inside the folder.
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/string_split.h"
#include "fuzz/fuzz_target.h"
#include "mirava_base/zip/unzip.h"

namespace {

// Enough for what a fuzz input can describe, small enough to stay fast.
constexpr uint64_t kMaxExtractedBytes = 4 << 20;
// As the kernel's limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// |path| (absolute) with every link followed, like realpath(3) but also past
// a component that does not exist, so a dangling link still names where it
// points. Null for a loop of links.
std::optional<std::string> Resolve(const std::string& path) {
  std::deque<std::string> todo;
  for (std::string& component :
       base::SplitString(path, "/", base::WhitespaceHandling::kKeep, base::SplitResult::kNonEmpty))
    todo.push_back(std::move(component));
  std::string resolved;  // "" is the root
  int links = 0;
  while (!todo.empty()) {
    const std::string component = todo.front();
    todo.pop_front();
    if (component == ".")
      continue;
    if (component == "..") {
      if (!resolved.empty())
        resolved.erase(resolved.rfind('/'));
      continue;
    }
    const std::string candidate = resolved + "/" + component;
    struct stat info;
    if (lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks)
        return std::nullopt;
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t length = readlink(candidate.c_str(), target.data(), PATH_MAX);
      FUZZ_CHECK(length >= 0);
      const std::string text(target.data(), static_cast<size_t>(length));
      if (!text.empty() && text[0] == '/')
        resolved.clear();
      std::vector<std::string> parts = base::SplitString(text, "/", base::WhitespaceHandling::kKeep,
                                                         base::SplitResult::kNonEmpty);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    resolved = candidate;
  }
  return resolved;
}

std::string* g_dest = nullptr;

int CheckEntry(const char* path, const struct stat* /*info*/, int /*type*/, struct FTW* /*ftw*/) {
  const std::optional<std::string> resolved = Resolve(path);
  if (resolved) {
    const bool inside =
        *resolved == *g_dest || resolved->compare(0, g_dest->size() + 1, *g_dest + "/") == 0;
    if (!inside)
      fprintf(stderr, "%s resolves to %s, outside %s\n", path, resolved->c_str(), g_dest->c_str());
    FUZZ_CHECK(inside);
  }
  return 0;
}

}  // namespace

MIRAVA_FUZZ_TARGET(unzip) {
  const base::FilePath scratch(mirava_fuzz::ScratchFolder());
  const base::FilePath archive = scratch.Append("archive.zip");
  const base::FilePath dest = scratch.Append("unzipped");
  base::DeletePathRecursively(dest);
  FUZZ_CHECK(base::CreateDirectory(dest));
  FUZZ_CHECK(base::WriteFile(archive, reinterpret_cast<const char*>(data),
                             static_cast<int>(size)) == static_cast<int>(size));

  mirava::UnzipSettings settings;
  settings.max_extracted_bytes = kMaxExtractedBytes;
  settings.ignore_failures = true;
  mirava::Unzip(archive, dest, std::move(settings), 1);

  char real_dest[PATH_MAX];
  FUZZ_CHECK(realpath(dest.value().c_str(), real_dest));
  std::string dest_text = real_dest;
  g_dest = &dest_text;
  FUZZ_CHECK(nftw(real_dest, CheckEntry, 16, FTW_PHYS) == 0);
  g_dest = nullptr;
  return 0;
}
