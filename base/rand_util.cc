#include "base/rand_util.h"

#include <random>

#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

namespace {

// One generator for the process, seeded on first use. A Mersenne Twister
// must not be drawn from concurrently, so every draw holds the lock.
class SharedGenerator {
 public:
  SharedGenerator()
      : engine_(static_cast<uint32_t>(MonotonicTime::Now().ToInternalValue() & 0xffffffff)) {}

  // A value in [0, range) for range > 0; any 32-bit value for range 0.
  uint32_t Draw(uint32_t range) {
    AutoLock hold(lock_);
    if (range == 0)
      return static_cast<uint32_t>(engine_());
    // Draw just enough bits to cover the range and reject values beyond it, so
    // every value is equally likely (no modulo bias).
    uint32_t mask = range - 1;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    uint32_t value;
    do {
      value = static_cast<uint32_t>(engine_()) & mask;
    } while (value >= range);
    return value;
  }

 private:
  Lock lock_;
  std::mt19937 engine_;
};

SharedGenerator& Generator() {
  static SharedGenerator* const generator = new SharedGenerator();
  return *generator;
}

}  // namespace

int32_t RandInt(int32_t min, int32_t max) {
  CHECK(min <= max) << "RandInt(" << min << ", " << max << ")";
  if (min == max)
    return min;
  // The size of the range in 32 bits: 0 stands for all 2^32 values.
  const uint32_t range = static_cast<uint32_t>(max) - static_cast<uint32_t>(min) + 1;
  return static_cast<int32_t>(static_cast<uint32_t>(min) + Generator().Draw(range));
}

}  // namespace base
