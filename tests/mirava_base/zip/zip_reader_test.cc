/*
 * Drives ZipReader directly, below the level of Unzip: opening from memory or a descriptor,
 * walking with Next, and extracting into a writer or a string. A typical test builds an archive,
 * opens it, calls Next to select an entry and then extracts that entry; ok() afterwards tells a
 * normal end of the walk from an error, since Next returns null for both. RecordingWriter keeps
 * what the reader hands over, so limits, failures and metadata can be checked without files, and
 * PathEntryWriter is tested at the end with real ones. Python's zipfile writes the well-formed
 * archives, while CraftArchive lays out records by hand where sizes, checksums or counts must
 * disagree with the data.
 */
#include "mirava_base/zip/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/bind.h"
#include "base/files/file.h"
#include "gtest/gtest.h"
#include "mirava_base/zip/path_entry_writer.h"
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

// Bytes that deflate only a little, so that entries span several chunks.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // The start value is fixed, so equal sizes give equal bytes and a test can call Pattern again to
  // get the expected contents. A shorter pattern is a prefix of a longer one.
  uint32_t state = 12345;
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined; a signed state could overflow.
    state = state * 1103515245 + 12345;
    // Takes the top byte, because the low bits of such a generator repeat after short periods and
    // would compress well.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Records what the reader hands to a writer.
class RecordingWriter : public EntryWriter {
 public:
  bool PrepareOutput() override { return true; }
  // Accepts every chunk, so an extraction into this writer stops early only because of a limit or
  // the archive itself.
  bool WriteChunk(const char* data, int32_t count) override {
    bytes.append(data, static_cast<size_t>(count));
    return true;
  }
  void SetModifiedTime(base::Time time) override { modified_time = time; }
  void SetPermissions(int32_t mode) override { permissions = mode; }
  void OnFailure() override { failed = true; }

  std::string bytes;
  base::Time modified_time;
  // -1 is no valid mode, so it shows that SetPermissions was not called. The reader is expected to
  // call it only for a complete entry.
  int32_t permissions = -1;
  // Nothing resets this or the collected bytes, so each extraction needs a new writer.
  bool failed = false;
};

// Archives made by MakeArchive share the name "archive.zip", so a second call replaces the first
// file. Tests work on the returned bytes; the latest file also stays on disk for a test that wants
// to open it by descriptor.
class ZipReaderTest : public ::testing::Test {
 protected:
  // Writes the entries with Python and returns the archive's bytes.
  std::string MakeArchive(const std::vector<ArchiveEntry>& entries) {
    const base::FilePath path = folder_.Child("archive.zip");
    // Without this, a Python run that failed before opening the file would leave the previous
    // archive to be read back as the new one.
    unlink(path.value().c_str());
    zip_test::WritePythonZip(path, entries);
    return ReadText(path);
  }

  TempDir folder_;
};

// Checks how raw names become paths. A ".." component turns into "UP", "." into "DOT", leading
// slashes into "ROOT/", and repeated slashes inside a name into one. An entry is flagged unsafe
// only when its last component is "." or "..": "a/.." is, "a/../b" is not. "./" ends in a slash,
// so it is the folder "DOT/" and not flagged.
TEST_F(ZipReaderTest, RewritesNamesIntoSafeRelativePaths) {
  struct Case {
    const char* name;
    const char* path;
    bool is_unsafe;
    bool is_folder;
  };
  // The bytes EF BF BD are U+FFFD in UTF-8, which replaces each control character and each of : "
  // * < > ? | and the backslash, one for one. The expected text for "a:b" is split into two
  // literals because a hex escape takes in every hex digit that follows, and "b" is one.
  const Case kCases[] = {
      {"plain/file.txt", "plain/file.txt", false, false},
      {"../x", "UP/x", false, false},
      {"a/../b", "a/UP/b", false, false},
      {"a/..", "a/UP", true, false},
      {"..", "UP", true, false},
      {"a/.", "a/DOT", true, false},
      {"./", "DOT/", false, true},
      {"/abs", "ROOT/abs", false, false},
      {"//x//y", "ROOT/x/y", false, false},
      {"a//b/", "a/b/", false, true},
      {"a:b",
       "a\xEF\xBF\xBD"
       "b",
       false, false},
      {"q\"*<>?|\\.txt",
       "q\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt",
       false, false},
      {"\x01tab\t", "\xEF\xBF\xBDtab\xEF\xBF\xBD", false, false},
      {"na\xC3\xAFve/\xE4\xB8\xAD", "na\xC3\xAFve/\xE4\xB8\xAD", false, false},
  };
  std::vector<ArchiveEntry> entries;
  // A name ending in "/" gets the folder mode, so mode and name agree. The index of the last
  // character needs names that are not empty, which holds for this table.
  for (const Case& c : kCases)
    entries.push_back(
        {c.name, "",
         c.name[strlen(c.name) - 1] == '/' ? zip_test::kFolderMode : zip_test::kFileMode});
  const std::string archive = MakeArchive(entries);

  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  for (const Case& c : kCases) {
    // Entries come back in the order they were written, so the table can be walked a second time
    // beside the reader.
    const ZipEntry* entry = reader.Next();
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->raw_name, c.name);
    EXPECT_EQ(entry->path.value(), c.path) << c.name;
    EXPECT_EQ(entry->is_unsafe, c.is_unsafe) << c.name;
    EXPECT_EQ(entry->is_folder, c.is_folder) << c.name;
  }
  // Null alone could also mean an error; only together with ok() does it show that the directory
  // was read to its end.
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_TRUE(reader.ok());
}

