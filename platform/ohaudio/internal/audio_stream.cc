/*
 * Paces audio streams: each started stream has its own thread, which runs one period whenever the
 * layer's clock reaches the next deadline. Start sets an anchor time and spawns the thread; pace
 * changes, stalls and stops alter the schedule or flags under the stream's lock and then wake the
 * thread to look again. The test controls reach streams through a process-wide registry, whose
 * ForEachLive pins every stream it visits so that Release cannot finish meanwhile. Clock, callback
 * counters and pending start failures are also shared by the process, each under its own lock. A
 * stream is visible to the controls from Register until Release.
 */
#include "internal/audio_stream.h"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace ohaudio {
namespace internal {
namespace {

// The layer's time source: the steady clock, or manual_now while manual is set. Both fields are
// guarded by lock, so a reader never pairs a new flag with an old time.
struct ClockState {
  std::mutex lock;
  bool manual = false;
  Nanos manual_now{0};
};

// Not destroyed at exit, so a stream thread still running then does not lock a dead mutex.
ClockState& Clock() {
  static ClockState* clock = new ClockState();  // lives for the process
  return *clock;
}

struct Counters {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t callbacks[2] = {0, 0};
};

Counters& CallbackCounters() {
  static Counters* counters = new Counters();  // lives for the process
  return *counters;
}

size_t KindIndex(StreamKind kind) {
  return kind == StreamKind::kRenderer ? 0 : 1;
}

// The result the next Start of a stream of each kind answers instead of
// starting; success when none is pending.
struct StartFailures {
  std::mutex lock;
  OH_AudioStream_Result next[2] = {AUDIOSTREAM_SUCCESS, AUDIOSTREAM_SUCCESS};
};

StartFailures& PendingStartFailures() {
  static StartFailures* failures = new StartFailures();  // lives for the process
  return *failures;
}

// Reading and clearing happen under one lock, so when two streams start at once only one of them
// takes the failure.
OH_AudioStream_Result TakeStartFailure(StreamKind kind) {
  StartFailures& failures = PendingStartFailures();
  std::lock_guard<std::mutex> guard(failures.lock);
  const OH_AudioStream_Result result = failures.next[KindIndex(kind)];
  failures.next[KindIndex(kind)] = AUDIOSTREAM_SUCCESS;
  return result;
}

void CountCallback(StreamKind kind) {
  Counters& counters = CallbackCounters();
  {
    std::lock_guard<std::mutex> guard(counters.lock);
    ++counters.callbacks[KindIndex(kind)];
  }
  counters.changed.notify_all();
}

// Lock order: a stream's control lock, then the registry lock, then a
// stream's lock; the clock and counter locks are taken last.
struct Registry {
  std::mutex lock;
  std::vector<AudioStream*> streams;
};

Registry& Streams() {
  static Registry* registry = new Registry();  // lives for the process
  return *registry;
}

// Pace is kept in thousandths: 1.5 becomes 1500. The floor of 1 matters because Offset divides by
// the pace and g_pace_milli uses 0 for "not set": 0.0001 would otherwise round to 0.
int64_t PaceMilliOf(double factor) {
  return std::max<int64_t>(1, std::llround(factor * 1000));
}

// The variable is parsed once, on the first call, and the result is kept for the process.
int64_t EnvironmentPaceMilli() {
  static const int64_t pace = [] {
    const char* text = getenv("MIRAVA_AUDIO_PACE");
    char* end = nullptr;
    const double factor = text != nullptr ? strtod(text, &end) : 1;
    // The whole text must be a number above zero: "10" gives 10000, while "10x", an empty text or
    // "-1" gives the default of 1000.
    return text != nullptr && end != text && *end == '\0' && factor > 0 ? PaceMilliOf(factor)
                                                                        : 1000;
  }();
  return pace;
}

// 0 while the environment decides.
std::atomic<int64_t> g_pace_milli{0};

}  // namespace

// Manual and real time share the steady clock's epoch, which lets Run turn a deadline back into a
// steady_clock time point.
Nanos ClockNow() {
  ClockState& clock = Clock();
  std::lock_guard<std::mutex> guard(clock.lock);
  if (clock.manual)
    return clock.manual_now;
  return std::chrono::steady_clock::now().time_since_epoch();
}

// Affects streams constructed later; existing ones keep the pace they hold.
void ResetPace() {
  g_pace_milli.store(0);
}

bool ClockIsManual() {
  ClockState& clock = Clock();
  std::lock_guard<std::mutex> guard(clock.lock);
  return clock.manual;
}

int64_t CurrentPaceMilli() {
  const int64_t pace = g_pace_milli.load();
  return pace > 0 ? pace : EnvironmentPaceMilli();
}

AudioStream::AudioStream(StreamKind kind,
                         int32_t rate,
                         int32_t channels,
                         int32_t frames_per_callback)
    : kind_(kind),
      rate_(rate),
      channels_(channels),
      frames_per_callback_(frames_per_callback),
      pace_milli_(CurrentPaceMilli()) {}

AudioStream::~AudioStream() = default;

// Once the registry lock is dropped, another thread may already be calling into the stream through
// ForEachLive.
void AudioStream::Register() {
  Registry& registry = Streams();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.streams.push_back(this);
}

// The control lock is held until thread_ is assigned, so a concurrent Stop cannot see the running
// state and join a thread that is not there yet. The three accepted states have no thread: leaving
// the running state goes through StopThread, which joins it.
OH_AudioStream_Result AudioStream::Start() {
  std::lock_guard<std::mutex> control(control_lock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ != AUDIOSTREAM_STATE_PREPARED && state_ != AUDIOSTREAM_STATE_STOPPED &&
        state_ != AUDIOSTREAM_STATE_PAUSED) {
      return AUDIOSTREAM_ERROR_ILLEGAL_STATE;
    }
    // A refused start leaves the stream as it was.
    const OH_AudioStream_Result refused = TakeStartFailure(kind_);
    // The state check comes first, so a Start refused for its state does not use up the pending
    // failure.
    if (refused != AUDIOSTREAM_SUCCESS)
      return refused;
    state_ = AUDIOSTREAM_STATE_RUNNING;
    stop_requested_ = false;
    // With index 0 the offset is zero, so the first callback is due at once rather than one period
    // later.
    anchor_ = ClockNow();
    next_index_ = 0;
  }
  thread_ = std::thread(&AudioStream::Run, this);
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result AudioStream::Stop() {
  // The stream's thread would wait for itself in join. The test precedes the control lock because
  // another thread may hold that lock while joining this one.
  if (OnStreamThread())
    return AUDIOSTREAM_ERROR_ILLEGAL_STATE;
  std::lock_guard<std::mutex> control(control_lock_);
  switch (state()) {
    case AUDIOSTREAM_STATE_RUNNING:
      StopThread(AUDIOSTREAM_STATE_STOPPED);
      return AUDIOSTREAM_SUCCESS;
    // The forced pause has already joined the thread and called OnStopped, so only the state
    // changes.
    case AUDIOSTREAM_STATE_PAUSED: {
      std::lock_guard<std::mutex> guard(lock_);
      state_ = AUDIOSTREAM_STATE_STOPPED;
      return AUDIOSTREAM_SUCCESS;
    }
    default:
      return AUDIOSTREAM_ERROR_ILLEGAL_STATE;
  }
}

// Leaves the registry first, then waits for pins, then ends the thread. Another order would let a
// control reach a stream that is about to go.
OH_AudioStream_Result AudioStream::Release() {
  if (OnStreamThread())
    return AUDIOSTREAM_ERROR_ILLEGAL_STATE;
  {
    Registry& registry = Streams();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.streams.erase(std::remove(registry.streams.begin(), registry.streams.end(), this),
                           registry.streams.end());
  }
  // No new pins once out of the registry. A pinned call may itself take the
  // control lock (a forced pause), so wait before taking it.
  {
    std::unique_lock<std::mutex> lock(lock_);
    unpinned_.wait(lock, [this] { return pins_ == 0; });
  }
  std::lock_guard<std::mutex> control(control_lock_);
  if (state() == AUDIOSTREAM_STATE_RUNNING) {
    StopThread(AUDIOSTREAM_STATE_RELEASED);
  } else {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = AUDIOSTREAM_STATE_RELEASED;
  }
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_State AudioStream::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

void AudioStream::SetPaceMilli(int64_t pace_milli) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The next callback comes one period of the new pace after the last.
    if (next_index_ > 0) {
      // Callback next_index_ - 1 was the last to start; its due time under the old pace becomes
      // the anchor, so this must precede the assignment of the new pace. With 20 ms periods and
      // next_index_ 5 the anchor moves by 80 ms; at double pace the next callback is due 10 ms
      // after that. At index 0 nothing has run and the first stays due at the anchor.
      anchor_ += Offset(next_index_ - 1, pace_milli_);
      next_index_ = 1;
    }
    pace_milli_ = pace_milli;
  }
  wake_.notify_all();
}

