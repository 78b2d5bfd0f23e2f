/*
 * Checks the packed memory figure, the limit on how often the file is read again, and use from
 * several threads. Each test writes a small meminfo file into a temporary folder and points a
 * reader at it. The timing tests also hand the reader a fake clock, so time passes only when a
 * test moves it.
 */
#include "mirava_base/ohos/internal/system_memory_reader.h"

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"

namespace mirava {
namespace ohos_internal {
namespace {

using files_test::TempDir;
using files_test::WriteText;

class FakeClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us);
  }
  int64_t now_us = 1000000000;
};

TEST(SystemMemoryReaderTest, PacksUsedAndTotalMegabytes) {
  struct Case {
    const char* what;
    const char* meminfo;  // null: no file
    uint64_t used_mb;
    uint64_t total_mb;
  };
  // In the usual case 8388608 kB / 1024 is 8192 MB in total and 2097152 kB is 2048 MB available,
  // leaving 6144 MB used.
  const Case kCases[] = {
      {"usual", "MemTotal:        8388608 kB\nMemFree:  1 kB\nMemAvailable:    2097152 kB\n", 6144,
       8192},
      {"more available than total", "MemTotal: 1048576 kB\nMemAvailable: 2097152 kB\n", 0, 1024},
      {"no available line", "MemTotal: 1048576 kB\nBuffers: 5 kB\n", 1024, 1024},
      {"no file", nullptr, 0, 0},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const base::FilePath path = dir.Child(std::to_string(&c - kCases));
    if (c.meminfo != nullptr)
      WriteText(path, c.meminfo);
    // A new reader for each case keeps the read limit from answering with the previous case's
    // figures.
    SystemMemoryReader reader(path.value());
    EXPECT_EQ(reader.GetSystemMemory(), c.used_mb << 32 | c.total_mb);
  }
}

// A reader on a fake clock over a file of 2 MB, 1 MB of them used.
class SystemMemoryReaderClockTest : public ::testing::Test {
 protected:
  SystemMemoryReaderClockTest() { WriteText(path_, "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n"); }

  static constexpr uint64_t kFirstReading = uint64_t{1} << 32 | 2;
  TempDir dir_;
  // Members are built in the order declared: path_ needs dir_, and reader_ needs path_ and clock_.
  // The constructor body writes the file only after reader_ exists.
  const base::FilePath path_ = dir_.Child("meminfo");
  FakeClock clock_;
  SystemMemoryReader reader_{path_.value(), &clock_};
};

TEST_F(SystemMemoryReaderClockTest, ReadsAtMostEveryTwoSeconds) {
  EXPECT_EQ(reader_.GetSystemMemory(), kFirstReading);
  WriteText(path_, "MemTotal: 4096 kB\nMemAvailable: 1024 kB\n");
  // Exactly 2 s later the old figures still stand; the further 1000 us below brings the new
  // reading.
  clock_.now_us += 2000000;
  EXPECT_EQ(reader_.GetSystemMemory(), kFirstReading);
  clock_.now_us += 1000;
  EXPECT_EQ(reader_.GetSystemMemory(), uint64_t{3} << 32 | 4);
}

// Callers on several threads share the limiter and the stored figures; run
// under ThreadSanitizer. Every answer is the figures of the one reading,
// never the stored value from before it.
TEST_F(SystemMemoryReaderClockTest, CallersOnSeveralThreads) {
  constexpr int kThreads = 4;
  // Sized up front so that each thread writes only its own element, which needs no lock; the
  // counts are read after the joins.
  std::vector<int> wrong_answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        wrong_answers[t] += reader_.GetSystemMemory() != kFirstReading;
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int wrong : wrong_answers)
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ohos_internal
}  // namespace mirava