TEST_F(ZipReaderTest, DescribesEntries) {
  const std::string archive = MakeArchive({
      {"tool", "#!/bin/sh\n", zip_test::kExecutableMode},
      {"folder/", "", zip_test::kFolderMode},
      {"link", "tool", zip_test::kLinkMode},
      {"big", Pattern(70000), zip_test::kFileMode, /*deflate=*/false, /*zip64=*/true},
  });
  // The fields run year, month, day of week, day of month, then the time of day. The day of week
  // is left at 0. The archive's time carries no zone and is expected to be read as UTC; its
  // seconds are even because zip times count in steps of two.
  base::Time::Exploded exploded = {2021, 3, 0, 4, 5, 6, 8, 0};
  base::Time expected_time;
  ASSERT_TRUE(base::Time::FromUTCExploded(exploded, &expected_time));

  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  const ZipEntry* tool = reader.Next();
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->size, 10);
  // The archive stores 0100755; the file type bits are cut off and only the permission bits
  // remain.
  EXPECT_EQ(tool->permissions, 0755u);
  EXPECT_EQ(tool->modified_time, expected_time);
  EXPECT_FALSE(tool->is_link || tool->is_folder || tool->is_encrypted || tool->is_aes);
  RecordingWriter writer;
  EXPECT_TRUE(reader.ExtractEntry(&writer));
  EXPECT_EQ(writer.bytes, "#!/bin/sh\n");
  EXPECT_EQ(writer.permissions, 0755);
  EXPECT_EQ(writer.modified_time, expected_time);

  // The folder entry is not extracted; calling Next again simply moves on from it.
  const ZipEntry* folder = reader.Next();
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->is_folder);
  EXPECT_FALSE(folder->is_link);

  const ZipEntry* link = reader.Next();
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->is_link);
  std::string target;
  // A link's target is stored as the entry's data, so it is read like a small file. The limit of
  // 100 leaves room for its 4 bytes.
  EXPECT_TRUE(reader.ExtractEntryToString(100, &target));
  EXPECT_EQ(target, "tool");

  const ZipEntry* big = reader.Next();
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size, 70000);
  std::string contents;
  EXPECT_TRUE(reader.ExtractEntryToString(ZipReader::kNoLimit, &contents));
  EXPECT_EQ(contents, Pattern(70000));
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_TRUE(reader.ok());
}

