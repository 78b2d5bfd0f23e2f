#include "mirava_base/logger/log_file_writer.h"

#include <dirent.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/strings/stringprintf.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/clog_reader.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

using files_test::ReadText;
using files_test::TempDir;
using logger_test::InflateFile;

constexpr base::TimeDelta kDay = base::TimeDelta::FromSeconds(24 * 3600);

// The current time, an hour earlier within ten minutes of local midnight:
// the tests advance the clock by a few minutes and name the files they
// expect by one local date.
base::Time StartTime() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr && local.tm_hour == 23 && local.tm_min >= 50)
    now -= 3600;
  return base::Time::FromTimeT(now);
}

class FakeClock : public LogFileWriter::Clock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(ticks_us);
  }
  base::Time Now() const override { return wall; }

  // Both clocks move together, as they do in a running process.
  void Advance(base::TimeDelta delta) {
    ticks_us += delta.InMicroseconds();
    wall += delta;
  }

  int64_t ticks_us = 1000000000;  // a monotonic clock never reads 0
  // Whole seconds, like file modification times.
  base::Time wall = StartTime();
};

base::Time LocalTime(int year, int month, int day, int hour, int minute, int second) {
  base::Time::Exploded fields = {year, month, 0, day, hour, minute, second, 0};
  base::Time time;
  EXPECT_TRUE(base::Time::FromLocalExploded(fields, &time));
  return time;
}

// "MiraVA_C_YYYYMMDD-<pid>" for the local date of |time|.
std::string SeriesName(base::Time time) {
  const base::Time::Exploded date = time.LocalExplode();
  return base::StringFormat("MiraVA_C_%04d%02d%02d-%d", date.year, date.month, date.day_of_month,
                            static_cast<int>(getpid()));
}

// Names of the regular files directly in |folder|, sorted.
std::vector<std::string> FileNames(const base::FilePath& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.value().c_str());
  if (dir == nullptr)
    return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type == DT_REG)
      names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Creates |path| when missing and makes it |size| bytes long (sparse).
void SetSize(const base::FilePath& path, int64_t size) {
  std::ofstream(path.value(), std::ios::app).close();
  ASSERT_EQ(truncate(path.value().c_str(), size), 0) << path;
}

bool Exists(const base::FilePath& path) {
  return access(path.value().c_str(), F_OK) == 0;
}

void SetModified(const base::FilePath& path, base::Time time) {
  const struct timeval times[2] = {time.ToTimeval(), time.ToTimeval()};
  ASSERT_EQ(utimes(path.value().c_str(), times), 0) << path;
}

class LogFileWriterTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  TempDir dir_;
};

TEST_F(LogFileWriterTest, LinesInflateExactlyAcrossReopens) {
  // A line longer than the output buffer needs several deflate rounds.
  std::string long_line;
  std::minstd_rand random(7);
  for (int i = 0; i < 20000; ++i)
    long_line += static_cast<char>(' ' + random() % 95);
  long_line += '\n';
  const std::vector<std::string> lines = {"[I][12-12/10:00:00.000+8.0][1,2][a.cc:1]first\n",
                                          long_line, "third\n"};

  LogFileWriter writer(&clock_);
  writer.SetDirectory(dir_.path());
  std::string expected;
  for (const std::string& line : lines) {
    writer.Write(line);
    expected += line;
  }
  // The same file opened again continues with a new stream.
  writer.Close();
  writer.Write("after reopen\n");
  expected += "after reopen\n";
  writer.Flush();

  const std::string name = SeriesName(clock_.wall) + ".clog";
  EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{name});
  const std::string bytes = ReadText(dir_.Child(name));
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x00\x00\xff\xff", 4))
      << "every line ends in a sync flush";
  EXPECT_EQ(InflateFile(dir_.Child(name)), expected);
}

