/*
 * Runs Unzip on archives built for the purpose and judges it by the tree left on disk, the return
 * value and the logged text. The fixture hands out numbered archives and empty destinations inside
 * one temporary folder, so a test can extract many times without meeting the remains of an earlier
 * run. Names lists a destination with links left unfollowed, in the form the expected trees use,
 * while PathsLeadingOutside lets Python say where following those links would end. The larger
 * tests walk a table and take a fresh destination for each row. One test compares against the zip
 * and unzip commands, so those must be installed next to Python.
 */
#include "mirava_base/zip/unzip.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/mirava_base/zip/zip_archives.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

using files_test::ReadText;
using files_test::TempDir;
using files_test::WriteText;
using logger_test::HilogLines;
using zip_test::ArchiveEntry;
using zip_test::kFolderMode;
using zip_test::kLinkMode;

// The paths below |root|, sorted, one per line: folders end with "/" and
// links show as "path -> target".
std::string Names(const base::FilePath& root) {
  std::vector<std::string> names;
  // Folders still to be read, relative to |root|; the empty path is |root| itself. A worklist
  // replaces recursion, and the order it gives does not matter because the names are sorted at the
  // end.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    DIR* folder = opendir(root.Append(relative).value().c_str());
    if (!folder)
      continue;
    while (const struct dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      struct stat info;
      // lstat describes the link itself. With stat, a link to a folder would be entered as a
      // folder, and a pair such as a -> b, b -> a would give an error and vanish from the listing.
      if (lstat(root.Append(path).value().c_str(), &info) != 0)
        continue;
      if (S_ISLNK(info.st_mode)) {
        char target[4096];
        // readlink adds no terminating null, so the string is built from the returned length. A
        // failure returns -1 and shows as an empty target.
        const ssize_t length = readlink(root.Append(path).value().c_str(), target, sizeof(target));
        names.push_back(path + " -> " + std::string(target, length > 0 ? length : 0));
      } else if (S_ISDIR(info.st_mode)) {
        names.push_back(path + "/");
        pending.push_back(path);
      } else {
        names.push_back(path);
      }
    }
    closedir(folder);
  }
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const std::string& name : names)
    listing += (listing.empty() ? "" : "\n") + name;
  return listing;
}

// The paths below |root| whose real path (Python's, all links followed)
// lies outside it, one per line.
std::string PathsLeadingOutside(const base::FilePath& root) {
  // The separator after |root| keeps a sibling from passing as inside: "/t/out10/f" starts with
  // "/t/out1" but not with "/t/out1/". For the same reason a link that resolves to |root| itself
  // is listed too. os.walk names links to folders but does not descend into them.
  return test_support::RunPython(R"(
import os, sys
root = os.path.realpath(sys.stdin.read())
outside = []
for folder, dirs, files in os.walk(root):
    for name in dirs + files:
        full = os.path.join(folder, name)
        if not os.path.realpath(full).startswith(root + os.sep):
            outside.append(os.path.relpath(full, root))
sys.stdout.write('\n'.join(sorted(outside)))
)",
                                 root.value());
}

// Everything a test makes lives below folder_. The two counters only grow, so names stay distinct
// within a test; the first destination is "out1", a name that RelativeDestinationRefusesEveryLink
// spells out.
class UnzipTest : public ::testing::Test {
 protected:
  base::FilePath Archive(const std::vector<ArchiveEntry>& entries) {
    const base::FilePath path = folder_.Child("archive" + std::to_string(++archives_) + ".zip");
    zip_test::WritePythonZip(path, entries);
    return path;
  }

  // A new, empty destination folder.
  base::FilePath Destination() {
    const base::FilePath path = folder_.Child("out" + std::to_string(++destinations_));
    files_test::MakeDir(path);
    return path;
  }

  static std::string Run(const std::string& command) {
    // Starts as a failure, so the check below passes only if the command really reported exit code
    // 0.
    int exit_code = -1;
    const std::string output = test_support::RunCommand(command + " 2>&1", "", &exit_code);
    EXPECT_EQ(exit_code, 0) << command << "\n" << output;
    return output;
  }

  TempDir folder_;
  int archives_ = 0;
  int destinations_ = 0;
};