// The zip library on this system may be built without decryption; either
// way a wrong password never yields data, and the right one yields the
// original bytes or nothing.
TEST_F(ZipReaderTest, EncryptedEntriesNeedThePassword) {
  WriteText(folder_.Child("secret.txt"), "the secret");
  int exit_code = -1;
  // -P selects the traditional zip encryption, which is why the entry counts as encrypted but not
  // as AES.
  test_support::RunCommand(
      "cd " + folder_.path().value() + " && zip -q -P pass1 enc.zip secret.txt", "", &exit_code);
  ASSERT_EQ(exit_code, 0);
  const std::string archive = ReadText(folder_.Child("enc.zip"));

  for (const char* password : {"pass1", "wrong", ""}) {
    ZipReader reader;
    reader.SetPassword(password);
    ASSERT_TRUE(reader.OpenFromString(archive));
    const ZipEntry* entry = reader.Next();
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_encrypted);
    EXPECT_FALSE(entry->is_aes);
    RecordingWriter writer;
    const bool extracted = reader.ExtractEntry(&writer);
    // When the library cannot decrypt, even the right password fails and takes the other branch,
    // which then expects no plain text either.
    if (std::string(password) == "pass1" && extracted) {
      EXPECT_EQ(writer.bytes, "the secret");
    } else {
      EXPECT_FALSE(extracted) << password;
      // Asks only that the plain text did not come out. A wrong key may still deliver garbled
      // bytes before the error is noticed, so the writer need not be empty.
      EXPECT_NE(writer.bytes, "the secret") << password;
    }
  }
}

// An archive without entries still consists of an end record, so it opens and the walk ends
// without error. Input that lacks even that record is refused when opening.
TEST_F(ZipReaderTest, ArchiveWithoutEntriesEndsAtOnce) {
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(MakeArchive({})));
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_TRUE(reader.ok());

  ZipReader empty_input;
  EXPECT_FALSE(empty_input.OpenFromString(""));
}

// The entry without a name cannot be given a path. Next returns "first", then null with ok()
// false, and "third" is never reached. The error is lasting: a further call returns null again
// without logging a second time.
TEST_F(ZipReaderTest, EmptyNameEndsTheWalkWithAnError) {
  const std::string archive = MakeArchive({{"first", "1"}, {"", "2"}, {"third", "3"}});
  struct Case {
    const char* encoding;
    const char* logged;
  };
  const Case kCases[] = {
      {"", "Cannot convert path from encoding UTF-8"},
      {"GBK", "Cannot convert path from encoding GBK"},
  };
  for (const Case& c : kCases) {
    HilogLines lines;
    ZipReader reader;
    reader.SetEncoding(c.encoding);
    ASSERT_TRUE(reader.OpenFromString(archive));
    ASSERT_NE(reader.Next(), nullptr);
    EXPECT_EQ(reader.Next(), nullptr);
    EXPECT_FALSE(reader.ok());
    EXPECT_EQ(reader.Next(), nullptr);
    EXPECT_EQ(lines.With(c.logged).size(), 1u) << c.encoding;
  }
}

// The limit is inclusive, and the bytes up to it are delivered even when the extraction then
// counts as failed. Only a complete entry gets its permissions set, and only an incomplete one
// ends in OnFailure.
TEST_F(ZipReaderTest, ExtractionStopsAtTheByteLimit) {
  const std::string contents = Pattern(20000);
  const std::string archive = MakeArchive({{"data", contents}});
  struct Case {
    uint64_t max_bytes;
    bool complete;
    size_t written;
  };
  // Covers the entry's exact size and one byte to either side, then limits on the edge of a chunk:
  // the reader works in chunks of 8192 bytes, so 8192 and 16384 end exactly after one and two.
  const Case kCases[] = {
      {20000, true, 20000}, {20001, true, 20000}, {19999, false, 19999}, {16384, false, 16384},
      {8192, false, 8192},  {1, false, 1},        {0, false, 0},
  };
  for (const Case& c : kCases) {
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(archive));
    ASSERT_NE(reader.Next(), nullptr);
    RecordingWriter writer;
    EXPECT_EQ(reader.ExtractEntry(&writer, c.max_bytes), c.complete) << c.max_bytes;
    EXPECT_EQ(writer.bytes, contents.substr(0, c.written)) << c.max_bytes;
    EXPECT_EQ(writer.failed, !c.complete) << c.max_bytes;
    EXPECT_EQ(writer.permissions != -1, c.complete) << c.max_bytes;

    std::string text;
    // The same entry is extracted a second time without Next, so reading must start again from its
    // first byte. At a limit of 0 the string version returns true with no text, where the writer
    // version returned false.
    EXPECT_EQ(reader.ExtractEntryToString(c.max_bytes, &text), c.complete || c.max_bytes == 0);
    EXPECT_EQ(text, contents.substr(0, c.written)) << c.max_bytes;
  }
}

