/*
 * Checks DumpFileStorage against real files in a temporary folder. The fixture makes files of a
 * chosen size and age; the tests then call Maintain or ClearAll and compare the names that remain.
 * Maintain removes dump files by age and by total size and closes open files over the single file
 * limit, while files whose names hold no point are left alone. The last tests also write through
 * the storage, to follow a stream from opening to clearing.
 */
#include "mirava_base/dump/dump_file_storage.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <set>
#include <string>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

class DumpFileStorageTest : public testing::Test {
 protected:
  // A subfolder that doesn't exist at first: MakeFile creates it, and in tests that begin by
  // writing, the storage has to.
  base::FilePath Folder() const { return folder_.path().Append("mirava_debug"); }

  // A sparse file of |size| bytes modified |age_s| seconds ago.
  base::FilePath MakeFile(const std::string& name, int64_t size, int64_t age_s) {
    base::CreateDirectory(Folder());
    const base::FilePath path = Folder().Append(name);
    base::File file(path, base::File::kFileCreateAlways | base::File::kFileWrite);
    EXPECT_TRUE(file.IsValid());
    EXPECT_TRUE(file.SetLength(size));
    file.Close();
    // The age must be set last, since creating the file and setting its length both stamp it with
    // the current time.
    SetAge(path, age_s);
    return path;
  }

  // Returns void because ASSERT_EQ can't be used in a function that returns a value. A failure
  // here leaves only this function, not the test that called it.
  static void SetAge(const base::FilePath& path, int64_t age_s) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timeval times[2] = {now, now};
    // Index 0 is the access time and index 1 the modification time; only the latter is moved back.
    times[1].tv_sec -= age_s;
    ASSERT_EQ(0, utimes(path.value().c_str(), times));
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    base::FileEnumerator enumerator(Folder(), false, base::FileEnumerator::kEnumFiles);
    for (base::FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next())
      names.insert(path.BaseName().value());
    return names;
  }

  files_test::TempDir folder_;
};

TEST_F(DumpFileStorageTest, OnlyNamesHoldingAPointAreDumpFiles) {
  struct Case {
    const char* name;
    bool dump_file;
  };
  // The names are judged as text alone; none of these files exists. The point may stand anywhere
  // before the extension, but has to be complete: tts_receiv lacks its last letter.
  const Case kCases[] = {
      {"asr_send77-2024-01-01-00-00-00-x_16000-1.pcm", true},
      {"xxaudio_raw_capturexx", true},
      {"notes.txt", false},
      // The point must be in the name without its extension.
      {"recording.asr_send", false},
      {"tts_receiv.pcm", false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.dump_file, DumpFileStorage::IsDumpFileName(base::FilePath(c.name))) << c.name;
}

TEST_F(DumpFileStorageTest, SizePruneCutsToEightyPercentOldestFirst) {
  // The limit of 204800 KiB is 200 MiB, and the dump files hold 210. Pruning aims at 80 percent,
  // 160 MiB, so 50 have to go; the oldest dump file frees 150 and the walk ends there. The
  // unrelated file is older and larger, but is neither counted nor deleted. Its 500 MiB are sparse
  // and take up hardly any disk space.
  MakeFile("asr_send-old.pcm", 150 << 20, 30);
  MakeFile("tts_receive-new.pcm", 60 << 20, 20);
  MakeFile("unrelated-huge.bin", 500 << 20, 40);
  logger_test::HilogLines lines;
  DumpFileStorage storage(Folder());
  storage.SetLimits(204800, 3600, 10240);
  storage.Maintain();
  EXPECT_EQ((std::set<std::string>{"tts_receive-new.pcm", "unrelated-huge.bin"}), Names());
  EXPECT_TRUE(lines.With("Fail to prune storage").empty());
}

TEST_F(DumpFileStorageTest, ForeignFilesAreNeverPrunedOrCleared) {
  MakeFile("notes.txt", 300 << 20, 100000);
  DumpFileStorage storage(Folder());
  // One KiB and one second: the file breaks both limits, so only its name can save it.
  storage.SetLimits(1, 1, 1);
  storage.Maintain();
  storage.ClearAll();
  EXPECT_EQ(std::set<std::string>{"notes.txt"}, Names());
}

// A link named like a dump file counts as the regular file it leads to, and
// clearing deletes the link, never its target.
TEST_F(DumpFileStorageTest, ALinkToAFileCountsAndOnlyTheLinkIsCleared) {
  const base::FilePath target = MakeFile("notes.txt", 4096, 10);
  ASSERT_TRUE(base::CreateSymbolicLink(target, Folder().Append("asr_send-link.pcm")));
  // This link also has a dump file's name, but leads to a folder, so it must not appear in the
  // list.
  ASSERT_TRUE(base::CreateSymbolicLink(Folder(), Folder().Append("tts_receive-folder")));
  DumpFileStorage storage(Folder());
  const auto files = storage.ListDumpFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first.BaseName().value(), "asr_send-link.pcm");
  // The size is that of the target, 4096 bytes, not of the link itself.
  EXPECT_EQ(files[0].second.size, 4096);
  storage.ClearAll();
  EXPECT_EQ((std::set<std::string>{"notes.txt"}), Names());
  EXPECT_TRUE(base::PathExists(target));
}

