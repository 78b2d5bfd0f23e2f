// CpuUsageReader: system and process CPU use from /proc, sampled at most
// every 1.5 s.
#ifndef MIRAVA_BASE_OHOS_INTERNAL_CPU_USAGE_READER_H_
#define MIRAVA_BASE_OHOS_INTERNAL_CPU_USAGE_READER_H_

#include <stdint.h>

#include <string>

#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"

namespace mirava {
namespace ohos_internal {

// Fractions of all processors' time between the last two samples.
struct CpuUsage {
  float system = 0;
  float process = 0;
};

// Threads: any thread; one lock (a leaf) guards the samples.
//
// Departures from the documented behaviour:
// - Totals of 0 or less. Both results were described as 0 when the total time
//   between two samples is 0, and as the quotients otherwise. Here a total of 0
//   or less gives 0 and 0. Why: counters that go back (iowait, which the kernel
//   documents as able to decrease, or the stand-in total of an unreadable
//   /proc/stat followed by a readable one) made a negative total, and the
//   quotients reported a busy system for one that went back and a negative
//   process share.
// - Command names with blanks. Described: the process's stat line is read by
//   skipping 13 fields, then adding the next four. Here the fields are counted
//   after the command name's closing parenthesis. Why: the kernel keeps the
//   application's own thread name, which may hold a blank; it shifted the
//   fields, and start time or other fields were read as CPU ticks.
class CpuUsageReader {
 public:
  // Where the figures come from; the defaults read this process and system.
  struct Sources {
    Sources();
    std::string system_stat_path = "/proc/stat";
    std::string process_stat_path;  // "/proc/<pid>/stat"
    int64_t online_processors;
    int64_t ticks_per_second;
    const base::TickClock* clock = nullptr;  // null: the monotonic clock
  };

  explicit CpuUsageReader(Sources sources = Sources());

  CpuUsageReader(const CpuUsageReader&) = delete;
  CpuUsageReader& operator=(const CpuUsageReader&) = delete;

  // The use since the previous sample, taking a new one when 1.5 s have
  // passed since it; otherwise the last answer again. The first sample
  // answers 0 and 0. When the system figures cannot be read, the system use
  // is 0 and the process use is its time over the elapsed time of all
  // processors.
  CpuUsage GetCpuUsage();

 private:
  // Milliseconds of idle and busy time of all processors, and of this
  // process (its children included); 0 where a file cannot be read.
  int64_t ReadProcessMs() const;
  void ReadSystemMs(int64_t* idle_ms, int64_t* busy_ms) const;
  int64_t NowUs() const;

  const Sources sources_;

  base::Lock lock_;
  // Guarded by |lock_|.
  int64_t last_sample_us_ = 0;
  int64_t last_idle_ms_ = 0;
  int64_t last_busy_ms_ = 0;
  int64_t last_process_ms_ = 0;
  CpuUsage last_usage_;
};

}  // namespace ohos_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_OHOS_INTERNAL_CPU_USAGE_READER_H_