// Archives made by both independent writers, with folders, empty files,
// executables, links that stay inside and zip64 records, extract to the same
// tree as the reference extractor makes.
TEST_F(UnzipTest, ExtractsLikeTheReferenceExtractor) {
  const base::FilePath source = folder_.Child("source");
  // Relative targets start at the link's own folder: dir/link_to_dir leads to dir/sub, while
  // dir/sub/up_link leads to dir/top.txt, which does not exist. A dangling link that stays inside
  // is therefore expected to be made as well. The random bytes hardly compress, and the quoted
  // name holds a space and characters beyond ASCII.
  Run("mkdir -p " + source.value() + "/dir/sub " + source.value() + "/empty_dir && cd " +
      source.value() +
      " && printf 'top' > top.txt && : > empty && printf '#!/bin/sh\\n' > dir/run.sh && chmod "
      "755 dir/run.sh && head -c 100000 /dev/urandom > dir/sub/random.bin && printf 'x' > "
      "'dir/na\xC3\xAFve \xE4\xB8\xAD.txt' && ln -s top.txt link_to_file && ln -s sub "
      "dir/link_to_dir && ln -s ../top.txt dir/sub/up_link");

  struct Case {
    const char* name;
    base::FilePath archive;
  };
  std::vector<Case> cases;
  // -y stores links as links instead of the files they lead to, without which the check for links
  // below would fail. -fz forces zip64 records and -0 stores without compression.
  for (const char* options : {"-r -y", "-r -y -fz", "-r -y -0"}) {
    const base::FilePath archive =
        folder_.Child(std::string("infozip") + std::to_string(cases.size()) + ".zip");
    Run("cd " + source.value() + " && zip -q " + options + " " + archive.value() + " .");
    cases.push_back({options, archive});
  }
  // No entry lists "a/" or "a/b/", so extracting "a/b/c.txt" has to make them. It must come before
  // "a/link", because a link's folder is not made for it.
  const std::vector<ArchiveEntry> python_entries = {
      {"a/b/c.txt", "deep"},
      {"a/link", "b/c.txt", kLinkMode},
      {"stored.bin", std::string(70000, 's'), zip_test::kFileMode, false, true},
      {"deflated.bin", std::string(70000, 'd'), zip_test::kExecutableMode, true, true},
      {"folder/", "", kFolderMode},
      {"folder/inner", ""},
  };
  cases.push_back({"python", Archive(python_entries)});

  for (const Case& c : cases) {
    const base::FilePath ours = Destination();
    const base::FilePath reference = Destination();
    EXPECT_TRUE(Unzip(c.archive, ours, UnzipSettings(), /*create_links=*/1)) << c.name;
    Run("unzip -q " + c.archive.value() + " -d " + reference.value());
    // The listing covers paths, link targets, content hashes and the owner's execute bit, but not
    // modification times.
    const std::string listing = zip_test::TreeListing(reference);
    // Two trees that both lack links would compare equal, so the reference is first required to
    // hold one.
    EXPECT_NE(listing.find(" -> "), std::string::npos) << c.name << ": links expected";
    EXPECT_EQ(zip_test::TreeListing(ours), listing) << c.name;
  }
}