TEST_F(DumpFileStorageTest, AgeWalkStopsAtTheFirstYoungFile) {
  // No limits are set, so the default age of 3600 seconds applies: 3601 goes and 3599 stays.
  MakeFile("asr_send-a.pcm", 10, 7200);
  MakeFile("asr_send-b.pcm", 10, 3601);
  MakeFile("asr_send-c.pcm", 10, 3599);
  MakeFile("asr_send-d.pcm", 10, 10);
  DumpFileStorage storage(Folder());
  storage.Maintain();
  EXPECT_EQ((std::set<std::string>{"asr_send-c.pcm", "asr_send-d.pcm"}), Names());
}

TEST_F(DumpFileStorageTest, PruneClosesOpenFilesAndLogsWhatItCannotFree) {
  DumpFileStorage storage(Folder());
  storage.OpenFile("asr_send1", "a.pcm");
  const std::string bytes(3 * 1024, 'x');
  storage.WriteFile("asr_send1", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const base::FilePath open_path = storage.GetFile("asr_send1")->path();
  // Makes the open file the oldest, so that pruning reaches it before the tiny files, which are 50
  // seconds old.
  SetAge(open_path, 100);
  // Files below 1 KiB free nothing: need = 5 - 0.8 * 2 = 3 KiB, the open
  // 3 KiB file frees it.
  MakeFile("asr_send-tiny1", 1000, 50);
  MakeFile("asr_send-tiny2", 1000, 50);
  MakeFile("asr_send-tiny3", 1000, 50);
  logger_test::HilogLines lines;
  storage.SetLimits(2, 3600, 10240);
  // The total is 3072 + 3 * 1000 = 6072 bytes, which rounds down to 5 KiB. Once the open file is
  // gone the need is met, and the tiny files stay for the second part.
  storage.Maintain();
  EXPECT_FALSE(base::PathExists(open_path));
  // The stream is still registered after its file is deleted: GetFile returns an object, but one
  // without a path.
  EXPECT_TRUE(storage.GetFile("asr_send1")->path().empty());
  EXPECT_TRUE(lines.With("Fail to prune storage").empty());

  // 7 KiB (the three tiny files and these) against 1 KiB: need 7 - 0.8 = 6;
  // only the one whole-KiB file frees anything.
  for (const char* name : {"asr_send-t4", "asr_send-t5", "asr_send-t6", "asr_send-t7"})
    MakeFile(name, 1023, 10);
  MakeFile("asr_send-t8", 1024, 10);
  storage.SetLimits(1, 3600, 10240);
  // Now 3000 + 4 * 1023 + 1024 = 8116 bytes are present, 7 whole KiB. Each file's share is rounded
  // down on its own, so even deleting them all counts as freeing just 1.
  storage.Maintain();
  EXPECT_EQ(1u, lines.With("Fail to prune storage, need delete 6 actually delete 1").size());
}

TEST_F(DumpFileStorageTest, FileLifecycle) {
  DumpFileStorage storage(Folder());
  // The stream name ends in a slash, a control byte and a two-byte character. Each of these four
  // bytes becomes one underscore in the file name, as do the colon and the question mark of the
  // second argument.
  storage.OpenFile("asr_send/\x7f\xc3\xa9", "na:me?.pcm");
  storage.OpenFile("asr_send/\x7f\xc3\xa9", "ignored.pcm");  // keeps the first
  const uint8_t bytes[] = {1, 2, 3};
  storage.WriteFile("asr_send/\x7f\xc3\xa9", bytes, 3);
  // A write to a stream that wasn't opened is dropped, so the folder still holds one file.
  storage.WriteFile("not_registered", bytes, 3);
  std::set<std::string> names = Names();
  ASSERT_EQ(1u, names.size());
  const std::string name = *names.begin();
  EXPECT_EQ(0u, name.rfind("asr_send____-", 0)) << name;
  EXPECT_NE(std::string::npos, name.find("-na_me_.pcm")) << name;
  struct stat info;
  ASSERT_EQ(0, stat(Folder().Append(name).value().c_str(), &info));
  // The mask removes the file type bits and leaves the permissions: read and write for owner and
  // group, none for others.
  EXPECT_EQ(0660u, info.st_mode & 0777);

  // Deleted from outside: the next write starts a new file.
  ASSERT_TRUE(base::DeleteFile(Folder().Append(name), false));
  storage.WriteFile("asr_send/\x7f\xc3\xa9", bytes, 3);
  EXPECT_EQ(1u, Names().size());
  const base::FilePath path = storage.GetFile("asr_send/\x7f\xc3\xa9")->path();
  EXPECT_TRUE(base::PathExists(path));

  // The size limit closes the file at maintenance, not at the write.
  storage.SetLimits(204800, 3600, 1);
  const std::string kilobyte(1024, 'x');
  // The file now holds 3 + 1024 = 1027 bytes, above the limit of one KiB, and yet keeps its path
  // until Maintain runs.
  storage.WriteFile("asr_send/\x7f\xc3\xa9", reinterpret_cast<const uint8_t*>(kilobyte.data()),
                    1024);
  EXPECT_EQ(path, storage.GetFile("asr_send/\x7f\xc3\xa9")->path());
  storage.Maintain();
  EXPECT_TRUE(storage.GetFile("asr_send/\x7f\xc3\xa9")->path().empty());

  storage.ClearAll();
  EXPECT_TRUE(Names().empty());
  // Unlike Maintain, which closes the file but keeps the stream, ClearAll drops the registration
  // too, so GetFile returns null.
  EXPECT_EQ(nullptr, storage.GetFile("asr_send/\x7f\xc3\xa9"));
}

}  // namespace
}  // namespace mirava