TEST_F(LogFileWriterTest, FileCutAnywhereDecodesToWholeLines) {
  LogFileWriter writer(&clock_);
  writer.SetDirectory(dir_.path());
  std::vector<std::string> lines;
  std::vector<int64_t> line_ends;  // file size once the line was written
  for (int i = 0; i < 40; ++i) {
    lines.push_back(
        base::StringFormat("line %d %s\n", i, std::string(i * 7 % 50, 'a' + i % 26).c_str()));
    writer.Write(lines.back());
    writer.Flush();
    line_ends.push_back(static_cast<int64_t>(ReadText(writer.current_file_path()).size()));
  }

  std::vector<int64_t> cuts;
  std::minstd_rand random(11);
  for (int i = 0; i < 30; ++i)
    cuts.push_back(1 + random() % line_ends.back());
  for (int64_t end : {line_ends[0], line_ends[9], line_ends[20]}) {
    cuts.push_back(end - 1);
    cuts.push_back(end);
  }
  std::string cut_text;
  for (int64_t cut : cuts)
    cut_text += std::to_string(cut) + "\n";

  // Per cut: the length of what the prefix inflates to, or -1 when that is not
  // a prefix of the whole file's text.
  const std::string output = test_support::RunPython(
      "import sys, zlib\n"
      "data = open('" +
          writer.current_file_path().value() +
          "', 'rb').read()\n"
          "full = zlib.decompressobj(-15).decompress(data)\n"
          "for cut in map(int, sys.stdin.read().split()):\n"
          "    out = zlib.decompressobj(-15).decompress(data[:cut])\n"
          "    print(len(out) if full.startswith(out) else -1)\n",
      cut_text);
  std::istringstream lengths(output);
  for (int64_t cut : cuts) {
    int64_t decoded = -2;
    lengths >> decoded;
    size_t whole = 0;  // bytes of the lines that ended before the cut
    for (size_t i = 0; i < lines.size() && line_ends[i] <= cut; ++i)
      whole += lines[i].size();
    EXPECT_GE(decoded, static_cast<int64_t>(whole)) << "cut at " << cut;
  }
}

TEST_F(LogFileWriterTest, ContinuesTheHighestPartOfItsOwnSeries) {
  constexpr int64_t kFull = LogFileWriter::kMaxPartSize;
  struct Case {
    const char* what;
    // Existing files: the suffix after the series name, and the size.
    std::vector<std::pair<std::string, int64_t>> existing;
    std::string expected_suffix;
  };
  const Case kCases[] = {
      {"none yet", {}, ".clog"},
      {"part 0 has room", {{".clog", kFull - 1}}, ".clog"},
      {"part 0 full", {{".clog", kFull}}, "_01.clog"},
      {"highest has room", {{".clog", kFull}, {"_01.clog", kFull}, {"_02.clog", 10}}, "_02.clog"},
      {"three digits", {{"_99.clog", kFull}}, "_100.clog"},
      {"other extension", {{"_04.xlog", 10}}, ".clog"},
      // A process whose id has ours as its first digits has its own series.
      {"longer process id", {{"7.clog", kFull}, {"7_05.clog", 10}}, ".clog"},
  };
  const std::string series = SeriesName(clock_.wall);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const base::FilePath folder = dir_.Child(std::to_string(&c - kCases));
    files_test::MakeDir(folder);
    for (const auto& file : c.existing)
      SetSize(folder.Append(series + file.first), file.second);
    LogFileWriter writer(&clock_);
    writer.SetDirectory(folder);
    writer.Write("line\n");
    EXPECT_EQ(writer.current_file_path(), folder.Append(series + c.expected_suffix));
  }
}

TEST_F(LogFileWriterTest, FullFileRotatesAtTheNextCheckAndARestartContinuesIt) {
  const std::string series = SeriesName(clock_.wall);
  const base::FilePath part0 = dir_.Child(series + ".clog");
  const base::FilePath part1 = dir_.Child(series + "_01.clog");
  {
    LogFileWriter writer(&clock_);
    writer.SetDirectory(dir_.path());
    writer.Write("one\n");
    SetSize(part0, LogFileWriter::kMaxPartSize - 1);
    clock_.Advance(base::TimeDelta::FromSeconds(61));
    writer.Write("two\n");
    EXPECT_EQ(writer.current_file_path(), part0) << "one byte below the limit";

    // The folder check (every 30 s) runs the size check (every 60 s).
    SetSize(part0, LogFileWriter::kMaxPartSize);
    clock_.Advance(base::TimeDelta::FromSeconds(31));
    writer.Write("three\n");
    EXPECT_EQ(writer.current_file_path(), part0) << "size is checked once a minute";

    clock_.Advance(base::TimeDelta::FromSeconds(31));
    writer.Write("four\n");
    EXPECT_EQ(writer.current_file_path(), part1);
  }
  // The same process id on the same day: the part with room goes on.
  LogFileWriter restarted(&clock_);
  restarted.SetDirectory(dir_.path());
  restarted.Write("five\n");
  restarted.Flush();
  EXPECT_EQ(InflateFile(part1), "four\nfive\n");
}

TEST_F(LogFileWriterTest, NewFileWhenTheLocalDateChanges) {
  clock_.wall = LocalTime(2026, 12, 12, 23, 59, 59);
  LogFileWriter writer(&clock_);
  writer.SetDirectory(dir_.path());
  writer.Write("late\n");
  clock_.Advance(base::TimeDelta::FromSeconds(66));  // 00:01:05
  writer.Write("early\n");
  writer.Flush();

  const std::string pid = std::to_string(getpid());
  const std::string before = "MiraVA_C_20261212-" + pid + ".clog";
  const std::string after = "MiraVA_C_20261213-" + pid + ".clog";
  EXPECT_EQ(FileNames(dir_.path()), (std::vector<std::string>{before, after}));
  EXPECT_EQ(InflateFile(dir_.Child(before)), "late\n");
  EXPECT_EQ(InflateFile(dir_.Child(after)), "early\n");
}

