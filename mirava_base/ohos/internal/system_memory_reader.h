// SystemMemoryReader: total and used system memory from /proc/meminfo, read
// at most every 2 s.
#ifndef MIRAVA_BASE_OHOS_INTERNAL_SYSTEM_MEMORY_READER_H_
#define MIRAVA_BASE_OHOS_INTERNAL_SYSTEM_MEMORY_READER_H_

#include <stdint.h>

#include <string>

#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"
#include "mirava_base/core/interval_limiter.h"

namespace mirava {
namespace ohos_internal {

// Threads: any thread; one lock (a leaf) guards the stored figures.
//
// Departure from the documented behaviour: the memory reader was described
// without a lock. Here one lock guards the interval limiter and the stored
// packed value, and is held while the file is read. Why: the thread warnings
// of the dispatch queues and the thread manager ask from whatever thread
// posts or starts work, and unguarded, two callers raced on the limiter and
// the stored value, and one could answer the zeros from before the first
// reading.
class SystemMemoryReader {
 public:
  // |clock| (not owned; null = the monotonic clock) is for tests.
  explicit SystemMemoryReader(std::string meminfo_path = "/proc/meminfo",
                              const base::TickClock* clock = nullptr);

  SystemMemoryReader(const SystemMemoryReader&) = delete;
  SystemMemoryReader& operator=(const SystemMemoryReader&) = delete;

  // (used MB << 32) | total MB. Used is total minus available, 0 when the
  // system reports more available than total. Read anew at most every
  // 2000 ms; an unreadable file gives 0 and 0.
  uint64_t GetSystemMemory();

 private:
  const std::string meminfo_path_;
  base::Lock lock_;
  IntervalLimiter limiter_;  // guarded by |lock_|
  uint64_t packed_ = 0;      // guarded by |lock_|
};

}  // namespace ohos_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_OHOS_INTERNAL_SYSTEM_MEMORY_READER_H_
