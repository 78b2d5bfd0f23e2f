// Test helpers: zip archives written by Python's zipfile, and listings of
// folder trees read by Python, so that the code under test never checks
// itself.
#ifndef TESTS_MIRAVA_BASE_ZIP_ZIP_ARCHIVES_H_
#define TESTS_MIRAVA_BASE_ZIP_ZIP_ARCHIVES_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace zip_test {

constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kExecutableMode = 0100755;
constexpr uint32_t kFolderMode = 040755;
constexpr uint32_t kLinkMode = 0120777;

struct ArchiveEntry {
  std::string name;
  // The contents, or a link's target.
  std::string data;
  // The Unix file type and permissions stored in the upper external
  // attributes.
  uint32_t mode = kFileMode;
  bool deflate = true;
  // Written with zip64 size fields although the entry is small.
  bool zip64 = false;
};

inline std::string Hex(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (unsigned char c : bytes) {
    snprintf(digits, sizeof(digits), "%02x", c);
    hex += digits;
  }
  return hex;
}

// Modification time of every entry: 2021-03-04 05:06:08.
inline void WritePythonZip(const base::FilePath& path, const std::vector<ArchiveEntry>& entries) {
  std::string input = Hex(path.value()) + "\n";
  for (const ArchiveEntry& entry : entries) {
    input += Hex(entry.name) + "|" + Hex(entry.data) + "|" + std::to_string(entry.mode) + "|" +
             (entry.deflate ? "1" : "0") + "|" + (entry.zip64 ? "1" : "0") + "\n";
  }
  test_support::RunPython(R"(
import sys, zipfile
lines = sys.stdin.read().splitlines()
with zipfile.ZipFile(bytes.fromhex(lines[0]).decode(), 'w') as archive:
    for line in lines[1:]:
        name, data, mode, deflate, zip64 = line.split('|')
        info = zipfile.ZipInfo(bytes.fromhex(name).decode(), date_time=(2021, 3, 4, 5, 6, 8))
        info.create_system = 3
        info.external_attr = int(mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED if deflate == '1' else zipfile.ZIP_STORED
        with archive.open(info, 'w', force_zip64=(zip64 == '1')) as out:
            out.write(bytes.fromhex(data))
)",
                          input);
}

// One line per path below |root|, sorted: "path/ dir", "path -> target" for
// links, "path x|- sha256" for files (x: the owner may execute it).
inline std::string TreeListing(const base::FilePath& root) {
  return test_support::RunPython(R"(
import hashlib, os, stat, sys
root = sys.stdin.read()
lines = []
for folder, dirs, files in os.walk(root):
    for name in dirs + files:
        full = os.path.join(folder, name)
        rel = os.path.relpath(full, root)
        info = os.lstat(full)
        if stat.S_ISLNK(info.st_mode):
            lines.append(rel + ' -> ' + os.readlink(full))
        elif stat.S_ISDIR(info.st_mode):
            lines.append(rel + '/ dir')
        else:
            with open(full, 'rb') as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            lines.append(rel + (' x ' if info.st_mode & 0o100 else ' - ') + digest)
sys.stdout.write('\n'.join(sorted(lines)))
)",
                                 root.value());
}

}  // namespace zip_test

#endif  // TESTS_MIRAVA_BASE_ZIP_ZIP_ARCHIVES_H_