TEST_F(ZipReaderTest, DescriptorAndMemoryReadTheSameArchive) {
  const std::vector<ArchiveEntry> entries = {
      {"a.txt", "alpha"}, {"dir/b.bin", Pattern(30000)}, {"dir/c", "", zip_test::kFileMode, false}};
  MakeArchive(entries);
  const std::string archive = ReadText(folder_.Child("archive.zip"));
  const int fd = open(folder_.Child("archive.zip").value().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::vector<std::string> from_fd;
  std::vector<std::string> from_memory;
  {
    // Both readers end with this block, so the descriptor check further down also covers what
    // their destructors do.
    ZipReader by_fd;
    ASSERT_TRUE(by_fd.OpenFromFd(fd));
    ZipReader by_memory;
    ASSERT_TRUE(by_memory.OpenFromString(archive));
    for (const ZipEntry* entry = by_fd.Next(); entry; entry = by_fd.Next()) {
      std::string contents;
      EXPECT_TRUE(by_fd.ExtractEntryToString(ZipReader::kNoLimit, &contents));
      // |entry| is used after the extraction, so the pointer has to stay valid until the following
      // Next.
      from_fd.push_back(entry->path.value() + "=" + contents);
    }
    for (const ZipEntry* entry = by_memory.Next(); entry; entry = by_memory.Next()) {
      std::string contents;
      EXPECT_TRUE(by_memory.ExtractEntryToString(ZipReader::kNoLimit, &contents));
      from_memory.push_back(entry->path.value() + "=" + contents);
    }
    EXPECT_TRUE(by_fd.ok());
    EXPECT_TRUE(by_memory.ok());
  }
  // Stops here if an entry is missing, because the loop below indexes |from_fd| by the number of
  // entries written.
  ASSERT_EQ(from_fd.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(from_fd[i], entries[i].name + "=" + entries[i].data);
  EXPECT_EQ(from_memory, from_fd);

  // The reader worked on its own descriptor: the caller's is still open.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
}

TEST_F(ZipReaderTest, DamagedArchivesFail) {
  const std::string contents = Pattern(5000);
  // Stored without compression, so the contents appear unchanged in the archive and can be found
  // by searching for them.
  const std::string stored = MakeArchive({{"data", contents, zip_test::kFileMode, false}});

  // A changed byte in the data: the checksum fails when the entry ends.
  std::string corrupt = stored;
  const size_t at = corrupt.find(contents.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  // Byte 100 of the 5000 lies well inside the data, so all records stay intact. XOR with a value
  // other than zero is certain to change the byte.
  corrupt[at + 100] ^= 0x55;
  {
    HilogLines lines;
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(corrupt));
    ASSERT_NE(reader.Next(), nullptr);
    RecordingWriter writer;
    EXPECT_FALSE(reader.ExtractEntry(&writer));
    EXPECT_TRUE(writer.failed);
    EXPECT_EQ(lines.With("UNZ_CRCERROR").size(), 1u);
  }

  // Cut archives have no end record.
  for (size_t length : {stored.size() - 22, stored.size() / 2, size_t{10}}) {
    // An end record without a comment takes 22 bytes, so the first length removes exactly that
    // record and keeps everything before it. The last length, 10, is shorter than any end record.
    const std::string cut = stored.substr(0, length);
    ZipReader reader;
    EXPECT_FALSE(reader.OpenFromString(cut)) << length;
  }
}

// The central directory claims 2^61 bytes for a small entry: the entry must
// not pass as whole, and the claim must not decide an allocation.
TEST_F(ZipReaderTest, ForgedSizeIsNotTrusted) {
  const base::FilePath path = folder_.Child("forged.zip");
  // zipfile writes the central directory when the archive is closed, so changing file_size after
  // the entry was written alters only the size recorded there. The 1000 bytes of data and their
  // checksum stay right.
  test_support::RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.stdin.read(), 'w') as archive:
    with archive.open('data', 'w', force_zip64=True) as out:
        out.write(b'x' * 1000)
    archive.infolist()[0].file_size = 2 ** 61
)",
                          path.value());
  HilogLines lines;
  const std::string archive = ReadText(path);
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  const ZipEntry* entry = reader.Next();
  ASSERT_NE(entry, nullptr);
  // The claimed size is reported as it stands, so users of ZipEntry must not take it for the
  // amount of data.
  EXPECT_EQ(entry->size, int64_t{1} << 61);
  std::string contents;
  // Without a limit the reader goes on until the data runs out after 1000 bytes, far short of
  // 2^61, and that must count as a damaged archive and not as success.
  EXPECT_FALSE(reader.ExtractEntryToString(ZipReader::kNoLimit, &contents));
  EXPECT_EQ(lines.With("UNZ_BADZIPFILE").size(), 1u);
}