void AudioStream::Stall(Nanos duration) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stalled_ = true;
    // A zero or negative duration gives an endless stall, marked by Nanos::max(). The duration is
    // clock time and is not scaled by the pace.
    stall_end_ = duration > Nanos::zero() ? ClockNow() + duration : Nanos::max();
  }
  wake_.notify_all();
}

void AudioStream::Unstall() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Without this test, unstalling a stream that is not stalled would restart its schedule and
    // bring an extra callback at once.
    if (stalled_) {
      stalled_ = false;
      anchor_ = ClockNow();
      next_index_ = 0;
    }
  }
  wake_.notify_all();
}

void AudioStream::Interrupt(OH_AudioInterrupt_ForceType type, OH_AudioInterrupt_Hint hint) {
  if (type == AUDIOSTREAM_INTERRUPT_FORCE &&
      (hint == AUDIOSTREAM_INTERRUPT_HINT_PAUSE || hint == AUDIOSTREAM_INTERRUPT_HINT_STOP)) {
    const OH_AudioStream_State target = hint == AUDIOSTREAM_INTERRUPT_HINT_PAUSE
                                            ? AUDIOSTREAM_STATE_PAUSED
                                            : AUDIOSTREAM_STATE_STOPPED;
    // Held for this block only and released before CallInterrupt, so the callback can call Start,
    // which takes the same lock.
    std::lock_guard<std::mutex> control(control_lock_);
    const OH_AudioStream_State current = state();
    if (current == AUDIOSTREAM_STATE_RUNNING) {
      StopThread(target);
    } else if (current == AUDIOSTREAM_STATE_PAUSED) {
      // No thread runs while paused, so a forced stop merely turns paused into stopped.
      std::lock_guard<std::mutex> guard(lock_);
      state_ = target;
    }
  }
  CallInterrupt(type, hint);
}

