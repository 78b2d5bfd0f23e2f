/*
 * Turns the running tick counters of two /proc files into CPU shares by comparing each sample with
 * the one before. GetCpuUsage claims a sampling slot under the lock, reads both files with the
 * lock released, then takes it again to work out the differences and store the new counters.
 */
#include "mirava_base/ohos/internal/cpu_usage_reader.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/time/default_tick_clock.h"

namespace mirava {
namespace ohos_internal {

namespace {

constexpr int64_t kMinSampleIntervalUs = 1500000;

// sysconf gives -1 on failure, so a result that is not positive is replaced; this keeps
// ticks_per_second usable as a divisor.
int64_t SysconfOr(int name, int64_t fallback) {
  const long value = sysconf(name);
  return value > 0 ? value : fallback;
}

}  // namespace

CpuUsageReader::Sources::Sources()
    : process_stat_path("/proc/" + std::to_string(getpid()) + "/stat"),
      online_processors(SysconfOr(_SC_NPROCESSORS_ONLN, 1)),
      ticks_per_second(SysconfOr(_SC_CLK_TCK, 100)) {}

CpuUsageReader::CpuUsageReader(Sources sources) : sources_(std::move(sources)) {}

int64_t CpuUsageReader::NowUs() const {
  const base::TickClock* clock =
      sources_.clock != nullptr ? sources_.clock : base::DefaultTickClock::GetInstance();
  return clock->NowTicks().ToInternalValue();
}

CpuUsage CpuUsageReader::GetCpuUsage() {
  {
    base::AutoLock hold(lock_);
    const int64_t now_us = NowUs();
    if (now_us - last_sample_us_ < kMinSampleIntervalUs)
      return last_usage_;
    // Stored before the files are read, so a thread arriving during the read gets the last answer
    // instead of starting a second sample.
    last_sample_us_ = now_us;
  }

  int64_t idle_ms = 0;
  int64_t busy_ms = 0;
  ReadSystemMs(&idle_ms, &busy_ms);
  const int64_t process_ms = ReadProcessMs();

  base::AutoLock hold(lock_);
  if (busy_ms == 0) {
    // No system figures: all processors' elapsed time stands in for the
    // total, so the process use stays meaningful.
    idle_ms = NowUs() / 1000 * sources_.online_processors;
  }
  // A stored idle time of 0 means there is no earlier sample to compare with, so this round only
  // stores the counters.
  if (last_idle_ms_ != 0) {
    // With 4 processors and 2 s between samples the total grows by about 8000 ms; 2000 ms more
    // busy time then gives a system share of 0.25, and 400 ms of process time a share of 0.05.
    const int64_t total = (idle_ms + busy_ms) - (last_idle_ms_ + last_busy_ms_);
    if (total <= 0) {
      last_usage_ = CpuUsage();
    } else {
      last_usage_.system = static_cast<float>(busy_ms - last_busy_ms_) / static_cast<float>(total);
      const float process =
          static_cast<float>(process_ms - last_process_ms_) / static_cast<float>(total);
      if (process <= 100)
        last_usage_.process = process;
    }
  }
  last_idle_ms_ = idle_ms;
  last_busy_ms_ = busy_ms;
  last_process_ms_ = process_ms;
  return last_usage_;
}

void CpuUsageReader::ReadSystemMs(int64_t* idle_ms, int64_t* busy_ms) const {
  std::string text;
  if (!base::ReadFileToString(base::FilePath(sources_.system_stat_path), &text))
    return;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The trailing blank picks the line for all processors and passes over those of single ones,
    // such as cpu0.
    if (line.compare(0, 4, "cpu ") != 0)
      continue;
    // user nice system idle iowait irq softirq steal guest guest_nice
    uint64_t ticks[10] = {};
    // Columns that the line lacks stay 0 from the initialiser.
    sscanf(line.c_str() + 4,
           "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
           " %" SCNu64 " %" SCNu64 " %" SCNu64,
           &ticks[0], &ticks[1], &ticks[2], &ticks[3], &ticks[4], &ticks[5], &ticks[6], &ticks[7],
           &ticks[8], &ticks[9]);
    const uint64_t idle = ticks[3] + ticks[4];
    const uint64_t busy =
        ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7] + ticks[8] + ticks[9];
    *idle_ms = static_cast<int64_t>(idle * 1000 / sources_.ticks_per_second);
    *busy_ms = static_cast<int64_t>(busy * 1000 / sources_.ticks_per_second);
    return;
  }
}

int64_t CpuUsageReader::ReadProcessMs() const {
  std::string text;
  if (!base::ReadFileToString(base::FilePath(sources_.process_stat_path), &text))
    return 0;
  // The command name (field 2) is in parentheses and may itself hold spaces
  // and parentheses; the fields after it start with the state (field 3).
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  // Drops the eleven fields 3 to 13, so the next one read is field 14, utime.
  for (int field = 3; field <= 13; ++field)
    fields >> skipped;
  // utime, stime, cutime, cstime
  int64_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    int64_t ticks = 0;
    if (!(fields >> ticks))
      return 0;
    sum += ticks;
  }
  return sum * 1000 / sources_.ticks_per_second;
}

}  // namespace ohos_internal
}  // namespace mirava