// One entry "data", written field by field so that the records can say
// what the zipfile module would never write. A 16 KiB archive comment
// follows: believing a zip64 entry to be 4 GiB long, the zip library reads
// its data in 16 KiB blocks and fails a block that the file cannot fill.
struct CraftedEntry {
  // The checksum is computed from these bytes before any change to the body. The tests fill this
  // struct by position, as in {contents, false, -1, true}, so the order of the fields must be
  // kept.
  std::string data;
  bool deflate = false;
  // The uncompressed size the records give; -1: the data's own.
  int64_t recorded_size = -1;
  // Sizes in a zip64 extra field, the 32-bit fields all ones.
  bool zip64 = false;
  // A stored byte changed after the checksum was taken; -1: none.
  int64_t flipped_byte = -1;
  // A zip64 end record claiming this many entries; -1: the plain end record.
  int64_t claimed_entries = -1;
};

// Writes the archive to |path| and returns its bytes. The fields go to Python as one line split at
// "|"; path and data travel as hex, so no byte in them can be taken for a separator.
std::string CraftArchive(const base::FilePath& path, const CraftedEntry& entry) {
  // The file is the local header, the body, the central directory and the end record, in that
  // order. Both headers carry the same recorded size, while the packed size is the body's true
  // length. When a count is claimed, a zip64 end record and its locator go in before the plain end
  // record, whose count of 0xFFFF sends readers to them. The directory size is then taken as
  // end64_at - central_at, so that it leaves those two records out.
  test_support::RunPython(R"(
import struct, sys, zlib
path, data, deflate, recorded, zip64, flipped, claimed = sys.stdin.read().split('|')
path, data, deflate = bytes.fromhex(path).decode(), bytes.fromhex(data), deflate == '1'
recorded, zip64, flipped, claimed = int(recorded), zip64 == '1', int(flipped), int(claimed)
crc = zlib.crc32(data)
body = data
if deflate:
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = packer.compress(data) + packer.flush()
if flipped >= 0:
    body = body[:flipped] + bytes([body[flipped] ^ 0x55]) + body[flipped + 1:]
size = len(data) if recorded < 0 else recorded
method, name = (8 if deflate else 0), b'data'
if zip64:
    extra, size32, packed32 = struct.pack('<HHQQ', 1, 16, size, len(body)), 0xFFFFFFFF, 0xFFFFFFFF
else:
    extra, size32, packed32 = b'', size, len(body)
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, method, 0, 0x21, crc, packed32, size32,
                    len(name), len(extra)) + name + extra
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 45, 0, method, 0, 0x21, crc,
                      packed32, size32, len(name), len(extra), 0, 0, 0, 0o100644 << 16,
                      0) + name + extra
comment = b'c' * 16384
central_at, count = len(local) + len(body), 1
if claimed >= 0:
    end64_at = central_at + len(central)
    central += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, claimed, claimed,
                           len(central), central_at)
    central += struct.pack('<IIQI', 0x07064b50, 0, end64_at, 1)
    count = 0xFFFF
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, end64_at - central_at
                  if claimed >= 0 else len(central), central_at, len(comment)) + comment
with open(path, 'wb') as out:
    out.write(local + body + central + end)
)",
                          zip_test::Hex(path.value()) + "|" + zip_test::Hex(entry.data) + "|" +
                              (entry.deflate ? "1" : "0") + "|" +
                              std::to_string(entry.recorded_size) + "|" +
                              (entry.zip64 ? "1" : "0") + "|" + std::to_string(entry.flipped_byte) +
                              "|" + std::to_string(entry.claimed_entries));
  return ReadText(path);
}