TEST_F(LogFileWriterTest, DeletesFilesOlderThanTenDaysOncePerDay) {
  const base::Time now = clock_.wall;
  const base::TimeDelta ten_days = kDay * 10;
  files_test::MakeDir(dir_.Child("sub"));
  struct Case {
    const char* name;
    base::TimeDelta age;
    bool kept;
  };
  const Case kCases[] = {
      {"MiraVA_C_20200101-1.clog", ten_days + base::TimeDelta::FromSeconds(1), false},
      {"MiraVA_C_20200102-1.clog", kDay * 9, true},
      {"MiraVA_C_20200103-1.clog", ten_days, true},  // not yet before now
      {"sub/MiraVA_C_20200104-1.xlog", ten_days + base::TimeDelta::FromSeconds(1), false},
      {"notes.txt", kDay * 30, true},
  };
  for (const Case& c : kCases) {
    SetSize(dir_.Child(c.name), 10);
    SetModified(dir_.Child(c.name), now - c.age);
  }

  LogFileWriter writer(&clock_);
  writer.SetDirectory(dir_.path());
  writer.Write("line\n");
  for (const Case& c : kCases)
    EXPECT_EQ(Exists(dir_.Child(c.name)), c.kept) << c.name;

  // Expired now, but the next cleanup is a day after the first.
  const base::FilePath young = dir_.Child(kCases[1].name);
  clock_.Advance(base::TimeDelta::FromSeconds(23 * 3600));
  SetModified(young, clock_.wall - ten_days - base::TimeDelta::FromSeconds(1));
  writer.Write("line\n");
  EXPECT_TRUE(Exists(young));
  clock_.Advance(base::TimeDelta::FromSeconds(3601));
  writer.Write("line\n");
  EXPECT_FALSE(Exists(young));
}

TEST_F(LogFileWriterTest, SizeBudgetDeletesTheOldestButNeverTheCurrentFile) {
  struct Case {
    int files;  // of 10 MiB each, besides the current file
    int deleted;
  };
  // 19 files stay below 200 MiB. 25 files (250 MiB) lose the 12 oldest, which
  // leaves 13 x 10 MiB = 136314880 bytes, below 139810135.
  const Case kCases[] = {{19, 0}, {25, 12}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.files);
    const base::FilePath folder = dir_.Child(std::to_string(c.files));
    files_test::MakeDir(folder);
    files_test::MakeDir(folder.Append("sub"));
    LogFileWriter writer(&clock_);
    writer.SetDirectory(folder);
    writer.Write("first\n");
    const base::FilePath current = writer.current_file_path();

    std::vector<base::FilePath> files;
    for (int i = 0; i < c.files; ++i) {
      // Oldest first; some in a subfolder and of the other extension.
      files.push_back(i % 5 == 2
                          ? folder.Append(base::StringFormat("sub/MiraVA_C_x-%d.xlog", i))
                          : folder.Append(base::StringFormat("MiraVA_C_20200101-1_%02d.clog", i)));
      SetSize(files.back(), LogFileWriter::kMaxPartSize);
      SetModified(files.back(), clock_.wall - base::TimeDelta::FromSeconds(3600 * (c.files - i)));
    }
    SetModified(current, clock_.wall - kDay * 5);  // the oldest of all

    clock_.Advance(base::TimeDelta::FromSeconds(3601));
    writer.Write("second\n");
    EXPECT_TRUE(Exists(current));
    for (int i = 0; i < c.files; ++i)
      EXPECT_EQ(Exists(files[i]), i >= c.deleted) << files[i];
  }
}

TEST_F(LogFileWriterTest, ReopensAFileDeletedUnderIt) {
  LogFileWriter writer(&clock_);
  writer.SetDirectory(dir_.path());
  writer.Write("one\n");
  const base::FilePath path = writer.current_file_path();
  ASSERT_EQ(unlink(path.value().c_str()), 0);
  clock_.Advance(base::TimeDelta::FromSeconds(31));
  writer.Write("two\n");
  writer.Flush();
  EXPECT_EQ(InflateFile(path), "two\n");
}

TEST_F(LogFileWriterTest, NewFolderIsCreatedAndTakesTheNextLine) {
  LogFileWriter writer(&clock_);
  writer.Write("no folder yet: dropped\n");
  writer.SetDirectory(dir_.path());
  writer.Write("a\n");
  const base::FilePath nested = dir_.Child("x/y");
  writer.SetDirectory(nested);
  writer.Write("b\n");
  writer.Flush();

  const std::string name = SeriesName(clock_.wall) + ".clog";
  EXPECT_EQ(InflateFile(dir_.Child(name)), "a\n");
  EXPECT_EQ(InflateFile(nested.Append(name)), "b\n");
}