// Each row extracts a small archive into an empty destination and fixes four things: the return
// value, the exact tree left behind, that no path leads outside, and, where given, a logged text.
// The tree matters for failures too, since it shows which entries were finished before the stop
// and what was taken back.
TEST_F(UnzipTest, AppliesTheSafetyRules) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    // Passed on to Unzip: with 0 a link entry is refused, with 1 it is made if its target passes
    // the checks.
    int32_t create_links;
    bool ignore_failures;
    bool result;
    // The resulting tree (see Names), and a logged text.
    std::vector<std::string> tree;
    const char* logged;
  };
  // Targets must be judged by following links, not as text. "s/t/q/../../x" reads as "s/x", but q
  // leads to "s", so the two steps up end above the destination. Likewise "p/q/../../c" reads as
  // "c" until p/q leads to "c"; then one step up is the destination and the second is outside it.
  // That only shows once both links exist, so both are removed, and the result is false even with
  // failures ignored.
  const Case kCases[] = {
      {"parent names are renamed", {{"../x", "1"}}, 0, false, true, {"UP/", "UP/x"}, nullptr},
      {"absolute names are renamed",
       {{"/abs", "1"}},
       0,
       false,
       true,
       {"ROOT/", "ROOT/abs"},
       nullptr},
      {"a trailing .. is refused",
       {{"a/..", "1"}},
       0,
       false,
       false,
       {},
       "Found unsafe entry 'a/UP' in ZIP"},
      {"ignore_failures skips the bad entry",
       {{"a/..", "1"}, {"good", "2"}},
       0,
       true,
       true,
       {"good"},
       "Found unsafe entry"},
      {"links are refused unless asked for",
       {{"l", "target", kLinkMode}, {"after", "2"}},
       0,
       false,
       false,
       {},
       "Skipping symbolic link 'l'"},
      {"nothing below a link made by the archive",
       {{"sub/", "", kFolderMode}, {"l", "sub", kLinkMode}, {"l/f", "2"}},
       1,
       false,
       false,
       {"l -> sub", "sub/"},
       "Found entry 'l/f' in symlinked directory 'l'"},
      {"a link target outside",
       {{"l", "../x", kLinkMode}},
       1,
       false,
       false,
       {},
       "Won't create link with target outside extract dir '../x'"},
      {"an absolute link target",
       {{"l", "/etc/passwd", kLinkMode}},
       1,
       false,
       false,
       {},
       "Won't create link with an absolute target '/etc/passwd'"},
      {"a link target that leaves through an earlier link",
       {{"s/t/", "", kFolderMode}, {"s/t/q", "..", kLinkMode}, {"p", "s/t/q/../../x", kLinkMode}},
       1,
       false,
       false,
       {"s/", "s/t/", "s/t/q -> .."},
       "Won't create link with target outside extract dir 's/t/q/../../x'"},
      // Each link passes when it is made; "p/q" then redirects "a", one
      // level above the destination, and the deeper variant two levels.
      {"a later link redirects an earlier one",
       {{"c/", "", kFolderMode},
        {"a", "p/q/../../c", kLinkMode},
        {"p/", "", kFolderMode},
        {"p/q", "../c", kLinkMode}},
       1,
       false,
       false,
       {"c/", "p/"},
       "Link 'a' leads outside extract dir or loops once later links are followed, removing "
       "the 2 links"},
      {"a later link redirects an earlier one, deeper, failures ignored",
       {{"c/", "", kFolderMode},
        {"a", "p/q/r/../../../c", kLinkMode},
        {"p/q/", "", kFolderMode},
        {"p/q/r", "../../c", kLinkMode},
        {"f", "1"}},
       1,
       true,
       false,
       {"c/", "f", "p/", "p/q/"},
       "Link 'a' leads outside extract dir"},
      {"links that lead to each other",
       {{"a", "b", kLinkMode}, {"b", "a", kLinkMode}},
       1,
       false,
       false,
       {},
       "Link 'a' leads outside extract dir or loops"},
      // The link's folder is not made for it.
      {"a link in a folder the archive does not list",
       {{"d/e/l", "../f", kLinkMode}},
       1,
       false,
       false,
       {},
       "Failed to create symbolic link 'd/e/l'"},
  };
  for (const Case& c : kCases) {
    HilogLines lines;
    const base::FilePath destination = Destination();
    UnzipSettings settings;
    settings.ignore_failures = c.ignore_failures;
    EXPECT_EQ(Unzip(Archive(c.entries), destination, std::move(settings), c.create_links), c.result)
        << c.name;
    std::string expected;
    for (const std::string& line : c.tree)
      expected += (expected.empty() ? "" : "\n") + line;
    const std::string listing = Names(destination);
    // The whole tree is compared, so a leftover file or folder fails the row just as a missing one
    // does.
    EXPECT_EQ(listing, expected) << c.name;
    // The listing shows a link's text, not where it ends; this follows the links and so also
    // checks the expected tree itself.
    EXPECT_EQ(PathsLeadingOutside(destination), "") << c.name;
    if (c.logged) {
      EXPECT_FALSE(lines.With(c.logged).empty()) << c.name;
    }
  }
}

// An archive with no entries is valid: the result is true and the destination stays empty.
TEST_F(UnzipTest, ArchiveWithoutEntriesCreatesNothing) {
  const base::FilePath destination = Destination();
  EXPECT_TRUE(Unzip(Archive({}), destination, UnzipSettings(), 0));
  EXPECT_EQ(Names(destination), "");
}

TEST_F(UnzipTest, NeverOverwrites) {
  const base::FilePath archive = Archive({{"dir/", "", kFolderMode}, {"dir/a", "new"}});
  const base::FilePath destination = Destination();
  ASSERT_TRUE(Unzip(archive, destination, UnzipSettings(), 0));
  // Text that differs from the archive's "new" makes an overwrite visible in the second run.
  WriteText(destination.Append("dir/a"), "mine");

  HilogLines lines;
  EXPECT_FALSE(Unzip(archive, destination, UnzipSettings(), 0));
  EXPECT_EQ(ReadText(destination.Append("dir/a")), "mine");
  EXPECT_FALSE(lines.With("Cannot create file ").empty());
  // The message names "dir/a", so the second run got past "dir/", which already existed.
  EXPECT_FALSE(lines.With("Cannot extract file 'dir/a' from ZIP").empty());
}

// A relative destination is compared as given with the absolute target:
// every link is refused as outside, the other entries are extracted.
TEST_F(UnzipTest, RelativeDestinationRefusesEveryLink) {
  const base::FilePath inside = Archive({{"f", "1"}, {"l", "f", kLinkMode}});
  Destination();  // out1
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  // The working directory belongs to the whole process. It is restored before the result is
  // checked, so that a failed expectation cannot leave later tests in this folder.
  ASSERT_EQ(chdir(folder_.path().value().c_str()), 0);
  HilogLines lines;
  const bool result = Unzip(inside, base::FilePath("out1"), UnzipSettings(), 1);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_FALSE(result);
  // "f" stands before the link in the archive and is kept although the run ends with false.
  EXPECT_EQ(Names(folder_.Child("out1")), "f");
  EXPECT_FALSE(lines.With("Won't create link with target outside extract dir 'f'").empty());
}