// Archives whose records and data disagree: an extraction is true only for
// exactly the recorded bytes with the recorded checksum. The zip library
// counts a zip64 entry's sizes as all ones and so never ends such an entry
// or checks its checksum by itself; the reader bounds and checks it.
TEST_F(ZipReaderTest, ExtractionHoldsTheDataToItsRecords) {
  const std::string contents = Pattern(20000);
  struct Case {
    const char* name;
    CraftedEntry entry;
    uint64_t max_bytes;
    // The size ZipEntry must report: the recorded one, even where the data is shorter.
    int64_t size;
    bool complete;
    // Bytes that reach the writer, counted for failed extractions as well.
    size_t written;
    const char* logged;  // null: nothing
  };
  // The checksum is known only at the end, so the changed byte at 12345 does not keep any of the
  // 20000 bytes from the writer; only the result tells that they are bad. In the last row the
  // deflate stream ends 5000 bytes before the recorded 25000, which must fail even though its
  // checksum fits the data.
  const Case kCases[] = {
      {"plain", {contents}, ZipReader::kNoLimit, 20000, true, 20000, nullptr},
      {"zip64: size from the extra field, reads stop at it",
       {contents, false, -1, true},
       ZipReader::kNoLimit,
       20000,
       true,
       20000,
       nullptr},
      {"zip64: a limit of exactly the size",
       {contents, false, -1, true},
       20000,
       20000,
       true,
       20000,
       nullptr},
      {"zip64: a changed byte",
       {contents, false, -1, true, 12345},
       ZipReader::kNoLimit,
       20000,
       false,
       20000,
       "UNZ_CRCERROR"},
      {"deflated data ends before the recorded size",
       {contents, true, 25000},
       ZipReader::kNoLimit,
       25000,
       false,
       20000,
       "UNZ_BADZIPFILE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string archive = CraftArchive(folder_.Child("crafted.zip"), c.entry);
    HilogLines lines;
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(archive));
    const ZipEntry* entry = reader.Next();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, c.size);
    RecordingWriter writer;
    EXPECT_EQ(reader.ExtractEntry(&writer, c.max_bytes), c.complete);
    EXPECT_EQ(writer.failed, !c.complete);
    EXPECT_EQ(writer.bytes.size(), c.written);
    // With a changed byte the contents differ from the pattern by design, so only their length is
    // compared.
    if (c.entry.flipped_byte < 0) {
      EXPECT_EQ(writer.bytes, contents.substr(0, c.written));
    }
    if (c.logged) {
      EXPECT_EQ(lines.With(c.logged).size(), 1u);
    } else {
      EXPECT_TRUE(lines.With("Cannot").empty());
    }
  }
}

// A zip64 end record may count 2^32 entries, which is not 0 entries.
TEST_F(ZipReaderTest, EntryCountBeyondInt32StillWalks) {
  CraftedEntry entry{"only"};
  // 2^32 cut to 32 bits is 0, which would make the archive look empty and the first Next return
  // null.
  entry.claimed_entries = int64_t{1} << 32;
  const std::string archive = CraftArchive(folder_.Child("crafted.zip"), entry);
  HilogLines lines;
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  ASSERT_NE(reader.Next(), nullptr);
  std::string contents;
  EXPECT_TRUE(reader.ExtractEntryToString(ZipReader::kNoLimit, &contents));
  EXPECT_EQ(contents, "only");
  // The count promised more entries than the directory holds.
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_FALSE(reader.ok());
  // The directory runs out after one entry while the count promises more, so the walk must end
  // with an error and not as a normal end.
  EXPECT_EQ(lines.With("Cannot go to next entry in ZIP").size(), 1u);
}

