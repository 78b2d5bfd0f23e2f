/*
 * Exercises a memory-mapped record file through real files in a temporary folder. Each record
 * takes a 4-byte length plus its bytes, and the file's capacity moves in steps of 32768 bytes. The
 * tests append through one object, read back with ReadNext, and often close and reopen the same
 * path to see what was kept. Opening a path that is still held yields a numbered variant such as
 * data_1.mmap, and a later open of the free path merges such leftovers into it.
 */
#include "mirava_base/file/multi_process_safety_mmap_file.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"

namespace mirava {
namespace {

using files_test::ReadText;
using files_test::TempDir;

constexpr int32_t kAccess = base::MemoryMappedFile::kReadWriteExtend;

// Gives -1 when stat fails, so a missing file can't be mistaken for an empty one.
int64_t SizeOnDisk(const base::FilePath& path) {
  struct stat info;
  return stat(path.value().c_str(), &info) == 0 ? info.st_size : -1;
}

bool Exists(const base::FilePath& path) {
  return access(path.value().c_str(), F_OK) == 0;
}

bool AllZero(const std::string& bytes) {
  return bytes.find_first_not_of('\0') == std::string::npos;
}

// Drains the records from the file's current read position until ReadNext gives null data. The
// position stays with the file object, so a second call returns only what was appended since the
// first. Building each string from pointer and size keeps zero bytes inside a record.
std::vector<std::string> ReadAll(MultiProcessSafetyMmapFile* file) {
  std::vector<std::string> records;
  for (auto record = file->ReadNext(); record.data; record = file->ReadNext())
    records.emplace_back(reinterpret_cast<const char*>(record.data), record.size);
  return records;
}

void Append(MultiProcessSafetyMmapFile* file, const std::string& record) {
  file->Append(record.data(), record.size());
}

// Record |index| of the writer process: its index, then bytes that depend on
// it, 4 to 503 bytes in all.
std::string NumberedRecord(uint32_t index) {
  // Record 1, for example, is 4 + 7919 % 500 = 423 bytes long. The varying length and
  // index-dependent bytes make a cut, lost or reordered record differ from the expected one.
  std::string record(4 + (index * 7919u) % 500u, '\0');
  memcpy(&record[0], &index, sizeof(index));
  for (size_t i = 4; i < record.size(); ++i)
    record[i] = static_cast<char>(index + i);
  return record;
}

// Every test opens the same path, so whatever an earlier object left on disk or still holds
// decides what the next Open finds. The folder is a fixture member and therefore outlives the file
// objects local to a test body.
class MultiProcessSafetyMmapFileTest : public ::testing::Test {
 protected:
  base::FilePath Path() const { return folder_.Child("reports/data.mmap"); }

  TempDir folder_;
};

TEST_F(MultiProcessSafetyMmapFileTest, NewFilesGetACapacityAboveTheSize) {
  // The capacity is (size / 32768 + 1) steps, so it always lies above the requested size: 32767
  // gives one step, 32768 already gives two, and 100000 gives 3 + 1 = 4 steps, or 131072. A
  // negative size counts like 0.
  const std::pair<int64_t, uint64_t> kCases[] = {
      {0, 32768}, {-5, 32768}, {32767, 32768}, {32768, 65536}, {100000, 131072}};
  for (const auto& [size, capacity] : kCases) {
    MultiProcessSafetyMmapFile file;
    ASSERT_TRUE(file.Open(Path(), kAccess, size)) << size;
    EXPECT_EQ(file.capacity(), capacity) << size;
    EXPECT_EQ(file.DataSize(), 0u);
    EXPECT_EQ(file.path(), Path());
    file.Close();
    EXPECT_EQ(SizeOnDisk(Path()), static_cast<int64_t>(capacity));
    EXPECT_TRUE(AllZero(ReadText(Path())));
    // The file must go before the next case, since an existing file keeps its size and would hide
    // the capacity computed for the new one.
    ASSERT_EQ(unlink(Path().value().c_str()), 0);
  }
}

TEST_F(MultiProcessSafetyMmapFileTest, RecordsSurviveReopening) {
  {
    MultiProcessSafetyMmapFile file;
    ASSERT_TRUE(file.Open(Path(), kAccess, 100000));
    Append(&file, "one");
    Append(&file, "two");
  }
  MultiProcessSafetyMmapFile file;
  // An existing file keeps its size, whatever size is asked for.
  ASSERT_TRUE(file.Open(Path(), kAccess, 0));
  // The four steps come from the first Open with 100000. The data size is (4 + 3) + (4 + 3) = 14,
  // and appending "three" adds 4 + 5 to make 23.
  EXPECT_EQ(file.capacity(), 131072u);
  EXPECT_EQ(file.DataSize(), 14u);
  EXPECT_EQ(ReadAll(&file), (std::vector<std::string>{"one", "two"}));
  Append(&file, "three");
  EXPECT_EQ(file.DataSize(), 23u);
  // Only the new record comes back, because the earlier ReadAll already moved past the first two.
  EXPECT_EQ(ReadAll(&file), (std::vector<std::string>{"three"}));
}

TEST_F(MultiProcessSafetyMmapFileTest, AppendAcceptsOnlyRecordsWithinTheLimits) {
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(Path(), kAccess, 0));
  const std::string largest(MultiProcessSafetyMmapFile::kMaxRecordSize, 'L');
  // One byte over the limit, an empty record and a null pointer must each leave the file
  // untouched. The data size is what shows it, as no result of Append is looked at.
  file.Append(largest.data(), largest.size() + 1);
  file.Append(largest.data(), 0);
  file.Append(nullptr, 5);
  EXPECT_EQ(file.DataSize(), 0u);
  Append(&file, largest);
  EXPECT_EQ(file.DataSize(), largest.size() + 4);
  EXPECT_EQ(file.capacity(), 557056u);  // (524292 / 32768 + 1) steps
  const std::vector<std::string> records = ReadAll(&file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], largest);
}

