// PresentationTimestampGenerator: the 32-bit millisecond clock that the audio
// pipeline stamps on its frames.
//
// The timestamp (pts) runs with the monotonic clock while the process lives.
// Across restarts it continues from the value it had at its last save, plus
// the wall-clock time since, when the restart comes within 40 minutes of that
// save; otherwise it starts again at 1000. It never starts below 1000. The
// state is saved in the global persist-storage domain ("last_utc_time",
// int64 wall-clock milliseconds since 1601-01-01, and "last_pts_time", int32
// pts) at initialisation and then whenever a read finds ten minutes of pts
// time since the last save; those later saves run on the low-priority queue
// (purpose 700). The pts wraps after 2^32 ms (about 49.7 days); the save
// interval is measured across the wrap.
//
// Threads: Initialize on one thread (the base initialiser's); reads from any
// thread, without a lock. Ownership: the process's generator lives for the
// process. Errors: storage errors are logged by the storage; a stored time in
// the future (the wall clock was set back) is logged as a warning and
// restarts the pts at 1000.
//
// Departures from the documented behaviour:
// - Save intervals across the wrap. Described: a save is due when pts is at
//   least the last saved pts + 600,000, and written when the value is below it
//   + 600,000. Here both are distances modulo 2^32. Why: after about 49.7 days
//   the sum wraps: every read posted a save and every save wrote, or, taken
//   wider, saves stopped for good.
#ifndef MIRAVA_BASE_PRESENTATION_TIMESTAMP_H_
#define MIRAVA_BASE_PRESENTATION_TIMESTAMP_H_

#include <stdint.h>

#include <atomic>
#include <functional>

#include "base/callback.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "mirava_base/core/ref_ptr.h"
#include "mirava_base/storage/persist_storage.h"

namespace mirava {

class PresentationTimestampGenerator {
 public:
  // The clocks the generator reads. Any thread.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual base::MonotonicTime MonotonicNow() const = 0;
    virtual base::Time WallNow() const = 0;
  };
  // Runs |save| later, one save at a time, in posting order.
  using SavePoster = std::function<void(base::OneShotClosure save)>;

  // Initialises the process's generator over the global domain; called once
  // by the base initialiser.
  static void Initialize();
  // The process's generator (system clocks, saves on the low-priority
  // queue), created on first use.
  static PresentationTimestampGenerator* GetInstance();

  // A generator over |clock| (not owned; must outlive it) that hands its
  // saves to |post_save|. The saves refer to the generator: it must outlive
  // them.
  PresentationTimestampGenerator(const Clock* clock, SavePoster post_save);

  PresentationTimestampGenerator(const PresentationTimestampGenerator&) = delete;
  PresentationTimestampGenerator& operator=(const PresentationTimestampGenerator&) = delete;

  // Takes the base from |storage| and saves it there. A second call logs the
  // warning "PTS generator has been Initialized" and changes nothing.
  void InitializeWithStorage(RefPtr<PersistStorage> storage);

  // The current pts in milliseconds. Before initialisation it counts from
  // the monotonic clock's origin and never saves.
  uint32_t GetTimestamp();

 private:
  // Writes (pts, wall-clock milliseconds) unless a save of a pts less than
  // ten minutes older, or of a newer one, came first.
  void Save(uint32_t pts, int64_t utc_ms);

  const Clock* const clock_;
  const SavePoster post_save_;

  // Serialises initialisation.
  base::Lock lock_;
  // Written once before |base_pts_| turns non-zero (release); read only by
  // those that saw it non-zero (acquire).
  RefPtr<PersistStorage> storage_;
  std::atomic<int64_t> start_us_{0};
  // 0 until initialised, never below 1000 afterwards.
  std::atomic<uint32_t> base_pts_{0};
  // The pts of the last save; 0 before the first.
  std::atomic<uint32_t> last_saved_pts_{0};
};

// The process's pts, in milliseconds. Any thread.
uint32_t GetPresentationTimestamp();

}  // namespace mirava

#endif  // MIRAVA_BASE_PRESENTATION_TIMESTAMP_H_
