/*
 * Reads two lines of a meminfo file and packs used and total megabytes into one 64-bit value. The
 * limiter decides whether a call reads the file or gets the stored value.
 */
#include "mirava_base/ohos/internal/system_memory_reader.h"

#include <sstream>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/file_util.h"

namespace mirava {
namespace ohos_internal {

namespace {

constexpr int64_t kReadIntervalMs = 2000;

}  // namespace

SystemMemoryReader::SystemMemoryReader(std::string meminfo_path, const base::TickClock* clock)
    : meminfo_path_(std::move(meminfo_path)), limiter_(kReadIntervalMs, clock) {}

uint64_t SystemMemoryReader::GetSystemMemory() {
  base::AutoLock hold(lock_);
  if (!limiter_.Check())
    return packed_;

  uint64_t total_kb = 0;
  uint64_t available_kb = 0;
  std::string text;
  if (base::ReadFileToString(base::FilePath(meminfo_path_), &text)) {
    std::istringstream lines(text);
    int found = 0;
    // Stops as soon as both keys are found, so the rest of the file is not parsed.
    for (std::string line; found < 2 && std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string key;
      uint64_t amount = 0;
      if (!(fields >> key >> amount))
        continue;
      if (key == "MemTotal:") {
        total_kb = amount;
        ++found;
      } else if (key == "MemAvailable:") {
        available_kb += amount;
        ++found;
      }
    }
  }
  const uint64_t total_mb = total_kb >> 10;
  // The comparison keeps the unsigned subtraction from wrapping. With 8388608 kB total and 6291456
  // kB available, used is 2048 MB and total 8192 MB.
  const uint64_t used_mb = available_kb < total_kb ? (total_kb - available_kb) >> 10 : 0;
  packed_ = (used_mb << 32) | (total_mb & 0xffffffffu);
  return packed_;
}

}  // namespace ohos_internal
}  // namespace mirava