TEST_F(MultiProcessSafetyMmapFileTest, GrowsWhenARecordWouldEndAtTheCapacity) {
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(Path(), kAccess, 0));
  Append(&file, std::string(30000, 'a'));
  ASSERT_EQ(file.capacity(), 32768u);
  // 30004 + 4 + 2760 = 32768: no room for the end mark.
  Append(&file, std::string(2760, 'b'));
  EXPECT_EQ(file.capacity(), 65536u);
  EXPECT_EQ(SizeOnDisk(Path()), 65536);
  const std::vector<std::string> records = ReadAll(&file);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], std::string(2760, 'b'));
}

// Growing happens as soon as the need reaches the capacity, but shrinking waits until the need is
// clearly smaller, so a size hovering near a step does not resize the file each time. At 65536 the
// file shrinks for 19660 but not for 19661, about 0.3 of the capacity; at 163840 it shrinks for
// 114687 but not for 114688, which is exactly 0.7.
TEST_F(MultiProcessSafetyMmapFileTest, ResizeKeepsHysteresis) {
  struct Case {
    uint64_t capacity;  // reached first with Resize from 32768
    uint64_t need;
    uint64_t expected;
  };
  const Case kCases[] = {
      {32768, 32768, 65536},    {32768, 40000, 65536},  {32768, 1000, 32768},
      {131072, 100000, 131072}, {131072, 70000, 98304}, {65536, 30000, 65536},
      {65536, 19660, 32768},    {65536, 19661, 65536},  {163840, 114688, 163840},
      {163840, 114687, 131072},
  };
  for (const Case& c : kCases) {
    MultiProcessSafetyMmapFile file;
    ASSERT_TRUE(file.Open(Path(), kAccess, 0));
    // Asking for one byte less than the wanted capacity lands exactly on it: 131071 / 32768 + 1 =
    // 4 steps, or 131072. For 32768 the file simply stays as it is.
    ASSERT_TRUE(file.Resize(c.capacity - 1));
    ASSERT_EQ(file.capacity(), c.capacity);
    Append(&file, "kept");
    EXPECT_TRUE(file.Resize(c.need));
    EXPECT_EQ(file.capacity(), c.expected) << c.capacity << " " << c.need;
    EXPECT_EQ(SizeOnDisk(Path()), static_cast<int64_t>(c.expected));
    // Growing keeps the records; shrinking drops them.
    EXPECT_EQ(file.DataSize(), c.expected < c.capacity ? 0u : 8u) << c.capacity << " " << c.need;
    // Removes the file so that the next case starts again from a fresh single step.
    file.Delete();
  }
}

TEST_F(MultiProcessSafetyMmapFileTest, ClearShrinksToOneZeroStep) {
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(Path(), kAccess, 0));
  // Four records of 30004 bytes make 120016, which needs 120016 / 32768 + 1 = 4 steps.
  for (int i = 0; i < 4; ++i)
    Append(&file, std::string(30000, 'x'));
  ASSERT_EQ(file.capacity(), 131072u);
  EXPECT_TRUE(file.Clear(0));
  EXPECT_EQ(file.capacity(), 32768u);
  EXPECT_EQ(file.DataSize(), 0u);
  EXPECT_TRUE(ReadAll(&file).empty());
  file.Close();
  EXPECT_EQ(SizeOnDisk(Path()), 32768);
  EXPECT_TRUE(AllZero(ReadText(Path())));
}

TEST_F(MultiProcessSafetyMmapFileTest, LengthPastTheEndEndsTheRecords) {
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(Path(), kAccess, 0));
  Append(&file, "good");
  // "good" fills bytes 0 to 7, so the next length belongs at offset 8. A length of 40000 can't fit
  // in a file of 32768 bytes, and reopening must stop counting there.
  const uint32_t bogus = 40000;
  memcpy(file.data() + 8, &bogus, sizeof(bogus));
  memset(file.data() + 12, 'z', 100);
  file.Close();

  ASSERT_TRUE(file.Open(Path(), kAccess, 0));
  EXPECT_EQ(file.DataSize(), 8u);
  EXPECT_EQ(ReadAll(&file), std::vector<std::string>{"good"});
  // Appends go on after the last good record.
  Append(&file, "next");
  EXPECT_EQ(ReadAll(&file), std::vector<std::string>{"next"});
}