// At process end the application may have removed the folder: it is not
// made again, whatever housekeeping is due, while the open file still takes
// lines, and so does a new file in a folder that is there; after Finish
// nothing is written at all.
TEST_F(LogFileWriterTest, AtProcessEndNoFolderIsMadeAndNothingIsWrittenAfterFinish) {
  LogFileWriter writer(&clock_);
  const base::FilePath folder = dir_.Child("logs");
  writer.SetDirectory(folder);
  writer.Write("before\n");
  // The file outlives the folder under a second name.
  const base::FilePath kept = dir_.Child("kept.clog");
  ASSERT_EQ(link(writer.current_file_path().value().c_str(), kept.value().c_str()), 0);
  ASSERT_TRUE(base::DeleteFile(folder, /*recursive=*/true));
  clock_.Advance(kDay);

  writer.StopMakingFolders();
  writer.Write("during\n");
  writer.Flush();
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(InflateFile(kept), "before\nduring\n");

  const base::FilePath other = dir_.Child("other");
  ASSERT_TRUE(base::CreateDirectory(other));
  writer.SetDirectory(other);
  writer.Write("in a folder that is there\n");
  writer.Flush();
  const base::FilePath other_file = writer.current_file_path();
  EXPECT_EQ(other_file.DirName(), other);
  EXPECT_EQ(InflateFile(other_file), "in a folder that is there\n");

  writer.Finish();
  writer.Write("after\n");
  writer.SetDirectory(folder);
  writer.Write("after, elsewhere\n");
  writer.Flush();
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(InflateFile(kept), "before\nduring\n");
  EXPECT_EQ(InflateFile(other_file), "in a folder that is there\n");
}

// Names of the threads of this process.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (const dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.')
      continue;
    std::string name =
        ReadText(base::FilePath(std::string("/proc/self/task/") + entry->d_name + "/comm"));
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    names.push_back(name);
  }
  if (dir)
    closedir(dir);
  return names;
}

TEST(LogFileWriterThreadTest, WritesOnTheLoggingThreadAndDrainsWhenDestroyed) {
  TempDir dir;
  constexpr int kLinesPerThread = 100;
  {
    LogFileWriter writer;
    writer.Start();
    base::SyncEvent started;
    writer.task_runner()->PostTask(FROM_HERE, base::BindOnce(&base::SyncEvent::Signal, &started));
    started.Wait();
    // The kernel keeps 15 bytes of a thread name.
    const std::vector<std::string> names = ThreadNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "MiravaBase_Logg"), 1)
        << ::testing::PrintToString(names);
    EXPECT_FALSE(writer.IsOnWriterThread());

    writer.SetDirectory(dir.path());
    auto post_lines = [&writer](char tag) {
      for (int i = 0; i < kLinesPerThread; ++i) {
        writer.task_runner()->PostTask(
            FROM_HERE,
            base::BindOnce(&LogFileWriter::Write, &writer, base::StringFormat("%c %d\n", tag, i)));
      }
    };
    std::thread a(post_lines, 'a');
    std::thread b(post_lines, 'b');
    a.join();
    b.join();
  }

  const std::vector<std::string> files = FileNames(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::istringstream text(InflateFile(dir.Child(files[0])));
  int next[2] = {0, 0};
  for (std::string line; std::getline(text, line);) {
    char tag;
    int number;
    ASSERT_EQ(sscanf(line.c_str(), "%c %d", &tag, &number), 2) << line;
    EXPECT_EQ(number, next[tag - 'a']++) << "each thread's lines keep their order";
  }
  EXPECT_EQ(next[0], kLinesPerThread);
  EXPECT_EQ(next[1], kLinesPerThread);
}

// Without a later write, the writer's own delayed flush brings the last
// line to the file: the fake clock never lets a second line flush at once.
TEST(LogFileWriterThreadTest, AQuietWritersLastLineReachesTheFileWithoutALaterWrite) {
  TempDir dir;
  FakeClock clock;
  LogFileWriter writer(&clock);
  writer.Start();
  writer.SetDirectory(dir.path());
  for (const char* line : {"first\n", "second\n"}) {
    writer.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&LogFileWriter::Write, &writer, std::string(line)));
  }
  // The flush is 5 s after the write; the bound only keeps a broken writer
  // from hanging the test.
  const base::MonotonicTime give_up = base::MonotonicTime::Now() + base::TimeDelta::FromSeconds(60);
  std::string text;
  while (text != "first\nsecond\n" && base::MonotonicTime::Now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> files = FileNames(dir.path());
    if (files.size() == 1)
      text = InflateFile(dir.Child(files[0]));
  }
  EXPECT_EQ(text, "first\nsecond\n");
}

}  // namespace
}  // namespace mirava