// Downloads decide what an archive holds: an extraction writes at most the
// configured number of bytes, whatever the entries claim, and going over ends
// it with false even when failures are ignored.
TEST_F(UnzipTest, StopsAtTheSizeCap) {
  const base::FilePath three = Archive({{"a", std::string(1000, 'a')},
                                        {"b", std::string(1000, 'b')},
                                        {"c", std::string(1000, 'c')},
                                        {"d", ""}});
  // 64 MiB of zeros in about 64 KiB.
  const base::FilePath bomb = folder_.Child("bomb.zip");
  test_support::RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.stdin.read(), 'w', zipfile.ZIP_DEFLATED) as archive:
    archive.writestr('bomb', bytes(64 << 20))
    archive.writestr('after', b'x')
)",
                          bomb.value());
  struct Case {
    base::FilePath archive;
    uint64_t cap;
    bool ignore_failures;
    bool result;
    std::vector<std::string> files;
  };
  // The cap is inclusive and counts all entries together: a, b and c make exactly 3000, and the
  // empty "d" adds nothing. With 2999, "c" would go one byte over, so it leaves no file behind.
  // With 2500 "d" is missing although it needs no bytes, because passing the cap ends the run. The
  // bomb is 64 times its cap of 1048576 bytes, and "after" is not reached.
  const Case kCases[] = {
      {three, 3000, false, true, {"a", "b", "c", "d"}},
      {three, 2999, false, false, {"a", "b"}},
      {three, 2500, true, false, {"a", "b"}},
      {bomb, 1 << 20, false, false, {}},
      {bomb, 1 << 20, true, false, {}},
  };
  for (const Case& c : kCases) {
    HilogLines lines;
    const base::FilePath destination = Destination();
    UnzipSettings settings;
    settings.max_extracted_bytes = c.cap;
    settings.ignore_failures = c.ignore_failures;
    EXPECT_EQ(Unzip(c.archive, destination, std::move(settings), 0), c.result) << c.cap;
    // Looks for names the row does not expect as well, so a partly written file is noticed.
    for (const char* file : {"a", "b", "c", "d", "bomb", "after"}) {
      const bool expected = std::find(c.files.begin(), c.files.end(), file) != c.files.end();
      EXPECT_EQ(access(destination.Append(file).value().c_str(), F_OK) == 0, expected)
          << c.cap << " " << file;
    }
    // Going over the cap is the only failure in the table, so the message must be logged exactly
    // when the result is false.
    EXPECT_EQ(lines.With("ZIP contents exceed the extraction limit of").empty(), c.result) << c.cap;
  }
}

TEST_F(UnzipTest, FiltersAndReportsProgress) {
  const base::FilePath archive = Archive({{"keep/a", std::string(20000, 'a')},
                                          {"skip/b", std::string(5000, 'b')},
                                          {"keep/c", std::string(3000, 'c')}});
  uint64_t reported = 0;
  UnzipSettings settings;
  // The filter returns true for entries to keep. rfind with position 0 can match only at the
  // start, which makes it a prefix test.
  settings.entry_filter = base::BindRepeating(
      [](const base::FilePath& path) { return path.value().rfind("skip/", 0) != 0; });
  // The callback receives the bytes added since its last call, not a running total, so the test
  // sums them. The sum is written through a bound pointer, so |reported| must outlive the
  // extraction.
  settings.progress_callback =
      base::BindRepeating([](uint64_t* total, uint64_t bytes) { *total += bytes; }, &reported);
  const base::FilePath destination = Destination();
  EXPECT_TRUE(Unzip(archive, destination, std::move(settings), 0));
  // 20000 + 3000: the 5000 bytes of the filtered entry are not counted.
  EXPECT_EQ(reported, 23000u);
  EXPECT_EQ(ReadText(destination.Append("keep/c")), std::string(3000, 'c'));
  // A filtered entry does not get its parent folder made either.
  EXPECT_NE(access(destination.Append("skip").value().c_str(), F_OK), 0);
}

TEST_F(UnzipTest, MissingArchiveFails) {
  HilogLines lines;
  EXPECT_FALSE(Unzip(folder_.Child("missing.zip"), Destination(), UnzipSettings(), 0));
  EXPECT_FALSE(lines.With("Cannot open '" + folder_.Child("missing.zip").value() + "'").empty());
}

}  // namespace
}  // namespace mirava