// A record that ends exactly at the capacity (another writer's file) is
// both counted and read back.
TEST_F(MultiProcessSafetyMmapFileTest, ARecordEndingAtTheCapacityIsRead) {
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(Path(), kAccess, 0));
  ASSERT_EQ(file.capacity(), 32768u);
  Append(&file, "good");
  // The length field sits at offset 8 and the payload at 12, so 12 + 32756 = 32768 ends on the
  // last byte, with no room for an end mark.
  const uint32_t last = 32768 - 8 - 4;
  memcpy(file.data() + 8, &last, sizeof(last));
  memset(file.data() + 12, 'y', last);
  file.Close();

  ASSERT_TRUE(file.Open(Path(), kAccess, 0));
  EXPECT_EQ(file.DataSize(), 32768u);
  EXPECT_EQ(ReadAll(&file), (std::vector<std::string>{"good", std::string(last, 'y')}));
}

TEST_F(MultiProcessSafetyMmapFileTest, TakesOverFilesNoOneHolds) {
  MultiProcessSafetyMmapFile first;
  ASSERT_TRUE(first.Open(Path(), kAccess, 0));
  Append(&first, "first");
  MultiProcessSafetyMmapFile second;
  ASSERT_TRUE(second.Open(Path(), kAccess, 0));
  const base::FilePath variant = folder_.Child("reports/data_1.mmap");
  EXPECT_EQ(second.path(), variant);
  Append(&second, "second");

  // Held by a live user: left alone.
  MultiProcessSafetyMmapFile third;
  ASSERT_TRUE(third.Open(Path(), kAccess, 0));
  EXPECT_EQ(third.path(), folder_.Child("reports/data_2.mmap"));
  EXPECT_TRUE(ReadAll(&third).empty());
  // Deleting the third variant keeps it out of the merge checked below.
  third.Delete();

  second.Close();
  first.Close();
  MultiProcessSafetyMmapFile reopened;
  ASSERT_TRUE(reopened.Open(Path(), kAccess, 0));
  EXPECT_EQ(reopened.path(), Path());
  // The variant's records follow those already in the main file, and both the variant and its lock
  // file are gone once they are merged.
  EXPECT_EQ(ReadAll(&reopened), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(Exists(variant));
  EXPECT_FALSE(Exists(base::FilePath(variant.value() + ".lock")));
}

// A second process writes its own variant and is killed in the middle of its
// appends; the first keeps its records and, reopening, takes over every
// record the dead process completed, none of them cut.
TEST_F(MultiProcessSafetyMmapFileTest, SurvivesAWriterKilledMidAppend) {
  MultiProcessSafetyMmapFile mine;
  ASSERT_TRUE(mine.Open(Path(), kAccess, 0));
  for (int i = 0; i < 10; ++i)
    Append(&mine, "parent " + std::to_string(i));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  // The child leaves only through _exit or the kill, so it never runs the destructors of the
  // inherited objects or the rest of the test. It must get data_1.mmap, because the parent still
  // holds the main path.
  if (child == 0) {
    close(ready[0]);
    MultiProcessSafetyMmapFile theirs;
    if (!theirs.Open(Path(), kAccess, 0) || theirs.path().BaseName().value() != "data_1.mmap")
      _exit(1);
    for (uint32_t index = 0; index < 20000; ++index) {
      const std::string record = NumberedRecord(index);
      theirs.Append(record.data(), record.size());
      // Reports after the 500th append (index 499), which guarantees a minimum to find later while
      // leaving thousands of appends for the kill to interrupt.
      if (index == 499 && write(ready[1], "r", 1) != 1)
        _exit(2);
    }
    // Keeps a fast writer alive until the kill, so that WIFSIGNALED holds even if all the appends
    // finished first.
    pause();
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that exits early makes the read return
  // 0 instead of blocking forever.
  close(ready[1]);
  char signal_byte = 0;
  ASSERT_EQ(read(ready[0], &signal_byte, 1), 1) << "the writer did not start";
  close(ready[0]);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Still ours while the other process was there.
  EXPECT_EQ(ReadAll(&mine).size(), 10u);
  mine.Close();

  MultiProcessSafetyMmapFile reopened;
  ASSERT_TRUE(reopened.Open(Path(), kAccess, 0));
  EXPECT_EQ(reopened.path(), Path());
  const std::vector<std::string> records = ReadAll(&reopened);
  ASSERT_GE(records.size(), 10u + 500u);
  for (size_t i = 0; i < 10; ++i)
    EXPECT_EQ(records[i], "parent " + std::to_string(i));
  // The child's records start after the parent's ten, so record i must match index i - 10. The
  // total depends on when the kill struck; only the lower bound of 510 is fixed.
  for (size_t i = 10; i < records.size(); ++i)
    ASSERT_EQ(records[i], NumberedRecord(static_cast<uint32_t>(i - 10))) << "record " << i - 10;
  EXPECT_FALSE(Exists(folder_.Child("reports/data_1.mmap")));
}

}  // namespace
}  // namespace mirava