void AudioStream::Wake() {
  // Taking the lock orders this wake after a waiter's last clock reading.
  { std::lock_guard<std::mutex> guard(lock_); }
  wake_.notify_all();
}

// Pins are taken under the registry lock, which Release needs to remove a stream, so each stream
// is either pinned in time or not seen. The actions run without that lock, since they may take a
// control lock, which comes earlier in the lock order. Returns the number of streams visited.
int AudioStream::ForEachLive(StreamKind kind, const std::function<void(AudioStream*)>& action) {
  std::vector<AudioStream*> pinned;
  {
    Registry& registry = Streams();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (AudioStream* stream : registry.streams) {
      if (stream->kind_ != kind)
        continue;
      std::lock_guard<std::mutex> stream_guard(stream->lock_);
      ++stream->pins_;
      pinned.push_back(stream);
    }
  }
  for (AudioStream* stream : pinned) {
    action(stream);
    // Notified under the lock: once Release sees no pins it frees the
    // stream, condition variable included.
    std::lock_guard<std::mutex> guard(stream->lock_);
    --stream->pins_;
    stream->unpinned_.notify_all();
  }
  return static_cast<int>(pinned.size());
}

void AudioStream::WakeAll() {
  ForEachLive(StreamKind::kRenderer, [](AudioStream* stream) { stream->Wake(); });
  ForEachLive(StreamKind::kCapturer, [](AudioStream* stream) { stream->Wake(); });
}

