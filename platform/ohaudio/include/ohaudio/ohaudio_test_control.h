// Control of the OHAudio stand-in: where renderers play to and capturers
// read from, how fast streams run, and what a real device does to them
// (interruptions, errors, route changes, a stalled or slow callback thread).
// Not part of the platform.
//
//   auto sink = std::make_shared<ohaudio::MemoryPlayoutSink>();
//   ohaudio::SetPlayoutSink(sink);                  // renderers generated from now on
//   ohaudio::SetCaptureSource(ohaudio::MakeToneCaptureSource(440, 0.5));
//   ... start streams ...
//   ohaudio::WaitForCallbacks(ohaudio::StreamKind::kRenderer, 10, std::chrono::seconds(10));
//   ohaudio::InjectInterrupt(ohaudio::StreamKind::kRenderer, AUDIOSTREAM_INTERRUPT_FORCE,
//                            AUDIOSTREAM_INTERRUPT_HINT_PAUSE);
//   ohaudio::ResetForTesting();
//
// Without these calls a program picks through the environment, read when a
// stream is generated:
//   MIRAVA_AUDIO_PLAYOUT  a WAV file path; renderers append to it (the file
//                         is created by the process's first renderer and its
//                         header is brought up to date at every Stop and
//                         Release). Unset or empty: played audio is dropped.
//   MIRAVA_AUDIO_CAPTURE  "silence" (the default), "tone:<Hz>[:<amplitude
//                         0..1>]" (amplitude 0.5 by default) or a WAV file
//                         path (16-bit or 8-bit PCM or float, at the
//                         stream's rate); the file plays once, its position
//                         kept across streams, then silence follows. A file
//                         that cannot be read or has another rate makes
//                         GenerateCapturer fail, with a line on stderr.
//   MIRAVA_AUDIO_PACE     a factor: 10 runs streams ten times faster than
//                         real time, 0.5 at half speed (default 1).
//
// Channel counts that differ between a stream and a file or memory buffer
// are mapped per frame: channel c takes channel min(c, channels - 1) of the
// other side (mono is duplicated, extra channels are dropped).
//
// Threads: every function may be called from any thread, InjectInterrupt
// never from inside a data callback (a forced pause waits for it). Sinks and
// sources are called on stream threads and lock for themselves.
// Ownership: the layer shares sinks and sources with the caller; each
// stream keeps the one in force when it was generated for its whole life.
// Errors: the injection functions answer how many live streams they reached.
#ifndef PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_OHAUDIO_TEST_CONTROL_H_
#define PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_OHAUDIO_TEST_CONTROL_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ohaudio/native_audiostream_base.h"

namespace ohaudio {

enum class StreamKind { kRenderer, kCapturer };

// Where renderers play to. Write runs on a stream thread after each data
// callback with the buffer the callback filled.
class PlayoutSink {
 public:
  virtual ~PlayoutSink() = default;
  virtual void Write(int32_t rate, int32_t channels, const int16_t* samples, size_t frames) = 0;
  // A stream stopped: files bring their header up to date.
  virtual void Flush() {}
};

// Keeps everything played, as written (interleaved in the writers' layout).
class MemoryPlayoutSink : public PlayoutSink {
 public:
  void Write(int32_t rate, int32_t channels, const int16_t* samples, size_t frames) override;
  std::vector<int16_t> Samples() const;
  // Of the last write; 0 before the first.
  int32_t channels() const;
  int32_t sample_rate() const;

 private:
  mutable std::mutex lock_;
  std::vector<int16_t> samples_;
  int32_t channels_ = 0;
  int32_t sample_rate_ = 0;
};

// A 16-bit PCM WAV file at |path|, created (or truncated) now. It takes the
// rate and channel count of its first write; later writes are mapped to its
// channel count. Null when the file cannot be created.
std::shared_ptr<PlayoutSink> MakeWavFilePlayoutSink(const std::string& path);

// Where capturers read from. Read runs on a stream thread before each data
// callback and fills |frames| interleaved frames of |channels|.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The only rate the source can serve; 0 when it serves any.
  virtual int32_t sample_rate() const { return 0; }
  virtual void Read(int32_t rate, int32_t channels, int16_t* samples, size_t frames) = 0;
};

// The file's samples once, then silence. Null when |path| is no readable WAV
// file.
std::shared_ptr<CaptureSource> MakeWavFileCaptureSource(const std::string& path);
// |samples| (interleaved, |channels| per frame) once, then silence.
std::shared_ptr<CaptureSource> MakeMemoryCaptureSource(std::vector<int16_t> samples,
                                                       int32_t channels);
