/*
 * Checks how ReportCacheFile stores, repairs and shares its files. The tests lay down raw bytes
 * with Record and WriteFile, open them through the class, then compare both the records it returns
 * and the bytes left on disk, so a change of the file layout fails here too. Two objects open on
 * one path get different files, so a test that wants the same file again must first let go of it.
 */
#include "mirava_base/data_report/https/report_cache_file.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/report_test_server.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

using test_support::TempFolder;

// A record as the file holds it: 8-byte host-order length, then the bytes.
std::string Record(const std::string& data) {
  // The length goes out as raw memory, so "one" gives 11 bytes: eight for the length 3, then three
  // of data.
  const uint64_t length = data.size();
  return std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + data;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
  // before the caller opens the path.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads unformatted, so white space and zero bytes are kept. A file that can't be opened gives an
// empty string, just as an empty one does.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Reads on from the current position until ReadNextRecord returns false, so the object is left at
// the end of its records.
std::vector<std::string> ReadAll(ReportCacheFile* file) {
  std::vector<std::string> records;
  base::ByteBuffer record;
  while (file->ReadNextRecord(&record))
    records.emplace_back(reinterpret_cast<const char*>(record.data()), record.size());
  return records;
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

TEST(ReportCacheFileTest, RecordsSurviveReopeningAndReset) {
  TempFolder folder;
  // The folder is created on open.
  const std::string path = folder.path() + "/cache/channel.cache";
  {
    // The inner block releases the name. If this object were still open, the next Open would take
    // another name and the path check would fail.
    ReportCacheFile file;
    ASSERT_TRUE(file.Open(base::FilePath(path)));
    for (const char* data : {"one", "", "three"})
      ASSERT_TRUE(file.AppendRecord(data, strlen(data)));
    // Appending keeps the read position at the start.
    EXPECT_EQ(ReadAll(&file), (std::vector<std::string>{"one", "", "three"}));
  }
  // Reading leaves the records on disk: they are still there after ReadAll.
  EXPECT_EQ(ReadFile(path), Record("one") + Record("") + Record("three"));
  ReportCacheFile file;
  ASSERT_TRUE(file.Open(base::FilePath(path)));
  EXPECT_EQ(file.path().value(), path);
  EXPECT_EQ(ReadAll(&file), (std::vector<std::string>{"one", "", "three"}));
  ASSERT_TRUE(file.Reset());
  EXPECT_TRUE(ReadAll(&file).empty());
  EXPECT_EQ(ReadFile(path), "");
}

TEST(ReportCacheFileTest, DamagedTailIsCutOff) {
  struct Case {
    const char* name;
    std::string tail;
  };
  // The first tail has 12 of 16 bytes: a length of 8 followed by only four bytes of data. The last
  // is a whole record of length zero, which counts as damage at the end of the file, though the
  // test above keeps one that stands between two others.
  const Case kCases[] = {
      {"length beyond the end", Record("complete").substr(0, 12)},
      {"half a length field", std::string("\x05\x00\x00", 3)},
      {"a bare length of zero", Record("")},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    TempFolder folder;
    const std::string path = folder.path() + "/channel.cache";
    const std::string good = Record("first") + Record("second");
    WriteFile(path, good + test_case.tail);
    ReportCacheFile file;
    ASSERT_TRUE(file.Open(base::FilePath(path)));
    EXPECT_EQ(ReadAll(&file), (std::vector<std::string>{"first", "second"}));
    // The cut must land exactly at 13 + 14 = 27 bytes, or the record appended next would be read
    // from the wrong offset.
    EXPECT_EQ(ReadFile(path), good);
    // New records continue on the record boundary.
    ASSERT_TRUE(file.AppendRecord("third", 5));
    EXPECT_EQ(ReadFile(path), good + Record("third"));
  }
}

TEST(ReportCacheFileTest, HeldNamesAreSkippedAndAbandonedSiblingsMerged) {
  TempFolder folder;
  const std::string path = folder.path() + "/channel.cache";
  const std::string abandoned = folder.path() + "/channel_3.cache";
  const std::string other_channel = folder.path() + "/other.cache";
  // No object holds this file, so opening the plain name takes over its records and deletes it.
  // The file below has another stem and must stay.
  WriteFile(abandoned, Record("left-1") + Record("left-2"));
  WriteFile(other_channel, Record("not-ours"));

  ReportCacheFile first;
  ASSERT_TRUE(first.Open(base::FilePath(path)));
  EXPECT_EQ(ReadAll(&first), (std::vector<std::string>{"left-1", "left-2"}));
  EXPECT_FALSE(Exists(abandoned));
  EXPECT_TRUE(Exists(other_channel));

  // The name is held (here by this process): the next free one is taken, and
  // the held file is not merged.
  ReportCacheFile second;
  ASSERT_TRUE(second.Open(base::FilePath(path)));
  EXPECT_EQ(second.path().value(), folder.path() + "/channel_1.cache");
  EXPECT_TRUE(ReadAll(&second).empty());
  EXPECT_TRUE(Exists(path));
}

}  // namespace
}  // namespace mirava