// The caller holds the control lock but not lock_, and the stream is running. state() answers
// new_state at once, even while a last callback is still finishing.
void AudioStream::StopThread(OH_AudioStream_State new_state) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_requested_ = true;
    state_ = new_state;
  }
  wake_.notify_all();
  // Run takes lock_ again after each period, so joining with it held would deadlock. After the
  // join no period can run, and OnStopped follows on the caller's thread.
  thread_.join();
  OnStopped();
}

// Callback n is due at anchor + n * frames / (rate * pace), rounded up to the
// nanosecond and computed from the anchor each time, so that rounding never
// accumulates.
Nanos AudioStream::Offset(int64_t index, int64_t pace_milli) const {
  // The factor 1000 cancels the thousandths in the pace. 64 bits would overflow soon: at 960
  // frames the product passes the int64_t limit near index 9608, about 192 seconds of 20 ms
  // periods.
  const __int128 numerator =
      static_cast<__int128>(index) * frames_per_callback_ * 1000000000LL * 1000;
  const __int128 denominator = static_cast<__int128>(rate_) * pace_milli;
  // Adding denominator - 1 rounds up: 1024 frames at 44100 Hz and pace 1000 take 23219954.65 ns,
  // which gives 23219955.
  return Nanos(static_cast<int64_t>((numerator + denominator - 1) / denominator));
}

// Compares with the id that Run stores under lock_, not with thread_, which Start and join change
// without that lock. Between runs the id is empty and matches no thread.
bool AudioStream::OnStreamThread() const {
  std::lock_guard<std::mutex> guard(lock_);
  return thread_id_ == std::this_thread::get_id();
}

void AudioStream::Run() {
  // Linux allows 15 characters in a thread name; "ohaudio_capture" uses all of them.
  pthread_setname_np(pthread_self(),
                     kind_ == StreamKind::kRenderer ? "ohaudio_render" : "ohaudio_capture");
  std::vector<int16_t> samples(static_cast<size_t>(frames_per_callback_) * channels_);
  std::unique_lock<std::mutex> lock(lock_);
  thread_id_ = std::this_thread::get_id();
  // Waits may end early or for another reason, so each use is followed by a return to the loop's
  // top, which checks the stop flag, stall and clock again. Nanos::max() needs the untimed wait,
  // as it is no usable time point.
  const auto wait_until = [this, &lock](Nanos deadline) {
    // The manual clock wakes its streams when it moves.
    if (deadline == Nanos::max() || ClockIsManual())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, std::chrono::steady_clock::time_point(deadline));
  };
  while (!stop_requested_) {
    const Nanos now = ClockNow();
    if (stalled_) {
      if (now < stall_end_) {
        wait_until(stall_end_);
        continue;
      }
      // A timed stall ends as if unstalled at its end (or at the start, for
      // a stream started after the end).
      stalled_ = false;
      if (stall_end_ > anchor_) {
        anchor_ = stall_end_;
        next_index_ = 0;
      }
    }
    // Deadlines ignore how long callbacks take, so a late stream catches up: if callback 0 lasts
    // 50 ms at a 20 ms period, callbacks 1 and 2 follow without a wait.
    const Nanos deadline = anchor_ + Offset(next_index_, pace_milli_);
    if (now < deadline) {
      wait_until(deadline);
      continue;
    }
    // Counted before it runs, so that a pace change or an unstall during
    // the callback schedules from this one.
    ++next_index_;
    // Released during the period so that state(), Stop and the controls need not wait for lock_
    // until the callback ends.
    lock.unlock();
    RunPeriod(samples.data(), samples.size());
    // Counted after the period returns, so a waiter in WaitForCallbacks knows that this callback
    // is complete.
    CountCallback(kind_);
    lock.lock();
  }
  thread_id_ = std::thread::id();
}

}  // namespace internal

