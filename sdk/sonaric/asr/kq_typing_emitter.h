// TypingEmitter: releases each recognition result's text in units (one CJK
// character, or one word with the spaces and punctuation after it) on a step
// timer, so that it shows up as if typed, and adapts the units per step so
// that a result is fully shown by the time the next one is expected.
//
//   auto emitter = std::make_shared<TypingEmitter>(
//       [](const RealtimeASRMessage& m, const std::string& text, bool done) {...});
//   emitter->Push(message);  // on the main dispatch queue
//
// Ownership: must be owned by a std::shared_ptr (timer ticks hold it
// weakly; ticks of a destroyed emitter are dropped). It owns its step timer.
//
// Threads: Push, Finish, Reset, every tick and the callback run on the main
// dispatch queue (the step timer's queue). SetStepInterval may also be
// called once before the emitter is first used, on any thread; Reset may run
// on the thread that destroys the owner, once nothing else uses it.
//
// Errors: none. Text that is not valid UTF-8, or holds characters outside
// the known classes, is shown whole in one emission.
#ifndef SDK_SONARIC_ASR_KQ_TYPING_EMITTER_H_
#define SDK_SONARIC_ASR_KQ_TYPING_EMITTER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "sdk/sonaric/asr/realtime_asr_listener.h"

namespace sonaric {

struct TextUnitSplit {
  // Ascending byte offsets where units end; the last is the text's length.
  std::vector<size_t> unit_ends;
  // The text must be shown whole (then |unit_ends| is empty).
  bool unsplittable = false;
};

TextUnitSplit SplitTextUnits(const std::string& text);

// The step timer; tests replace it to tick by hand. Runs |tick| every
// |interval_ms| on the emitter's thread until stopped; a start while running
// is ignored.
class TypingStepTimer {
 public:
  virtual ~TypingStepTimer() = default;
  virtual void Start(int32_t interval_ms, std::function<void()> tick) = 0;
  virtual void Stop() = 0;
};

class TypingEmitter : public std::enable_shared_from_this<TypingEmitter> {
 public:
  // |text| is a prefix of |message.sourceText| ending at a unit end;
  // |completed| is true only when the message is completed and fully shown.
  using Callback = std::function<
      void(const RealtimeASRMessage& message, const std::string& text, bool completed)>;

  // The step timer defaults to a repeating timer on the main dispatch queue
  // and the clock to the process's monotonic clock (not owned; outlives the
  // emitter).
  explicit TypingEmitter(Callback callback,
                         std::unique_ptr<TypingStepTimer> timer = nullptr,
                         const base::TickClock* clock = nullptr);
  ~TypingEmitter();

  TypingEmitter(const TypingEmitter&) = delete;
  TypingEmitter& operator=(const TypingEmitter&) = delete;

  // A new assembled result.
  void Push(const RealtimeASRMessage& message);
  // From now on everything is shown at once (until Reset).
  void Finish();
  // Back to the initial state; the step interval stays.
  void Reset();
  // Milliseconds per step; below 1 shows every text whole.
  void SetStepInterval(int32_t ms);

 private:
  void StartNext();
  void EmitCurrent();
  void EmitCurrentWhole();
  void OnStepTimer();
  void FlushAll();
  void StopTimer();
  // Milliseconds until the next result is expected; INT64_MAX: no estimate.
  int64_t MsUntilNextResult() const;
  size_t RemainingUnits() const;

  const Callback callback_;
  std::unique_ptr<TypingStepTimer> step_timer_;
  const base::TickClock* const clock_;

  std::vector<RealtimeASRMessage> queue_;
  RealtimeASRMessage current_;
  size_t emitted_bytes_ = 0;
  std::vector<size_t> unit_ends_;
  bool emitting_ = false;
  bool finishing_ = false;
  int32_t step_interval_ms_ = 150;
  std::deque<int64_t> arrival_intervals_;
  base::MonotonicTime last_arrival_;
  bool has_last_arrival_ = false;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_ASR_KQ_TYPING_EMITTER_H_