// Three runs of PathEntryWriter on one archive: onto an existing file, cut short by a limit, and
// to completion in folders that do not exist yet. They check that a failed extraction neither
// harms a file that was there before nor leaves a partial one of its own.
TEST_F(ZipReaderTest, PathWriterNeverOverwritesAndCleansUp) {
  const std::string archive = MakeArchive({{"tool", Pattern(20000), zip_test::kExecutableMode}});
  const base::FilePath existing = folder_.Child("existing");
  WriteText(existing, "keep me");
  {
    HilogLines lines;
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(archive));
    ASSERT_NE(reader.Next(), nullptr);
    PathEntryWriter writer(existing);
    EXPECT_FALSE(reader.ExtractEntry(&writer));
    // The failed run must not treat the existing file as its own partial output, neither
    // truncating it nor removing it while cleaning up.
    EXPECT_EQ(ReadText(existing), "keep me");
    EXPECT_EQ(lines.With("Cannot create file '" + existing.value() + "'").size(), 1u);
  }
  {
    // Cut short by the limit: the partial file is removed.
    const base::FilePath partial = folder_.Child("new/partial");
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(archive));
    ASSERT_NE(reader.Next(), nullptr);
    PathEntryWriter writer(partial);
    // The limit lies inside the second chunk, from 8192 to 16384, so part of the entry has already
    // been handed to the writer when the extraction fails.
    EXPECT_FALSE(reader.ExtractEntry(&writer, 10000));
    EXPECT_NE(access(partial.value().c_str(), F_OK), 0);
  }
  {
    // The test does not create "deeper", so the writer has to make the missing parent folder
    // itself.
    const base::FilePath whole = folder_.Child("new/deeper/whole");
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(archive));
    ASSERT_NE(reader.Next(), nullptr);
    PathEntryWriter writer(whole);
    EXPECT_TRUE(reader.ExtractEntry(&writer));
    EXPECT_EQ(ReadText(whole), Pattern(20000));
    struct stat info;
    ASSERT_EQ(stat(whole.value().c_str(), &info), 0);
    // Execute bits only where the new file grants reading: never for others,
    // whose read bit a 0660 file does not have.
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_FALSE(info.st_mode & S_IXOTH);
    EXPECT_FALSE(info.st_mode & S_IWOTH);
    base::Time::Exploded exploded = {2021, 3, 0, 4, 5, 6, 8, 0};
    base::Time expected;
    ASSERT_TRUE(base::Time::FromUTCExploded(exploded, &expected));
    // The file gets the entry's time from the archive, read as UTC, and not the time of the
    // extraction. Whole seconds are compared.
    EXPECT_EQ(info.st_mtime, expected.ToTimeval().tv_sec);
  }
}

TEST_F(ZipReaderTest, ReportsProgress) {
  const std::string archive = MakeArchive({{"one", Pattern(50000)}, {"two", Pattern(30000)}});
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  std::vector<uint64_t> reports;
  // The listener adds to |reports| through a bound pointer, so the vector has to live as long as
  // the listener is called.
  const ZipReader::ProgressListener listener = base::BindRepeating(
      [](std::vector<uint64_t>* out, uint64_t bytes) { out->push_back(bytes); }, &reports);
  RecordingWriter first;
  ASSERT_NE(reader.Next(), nullptr);
  ASSERT_TRUE(reader.ExtractEntry(&first, listener));
  // The reader's first chunk is reported at once, the rest when the entry
  // ends (well within the one-second period).
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], 8192u);
  // Reports carry the bytes since the previous report: 8192 first, then the remaining 41808.
  EXPECT_EQ(reports[0] + reports[1], 50000u);

  reports.clear();
  RecordingWriter second;
  ASSERT_NE(reader.Next(), nullptr);
  ASSERT_TRUE(reader.ExtractEntry(&second, listener));
  // The first chunk of this entry is not reported by itself, because the last report, made for the
  // entry before, is still less than a second old. The timing carries over from one entry to the
  // next, so all 30000 bytes arrive in one report at the end.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], 30000u);
}

// Results without a name of their own fall back to "UNZ" followed by the number, sign included:
// -106 gives "UNZ-106". Success, 0, takes the same path and gives "UNZ0".
TEST(UnzErrorNameTest, NamesResults) {
  const std::pair<int32_t, const char*> kCases[] = {
      {-1, "UNZ_ERRNO"},           {-100, "UNZ_END_OF_LIST_OF_FILE"},
      {-102, "UNZ_PARAMERROR"},    {-103, "UNZ_BADZIPFILE"},
      {-104, "UNZ_INTERNALERROR"}, {-105, "UNZ_CRCERROR"},
      {-106, "UNZ-106"},           {0, "UNZ0"},
  };
  for (const auto& [result, name] : kCases)
    EXPECT_EQ(UnzErrorName(result), name);
}

}  // namespace
}  // namespace mirava
