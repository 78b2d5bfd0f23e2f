/*
 * Computes a millisecond timestamp as a base plus the monotonic time since initialisation, and
 * stores it now and then so that a restarted process can carry on from it. InitializeWithStorage
 * derives the base from the stored pair of pts and wall time, saves the result and then publishes
 * it through base_pts_. GetTimestamp reads the published values without a lock and, when a save is
 * due, hands Save to the poster. The storage is thus touched first by the initialising thread and
 * afterwards by the posted saves, which the poster must run one at a time.
 */
#include "mirava_base/presentation_timestamp.h"

#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr char kLastUtcTimeKey[] = "last_utc_time";
constexpr char kLastPtsTimeKey[] = "last_pts_time";
// The pts after a long pause, a clock set back or a first run.
constexpr uint32_t kInitialPts = 1000;
// A restart within this time of the last save continues its pts.
constexpr int64_t kContinuityUs = 2400000000;  // 40 minutes
// Pts time between saves.
constexpr int32_t kSaveIntervalMs = 600000;  // 10 minutes

class SystemClock : public PresentationTimestampGenerator::Clock {
 public:
  base::MonotonicTime MonotonicNow() const override { return base::MonotonicTime::Now(); }
  base::Time WallNow() const override { return base::Time::Now(); }
};

// Stored times may hold any value, and signed overflow is undefined, so the result is clamped:
// 10^16 ms times 1000 becomes the int64 maximum. InitializeWithStorage then sees a time in the
// future and starts at kInitialPts.
int64_t SaturatedMultiply(int64_t value, int64_t factor) {
  int64_t product = 0;
  if (__builtin_mul_overflow(value, factor, &product))
    return (value < 0) != (factor < 0) ? std::numeric_limits<int64_t>::min()
                                       : std::numeric_limits<int64_t>::max();
  return product;
}

int64_t SaturatedSubtract(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return difference;
}

// Pts are compared by their distance modulo 2^32, so that the comparisons
// hold across the wrap and an older save queued behind a newer one counts
// as older.
int32_t PtsDistance(uint32_t from, uint32_t to) {
  // From 4294967000 to 704 the distance is 1000, and the other way round it is -1000. The sign is
  // right while the two lie less than 2^31 ms apart.
  return static_cast<int32_t>(to - from);
}

}  // namespace

// static
void PresentationTimestampGenerator::Initialize() {
  GetInstance()->InitializeWithStorage(PersistStorage::Get(kGlobalPersistDomain));
}

// static
PresentationTimestampGenerator* PresentationTimestampGenerator::GetInstance() {
  static const SystemClock* const clock = new SystemClock;
  // Neither object is deleted, so the plain pointer bound into queued saves stays valid.
  static PresentationTimestampGenerator* const instance =
      new PresentationTimestampGenerator(clock, [](base::OneShotClosure save) {
        GetLowPriorityDispatchQueue()->PostTask(FROM_HERE, std::move(save));
      });
  return instance;
}

PresentationTimestampGenerator::PresentationTimestampGenerator(const Clock* clock,
                                                               SavePoster post_save)
    : clock_(clock), post_save_(std::move(post_save)) {}

void PresentationTimestampGenerator::InitializeWithStorage(RefPtr<PersistStorage> storage) {
  base::AutoLock hold(lock_);
  // A non-zero base marks the generator as initialised, which works because the base chosen below
  // is at least kInitialPts.
  if (base_pts_.load(std::memory_order_relaxed) != 0) {
    LogPrintfPlain(1, __FILE__, __LINE__, "PTS generator has been Initialized");
    return;
  }
  storage_ = std::move(storage);
  const int64_t start_us = clock_->MonotonicNow().ToInternalValue();
  const int64_t now_us = clock_->WallNow().ToInternalValue();
  // A missing time counts as 0, which puts the last save far beyond kContinuityUs, so a first run
  // starts at kInitialPts.
  const int64_t last_utc_ms = storage_->GetInt64(kLastUtcTimeKey).value_or(0);
  const uint32_t last_pts = static_cast<uint32_t>(storage_->GetInt(kLastPtsTimeKey).value_or(0));

  const int64_t since_save_us = SaturatedSubtract(now_us, SaturatedMultiply(last_utc_ms, 1000));
  uint32_t base_pts = kInitialPts;
  if (since_save_us < 0) {
    LogPrintfPlain(1, __FILE__, __LINE__, "UTC time wrap around");
  } else if (since_save_us < kContinuityUs) {
    // A last pts of 700000 saved 90 s ago gives 790000. The sum may wrap; a result below
    // kInitialPts is raised to it.
    const uint32_t candidate = last_pts + static_cast<uint32_t>(since_save_us / 1000);
    base_pts = candidate > kInitialPts ? candidate : kInitialPts;
  }

  // Saved before the base is published, so that no reader's save races
  // this one.
  Save(base_pts, now_us / 1000);
  // Stored before the release below, so a reader that acquires the non-zero base also sees this
  // start time, storage_ and the first saved pts.
  start_us_.store(start_us, std::memory_order_relaxed);
  base_pts_.store(base_pts, std::memory_order_release);
}

uint32_t PresentationTimestampGenerator::GetTimestamp() {
  const uint32_t base_pts = base_pts_.load(std::memory_order_acquire);
  const int64_t start_us = start_us_.load(std::memory_order_relaxed);
  const int64_t elapsed_ms = (clock_->MonotonicNow().ToInternalValue() - start_us) / 1000;
  const uint32_t pts = base_pts + static_cast<uint32_t>(elapsed_ms);
  if (base_pts != 0 &&
      PtsDistance(last_saved_pts_.load(std::memory_order_relaxed), pts) >= kSaveIntervalMs) {
    // The wall time is taken together with the pts, not when the queue reaches the save, because a
    // restart adds the time since the one to the other.
    const int64_t utc_ms = clock_->WallNow().ToInternalValue() / 1000;
    post_save_(base::BindOnce(&PresentationTimestampGenerator::Save, this, pts, utc_ms));
  }
  return pts;
}

void PresentationTimestampGenerator::Save(uint32_t pts, int64_t utc_ms) {
  const uint32_t last_saved = last_saved_pts_.load(std::memory_order_relaxed);
  // Several readers can post before the first save runs, so the test is repeated here. After a
  // save at 1000, reads at 601000 and 601020 may both post; the first writes, the second is only
  // 20 ms further and is dropped. The zero check lets the initial save through.
  if (last_saved != 0 && PtsDistance(last_saved, pts) < kSaveIntervalMs)
    return;
  last_saved_pts_.store(pts, std::memory_order_relaxed);
  storage_->SetInt64(kLastUtcTimeKey, utc_ms);
  // A pts of 2^31 or more is stored as a negative number; the cast back to uint32_t at
  // initialisation restores it.
  storage_->SetInt(kLastPtsTimeKey, static_cast<int32_t>(pts));
  storage_->Store();
}

uint32_t GetPresentationTimestamp() {
  return PresentationTimestampGenerator::GetInstance()->GetTimestamp();
}

}  // namespace mirava