// A sine of |frequency_hz| at |amplitude| (0 to 1 of full scale) on every
// channel, its phase continuing across reads; amplitude 0 is silence.
std::shared_ptr<CaptureSource> MakeToneCaptureSource(double frequency_hz, double amplitude);

// The sink or source of streams generated from now on; null returns to the
// environment's choice.
void SetPlayoutSink(std::shared_ptr<PlayoutSink> sink);
void SetCaptureSource(std::shared_ptr<CaptureSource> source);

// A loudspeaker that the microphone hears: renderers and capturers generated
// from now on share one echo path (it replaces the sink and the source).
// What renderers play, mixed to mono, reaches capturers |delay_ms| after it
// was played, filtered by |room_response| (the taps of an impulse response
// at the renderers' rate; another capture rate is met by linear
// interpolation), and adds to what |near_end| gives (null: silence) on every
// channel. The path follows the two streams' sample counts, which the
// layer's clock paces alike: a late callback of either side does not move
// the echo in time (a renderer more than 100 ms behind the capture counts as
// restarted). A renderer that starts is heard |delay_ms| later; while
// nothing is played (no renderer write for 200 ms, or a renderer stopped)
// the capture hears the near end alone, and while nothing is captured only
// the last |delay_ms| of played audio is kept.
void SetEchoPath(std::vector<float> room_response,
                 int32_t delay_ms,
                 std::shared_ptr<CaptureSource> near_end);

// Runs streams |factor| times faster than real time (below 1: slower), from
// now on: running streams restart their schedule at the new pace.
void SetPace(double factor);

// The data callbacks of running |kind| streams stop, from the next one on,
// for |duration| of the layer's clock or, when |duration| is zero, until
// Unstall. Afterwards the callbacks go on at their pace from that moment
// (the missed ones are not caught up). Answers the streams reached.
int Stall(StreamKind kind, std::chrono::nanoseconds duration);
int Unstall(StreamKind kind);

// Calls the interrupt callback of every live |kind| stream, on this thread.
// A forced pause or stop first pauses or stops a running stream, as the
// system does; the application resumes it with Start.
int InjectInterrupt(StreamKind kind, OH_AudioInterrupt_ForceType type, OH_AudioInterrupt_Hint hint);
// The next Start of a |kind| stream (of any stream, live or generated
// later) answers |result| and leaves the stream as it was, as a device that
// refuses to start does; later starts start. AUDIOSTREAM_SUCCESS withdraws a
// pending failure.
void FailNextStart(StreamKind kind, OH_AudioStream_Result result);
// Calls the error callback of every live |kind| stream; the streams go on.
int InjectError(StreamKind kind, OH_AudioStream_Result error);
// Calls the stream event callback (AUDIOSTREAM_EVENT_ROUTING_CHANGED for a
// route change) of every live |kind| stream.
int InjectStreamEvent(StreamKind kind, OH_AudioStream_Event event);

// What a stream was generated with.
struct StreamSettings {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t latency_mode = 0;  // OH_AudioStream_LatencyMode
  int32_t usage = 0;         // renderers: OH_AudioStream_Usage; capturers 0
};
// The settings of the live |kind| streams.
std::vector<StreamSettings> LiveStreamSettings(StreamKind kind);

// Data callbacks of |kind| streams that returned since the process started.
uint64_t CallbackCount(StreamKind kind);
// Waits until CallbackCount(kind) reaches |count|; false after |timeout|.
bool WaitForCallbacks(StreamKind kind, uint64_t count, std::chrono::milliseconds timeout);

// While it exists, the layer's clock stands still except through Advance,
// which lets streams make the callbacks that fall due. One at a time; make
// it before starting the streams it paces and destroy it after stopping
// them.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Advance(std::chrono::nanoseconds delta);
};

// What a renderer's buffer holds when its data callback starts: |value| in
// every sample, from the next callback of every renderer on, as a device
// buffer still holds what it played last. 0 (the default): zeroed.
void SetRendererBufferFill(int16_t value);

// Back to the environment's sink, source and pace for later streams, zeroed
// renderer buffers, and no pending start failure.
void ResetForTesting();

}  // namespace ohaudio

#endif  // PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_OHAUDIO_TEST_CONTROL_H_