void SetPace(double factor) {
  // Written as a negation so that NaN is ignored along with zero and negative factors.
  if (!(factor > 0))
    return;
  const int64_t pace = internal::PaceMilliOf(factor);
  // Stored before the walk, so streams constructed from here on begin with the new pace.
  internal::g_pace_milli.store(pace);
  for (StreamKind kind : {StreamKind::kRenderer, StreamKind::kCapturer}) {
    internal::AudioStream::ForEachLive(
        kind, [pace](internal::AudioStream* stream) { stream->SetPaceMilli(pace); });
  }
}

int Stall(StreamKind kind, std::chrono::nanoseconds duration) {
  return internal::AudioStream::ForEachLive(
      kind, [duration](internal::AudioStream* stream) { stream->Stall(duration); });
}

int Unstall(StreamKind kind) {
  return internal::AudioStream::ForEachLive(
      kind, [](internal::AudioStream* stream) { stream->Unstall(); });
}

int InjectInterrupt(StreamKind kind,
                    OH_AudioInterrupt_ForceType type,
                    OH_AudioInterrupt_Hint hint) {
  return internal::AudioStream::ForEachLive(
      kind, [type, hint](internal::AudioStream* stream) { stream->Interrupt(type, hint); });
}

// Replaces whatever was pending for the kind; failures do not queue up.
void FailNextStart(StreamKind kind, OH_AudioStream_Result result) {
  internal::StartFailures& failures = internal::PendingStartFailures();
  std::lock_guard<std::mutex> guard(failures.lock);
  failures.next[internal::KindIndex(kind)] = result;
}

std::vector<StreamSettings> LiveStreamSettings(StreamKind kind) {
  std::vector<StreamSettings> settings;
  internal::AudioStream::ForEachLive(
      kind, [&settings](internal::AudioStream* stream) { settings.push_back(stream->Settings()); });
  return settings;
}

int InjectError(StreamKind kind, OH_AudioStream_Result error) {
  return internal::AudioStream::ForEachLive(
      kind, [error](internal::AudioStream* stream) { stream->CallError(error); });
}

int InjectStreamEvent(StreamKind kind, OH_AudioStream_Event event) {
  return internal::AudioStream::ForEachLive(
      kind, [event](internal::AudioStream* stream) { stream->CallStreamEvent(event); });
}

uint64_t CallbackCount(StreamKind kind) {
  internal::Counters& counters = internal::CallbackCounters();
  std::lock_guard<std::mutex> guard(counters.lock);
  return counters.callbacks[internal::KindIndex(kind)];
}

// The count is a total since the process started, not since this call. To wait for ten more
// callbacks, pass CallbackCount(kind) + 10.
bool WaitForCallbacks(StreamKind kind, uint64_t count, std::chrono::milliseconds timeout) {
  internal::Counters& counters = internal::CallbackCounters();
  std::unique_lock<std::mutex> lock(counters.lock);
  return counters.changed.wait_for(lock, timeout, [&counters, kind, count] {
    return counters.callbacks[internal::KindIndex(kind)] >= count;
  });
}

ManualClock::ManualClock() {
  internal::ClockState& clock = internal::Clock();
  std::lock_guard<std::mutex> guard(clock.lock);
  // Starts from the present steady time, so anchors set before the switch stay comparable.
  clock.manual_now = std::chrono::steady_clock::now().time_since_epoch();
  clock.manual = true;
}

ManualClock::~ManualClock() {
  {
    internal::ClockState& clock = internal::Clock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.manual = false;
  }
  // Streams that waited under the manual clock sleep without a timeout; unless woken here, they
  // would not notice that real time is back.
  internal::AudioStream::WakeAll();
}

// Returns without waiting for the callbacks, which run on the stream threads. One step may make
// several due: 60 ms covers three 20 ms periods, run one after another.
void ManualClock::Advance(std::chrono::nanoseconds delta) {
  {
    internal::ClockState& clock = internal::Clock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.manual_now += delta;
  }
  internal::AudioStream::WakeAll();
}

}  // namespace ohaudio
