#include "mirava_base/ohos/internal/cpu_usage_reader.h"

#include <stdint.h>

#include <string>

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

// The system line with user, system and idle ticks set; the rest 0.
std::string SystemStat(int user, int system, int idle) {
  return "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
         std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2\n";
}

// A process line whose name holds spaces and a parenthesis, with utime and
// stime set and cutime, cstime 0.
std::string ProcessStat(int utime, int stime) {
  return "4242 (my (app) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 8 0 12345 1000000 100\n";
}

class CpuUsageReaderTest : public ::testing::Test {
 protected:
  CpuUsageReader::Sources Sources() {
    CpuUsageReader::Sources sources;
    sources.system_stat_path = dir_.Child("stat").value();
    sources.process_stat_path = dir_.Child("pid_stat").value();
    sources.online_processors = 4;
    sources.ticks_per_second = 100;
    sources.clock = &clock_;
    return sources;
  }

  FakeClock clock_;
  TempDir dir_;
};

TEST_F(CpuUsageReaderTest, UseBetweenSamplesTakenAtMostEveryOneAndAHalfSeconds) {
  WriteText(dir_.Child("stat"), SystemStat(100, 100, 800));  // busy 2000 ms, idle 8000 ms
  WriteText(dir_.Child("pid_stat"), ProcessStat(50, 50));    // 1000 ms
  CpuUsageReader reader(Sources());
  CpuUsage usage = reader.GetCpuUsage();
  EXPECT_EQ(usage.system, 0);
  EXPECT_EQ(usage.process, 0);

  // Busy +2000 ms of a total +8000 ms; the process +1000 ms.
  WriteText(dir_.Child("stat"), SystemStat(300, 100, 1400));
  WriteText(dir_.Child("pid_stat"), ProcessStat(150, 50));
  clock_.now_us += 1000000;
  usage = reader.GetCpuUsage();
  EXPECT_EQ(usage.system, 0) << "1 s after the last sample: not read again";
  clock_.now_us += 500000;
  usage = reader.GetCpuUsage();
  EXPECT_FLOAT_EQ(usage.system, 0.25f);
  EXPECT_FLOAT_EQ(usage.process, 0.125f);

  // Nothing moved: no time passed by the counters.
  clock_.now_us += 1500000;
  usage = reader.GetCpuUsage();
  EXPECT_EQ(usage.system, 0);
  EXPECT_EQ(usage.process, 0);

  // The counters went back (busy -1000 ms of a total -1000 ms): no use
  // rather than a whole processor's.
  WriteText(dir_.Child("stat"), SystemStat(250, 50, 1400));
  WriteText(dir_.Child("pid_stat"), ProcessStat(250, 50));
  clock_.now_us += 1500000;
  usage = reader.GetCpuUsage();
  EXPECT_EQ(usage.system, 0);
  EXPECT_EQ(usage.process, 0);
}

TEST_F(CpuUsageReaderTest, WithoutSystemFiguresTheProcessShareOfAllProcessors) {
  WriteText(dir_.Child("pid_stat"), ProcessStat(100, 0));
  CpuUsageReader reader(Sources());
  reader.GetCpuUsage();
  // 2 s of 4 processors is 8000 ms; the process used 1000 of them.
  WriteText(dir_.Child("pid_stat"), ProcessStat(150, 50));
  clock_.now_us += 2000000;
  const CpuUsage usage = reader.GetCpuUsage();
  EXPECT_EQ(usage.system, 0);
  EXPECT_FLOAT_EQ(usage.process, 0.125f);
}

}  // namespace
}  // namespace ohos_internal
}  // namespace mirava
