// AudioStream: what renderers and capturers share: the state machine, the
// paced callback thread, the registry of live streams that test control
// reaches, and the layer's clock.
#ifndef PLATFORM_OHAUDIO_INTERNAL_AUDIO_STREAM_H_
#define PLATFORM_OHAUDIO_INTERNAL_AUDIO_STREAM_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ohaudio/native_audiostream_base.h"
#include "ohaudio/ohaudio_test_control.h"

namespace ohaudio {
namespace internal {

// Nanoseconds on the layer's clock: the monotonic clock, or the manual
// clock of tests.
using Nanos = std::chrono::nanoseconds;
Nanos ClockNow();
bool ClockIsManual();

// The pace factor in thousandths, so that deadlines are exact integers.
int64_t CurrentPaceMilli();
// Back to the environment's pace for later streams.
void ResetPace();

class AudioStream {
 public:
  AudioStream(StreamKind kind, int32_t rate, int32_t channels, int32_t frames_per_callback);
  virtual ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Joins the registry; called once the object is complete.
  void Register();

  OH_AudioStream_Result Start();
  OH_AudioStream_Result Stop();
  // Stops, leaves the registry and waits for event callbacks in progress.
  // The caller deletes the stream afterwards.
  OH_AudioStream_Result Release();
  OH_AudioStream_State state() const;

  StreamKind kind() const { return kind_; }
  int32_t rate() const { return rate_; }
  int32_t channels() const { return channels_; }
  int32_t frames_per_callback() const { return frames_per_callback_; }

  // Test control, through the registry (see ohaudio_test_control.h).
  void SetPaceMilli(int64_t pace_milli);
  void Stall(Nanos duration);
  void Unstall();
  void Interrupt(OH_AudioInterrupt_ForceType type, OH_AudioInterrupt_Hint hint);
  void Wake();

  // Runs |action| on every live stream of |kind| (each kept alive for the
  // call, the registry lock not held); answers how many.
  static int ForEachLive(StreamKind kind, const std::function<void(AudioStream*)>& action);
  // Wakes every live stream (the manual clock moved).
  static void WakeAll();

  virtual StreamSettings Settings() const = 0;
  virtual void CallError(OH_AudioStream_Result error) = 0;
  virtual void CallStreamEvent(OH_AudioStream_Event event) = 0;

 protected:
  // One period on the stream thread: produce or consume |samples|.
  virtual void RunPeriod(int16_t* samples, size_t count) = 0;
  virtual void CallInterrupt(OH_AudioInterrupt_ForceType type, OH_AudioInterrupt_Hint hint) = 0;
  // After the thread ended (Stop, Release, forced pause or stop).
  virtual void OnStopped() {}

 private:
  // Caller holds control_lock_. Ends the thread, leaving |new_state|.
  void StopThread(OH_AudioStream_State new_state);
  void Run();
  // Time of callback |index| after the schedule's anchor.
  Nanos Offset(int64_t index, int64_t pace_milli) const;
  bool OnStreamThread() const;

  const StreamKind kind_;
  const int32_t rate_;
  const int32_t channels_;
  const int32_t frames_per_callback_;

  // Serializes Start, Stop, Release and forced pauses; held while joining
  // the thread, so never taken by the thread itself. Taken before lock_.
  std::mutex control_lock_;
  std::thread thread_;

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  OH_AudioStream_State state_ = AUDIOSTREAM_STATE_PREPARED;
  std::thread::id thread_id_;
  bool stop_requested_ = false;
  int64_t pace_milli_;
  // Callback |next_index_| is due at anchor_ + Offset(next_index_).
  Nanos anchor_{0};
  int64_t next_index_ = 0;
  bool stalled_ = false;
  Nanos stall_end_{0};  // Nanos::max() stalls until Unstall
  // Test-control calls in progress on other threads; Release waits for 0.
  int pins_ = 0;
  std::condition_variable unpinned_;
};

}  // namespace internal
}  // namespace ohaudio

#endif  // PLATFORM_OHAUDIO_INTERNAL_AUDIO_STREAM_H_
