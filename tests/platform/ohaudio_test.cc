/*
 * Runs audio renderers and capturers whose clock, pace, sources, sinks and faults are set through
 * the ohaudio control calls. MakeRenderer and MakeCapturer attach a StreamUser to a stream, and
 * the callbacks leave the samples and events they saw in it. The timing tests hold a ManualClock,
 * read the callback count before the start, advance the clock, and wait until the count has grown
 * by a computed number. They stop or release the stream before comparing exact totals, because
 * that ends its callbacks. The control settings outlast a stream, so the fixture resets them after
 * each test.
 */
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ohaudio/native_audiocapturer.h"
#include "ohaudio/native_audiorenderer.h"
#include "ohaudio/native_audiostreambuilder.h"
#include "ohaudio/ohaudio_test_control.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"

namespace {

using ohaudio::StreamKind;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Long enough never to end a wait on a loaded machine; only a hang guard.
constexpr milliseconds kHangGuard(60000);

// One event callback as it arrived, with the enums kept as plain ints so that the three kinds
// share a record. The stream pointer is compared for identity and not followed, so it may be kept
// after a release.
struct Event {
  std::string what;  // "interrupt", "error" or "stream"
  int first = 0;     // force type, error code or event
  int second = 0;    // hint
  const void* stream = nullptr;
};

// User data of the streams under test: records what the callbacks saw.
struct StreamUser {
  // Held while the callbacks append to captured and events, since they run on other threads than
  // the test's. next_value goes without it: OnWriteData alone touches it.
  std::mutex lock;
  std::vector<int16_t> captured;
  std::vector<Event> events;
  // Renderers write the running sample number, so every sample is known.
  int16_t next_value = 0;
  // What the buffer held when the last data callback began.
  std::atomic<int16_t> held_before{-1};
  // Optional extra steps of the data callback (on the stream thread) and of
  // the event callbacks.
  std::function<void(const void* stream)> on_data;
  std::function<void()> on_event;

  // The event is stored before on_event runs, and the lock is let go in between. A hook may
  // therefore block for long, as in ReleaseWaitsForARunningCallback, without keeping others from
  // the lock.
  void Record(Event event) {
    {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back(event);
    }
    if (on_event)
      on_event();
  }
};

// The length is in bytes, so length / 2 is the number of 16-bit samples over all channels: 960
// mono frames are 1920 bytes and 960 values. The numbering runs on from callback to callback and
// over a stop and restart, which is why a sink's content can be compared with Counting.
int32_t OnWriteData(OH_AudioRenderer* renderer, void* user_data, void* buffer, int32_t length) {
  auto* user = static_cast<StreamUser*>(user_data);
  auto* samples = static_cast<int16_t*>(buffer);
  // Must come before the loop, which overwrites the buffer. The index is that of the last sample,
  // so the buffer has to hold at least one.
  user->held_before.store(samples[length / 2 - 1]);
  for (int32_t i = 0; i < length / 2; ++i)
    samples[i] = user->next_value++;
  // The hook runs once the buffer is complete, so one that blocks or calls back into the stream
  // leaves the samples whole.
  if (user->on_data)
    user->on_data(renderer);
  return 0;
}

// Appends length / 2 samples, channels interleaved as delivered, so captured holds the whole
// recording in order over many callbacks.
int32_t OnReadData(OH_AudioCapturer* capturer, void* user_data, void* buffer, int32_t length) {
  auto* user = static_cast<StreamUser*>(user_data);
  {
    // The lock ends with this block, so on_data runs without it.
    std::lock_guard<std::mutex> guard(user->lock);
    const auto* samples = static_cast<const int16_t*>(buffer);
    user->captured.insert(user->captured.end(), samples, samples + length / 2);
  }
  if (user->on_data)
    user->on_data(capturer);
  return 0;
}

// A template because the two callback structs want functions that differ in the stream's type
// alone. The event goes into first; second stays 0, as there is no hint.
template <typename Stream>
int32_t OnStreamEvent(Stream* stream, void* user_data, OH_AudioStream_Event event) {
  static_cast<StreamUser*>(user_data)->Record({"stream", event, 0, stream});
  return 0;
}

// The force type goes into first and the hint into second, the order in which
// InjectionsArriveAtTheirCallbacks lists what it expects.
template <typename Stream>
int32_t OnInterrupt(Stream* stream,
                    void* user_data,
                    OH_AudioInterrupt_ForceType type,
                    OH_AudioInterrupt_Hint hint) {
  auto* user = static_cast<StreamUser*>(user_data);
  user->Record({"interrupt", type, hint, stream});
  return 0;
}

// Records the error and leaves the stream alone, so a state read afterwards is the one the stream
// itself took.
template <typename Stream>
int32_t OnError(Stream* stream, void* user_data, OH_AudioStream_Result error) {
  static_cast<StreamUser*>(user_data)->Record({"error", error, 0, stream});
  return 0;
}

// Returns a prepared renderer that the caller must release; the user must outlive it, as the
// callbacks receive that address. The default 960 frames at 48000 Hz make periods of 20 ms. The
// checks are EXPECT because gtest's ASSERT macros return without a value and don't compile here;
// after a failed step the function goes on and may return null.
OH_AudioRenderer* MakeRenderer(StreamUser* user,
                               int32_t rate = 48000,
                               int32_t channels = 1,
                               int32_t frames = 960) {
  OH_AudioStreamBuilder* builder = nullptr;
  EXPECT_EQ(OH_AudioStreamBuilder_Create(&builder, AUDIOSTREAM_TYPE_RENDERER), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioStreamBuilder_SetSamplingRate(builder, rate), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioStreamBuilder_SetChannelCount(builder, channels), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioStreamBuilder_SetFrameSizeInCallback(builder, frames), AUDIOSTREAM_SUCCESS);
  // Filled by position, so the order has to match the struct's members: data, stream event,
  // interrupt, error.
  OH_AudioRenderer_Callbacks callbacks = {OnWriteData, OnStreamEvent<OH_AudioRenderer>,
                                          OnInterrupt<OH_AudioRenderer>, OnError<OH_AudioRenderer>};
  EXPECT_EQ(OH_AudioStreamBuilder_SetRendererCallback(builder, callbacks, user),
            AUDIOSTREAM_SUCCESS);
  OH_AudioRenderer* renderer = nullptr;
  EXPECT_EQ(OH_AudioStreamBuilder_GenerateRenderer(builder, &renderer), AUDIOSTREAM_SUCCESS);
  // The stream doesn't need its builder any more once it has been generated.
  OH_AudioStreamBuilder_Destroy(builder);
  return renderer;
}

// Sets neither rate nor frame size. The tests rely on the builder's defaults, which give 960
// frames every 20 ms, so a change of those defaults would upset their sample counts. Ownership is
// as for MakeRenderer.
OH_AudioCapturer* MakeCapturer(StreamUser* user, int32_t channels = 1) {
  OH_AudioStreamBuilder* builder = nullptr;
  EXPECT_EQ(OH_AudioStreamBuilder_Create(&builder, AUDIOSTREAM_TYPE_CAPTURER), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioStreamBuilder_SetChannelCount(builder, channels), AUDIOSTREAM_SUCCESS);
  OH_AudioCapturer_Callbacks callbacks = {OnReadData, OnStreamEvent<OH_AudioCapturer>,
                                          OnInterrupt<OH_AudioCapturer>, OnError<OH_AudioCapturer>};
  EXPECT_EQ(OH_AudioStreamBuilder_SetCapturerCallback(builder, callbacks, user),
            AUDIOSTREAM_SUCCESS);
  OH_AudioCapturer* capturer = nullptr;
  EXPECT_EQ(OH_AudioStreamBuilder_GenerateCapturer(builder, &capturer), AUDIOSTREAM_SUCCESS);
  OH_AudioStreamBuilder_Destroy(builder);
  return capturer;
}

// The call's own result is not looked at. If it writes nothing, the caller gets
// AUDIOSTREAM_STATE_INVALID, which no test expects, so the failure still shows.
OH_AudioStream_State StateOf(OH_AudioRenderer* renderer) {
  OH_AudioStream_State state = AUDIOSTREAM_STATE_INVALID;
  OH_AudioRenderer_GetCurrentState(renderer, &state);
  return state;
}

// The capturer's overload, so that a check reads the same for both kinds.
OH_AudioStream_State StateOf(OH_AudioCapturer* capturer) {
  OH_AudioStream_State state = AUDIOSTREAM_STATE_INVALID;
  OH_AudioCapturer_GetCurrentState(capturer, &state);
  return state;
}

// The samples of a WAV file as Python's wave module reads them, with its
// channel count and rate first.
std::vector<int16_t> PythonWavSamples(const std::string& path, int* channels, int* rate) {
  // The script takes the path from its first argument or else from a line of standard input, hence
  // the line end after path. It prints channels, rate and then the interleaved samples, separated
  // by spaces.
  const std::string out = test_support::RunPython(
      "import sys, wave, array\n"
      "w = wave.open(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip())\n"
      "a = array.array('h', w.readframes(w.getnframes()))\n"
      "print(w.getnchannels(), w.getframerate(), *a)\n",
      path + "\n");
  std::istringstream numbers(out);
  // With empty output these reads fail and leave both numbers as the caller set them, which is why
  // callers start them at 0; the returned vector is then empty.
  numbers >> *channels >> *rate;
  std::vector<int16_t> samples;
  // Extraction fails at the end of the text, which ends the loop.
  for (int value = 0; numbers >> value;)
    samples.push_back(static_cast<int16_t>(value));
  return samples;
}

// What OnWriteData has written after count samples. It counts samples, not frames: the second
// stereo frame holds 2 and 3. Past 32767 the cast wraps to −32768 just as next_value does, so long
// runs still compare equal.
std::vector<int16_t> Counting(size_t count) {
  std::vector<int16_t> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<int16_t>(i);
  return values;
}

// Gives each test an empty directory of its own for audio files, and clears the control settings
// and the directory afterwards.
class OhAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::TempPattern("ohaudio_test_");
    // mkdtemp writes the chosen name into the string in place, so dir_ is a mere pattern before
    // this line and the directory's path after it.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    // Some tests leave a pace, a source or a sink set; without the reset the next test would begin
    // with it.
    ohaudio::ResetForTesting();
    test_support::RunCommand("rm -rf '" + dir_ + "'");
  }

  std::string dir_;
};

// A sine file plays the microphone. Its samples must arrive unchanged, repeated on both channels
// for a stereo capturer, and silence must follow at the file's end.
TEST_F(OhAudioTest, CapturedToneFileArrivesBitExact) {
  const std::string path = dir_ + "/tone.wav";
  int exit_code = -1;
  // sox takes no input file (-n) and synthesizes one second of mono 16-bit sine. Without sox on
  // the machine the exit code check fails the test.
  test_support::RunCommand("sox -V1 -n -r 48000 -c 1 -b 16 '" + path + "' synth 1 sine 440", "",
                           &exit_code);
  ASSERT_EQ(exit_code, 0);
  int file_channels = 0;
  int file_rate = 0;
  const std::vector<int16_t> tone = PythonWavSamples(path, &file_channels, &file_rate);
  // 48000 samples are exactly 50 callbacks of 960, so the file ends on a callback's border and
  // callback 51 is silence throughout.
  ASSERT_EQ(tone.size(), 48000u);

  for (int32_t channels : {1, 2}) {
    SCOPED_TRACE(channels);
    // The source is chosen before the capturer is made, since generating a capturer already
    // depends on it: with an unusable source it fails, as the environment test shows.
    ohaudio::SetCaptureSource(ohaudio::MakeWavFileCaptureSource(path));
    ohaudio::ManualClock clock;
    StreamUser user;
    OH_AudioCapturer* capturer = MakeCapturer(&user, channels);
    // The count belongs to the stream kind and goes on into the loop's second pass, so waits are
    // for before plus a number. It is read ahead of the start because the first callback falls due
    // at once.
    const uint64_t before = ohaudio::CallbackCount(StreamKind::kCapturer);
    ASSERT_EQ(OH_AudioCapturer_Start(capturer), AUDIOSTREAM_SUCCESS);
    // One second of 20 ms callbacks at 0, 20, ... 1000 ms: the file and one
    // callback of the silence that follows it.
    clock.Advance(milliseconds(1000));
    ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kCapturer, before + 51, kHangGuard));
    // Released before the comparison: no callback can append after this, so captured may be read
    // without the lock.
    EXPECT_EQ(OH_AudioCapturer_Release(capturer), AUDIOSTREAM_SUCCESS);

    std::vector<int16_t> expected;
    // Repeats a sample once per channel: 5, 7 becomes 5, 5, 7, 7 in stereo.
    for (int16_t sample : tone)
      expected.insert(expected.end(), channels, sample);
    // Adds the silent callback: 48000 + 960 = 48960 samples in mono, 97920 in stereo.
    expected.resize(expected.size() + 960 * channels, 0);
    EXPECT_TRUE(user.captured == expected) << user.captured.size() << " samples";
  }
}

// One pass keeps the output in memory, the other writes a WAV file that Python reads back. The
// renderer plays the running sample number, so a lost, doubled or swapped sample shows as a
// difference.
TEST_F(OhAudioTest, RenderedDataLandsBitExactInTheSink) {
  for (bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "file" : "memory");
    const std::string path = dir_ + "/out.wav";
    // The test keeps its own pointer to the memory sink, so it can read the samples after handing
    // the sink over.
    auto memory = std::make_shared<ohaudio::MemoryPlayoutSink>();
    ohaudio::SetPlayoutSink(to_file ? ohaudio::MakeWavFilePlayoutSink(path) : memory);
    ohaudio::ManualClock clock;
    StreamUser user;
    OH_AudioRenderer* renderer = MakeRenderer(&user, 48000, 2, 480);
    const uint64_t before = ohaudio::CallbackCount(StreamKind::kRenderer);

    // Two runs of the same stream: the file grows, its header follows each stop.
    size_t callbacks = 0;
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
      clock.Advance(milliseconds(100));  // 0, 10, ... 100 ms
      // A run has 11 callbacks because one falls due at the start itself. After the second run
      // there are 22, with 22 · 480 · 2 = 21120 samples.
      callbacks += 11;
      ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kRenderer, before + callbacks, kHangGuard));
      ASSERT_EQ(OH_AudioRenderer_Stop(renderer), AUDIOSTREAM_SUCCESS);
      // Covers both runs from 0 on: neither next_value nor the sink starts again at a restart.
      const std::vector<int16_t> expected = Counting(callbacks * 480 * 2);
      if (to_file) {
        int channels = 0;
        int rate = 0;
        EXPECT_TRUE(PythonWavSamples(path, &channels, &rate) == expected);
        EXPECT_EQ(channels, 2);
        EXPECT_EQ(rate, 48000);
      } else {
        EXPECT_TRUE(memory->Samples() == expected);
        EXPECT_EQ(memory->channels(), 2);
        EXPECT_EQ(memory->sample_rate(), 48000);
      }
    }
    EXPECT_EQ(OH_AudioRenderer_Release(renderer), AUDIOSTREAM_SUCCESS);
  }
}

// Renderer buffers come zeroed, or holding the fill a test asked for until
// the reset.
TEST_F(OhAudioTest, RendererBuffersHoldTheFillAskedFor) {
  ohaudio::ManualClock clock;
  // The order matters: the pass with 0 comes second, so it also shows that the reset took the
  // earlier fill away.
  for (const int16_t fill : {0x1234, 0}) {
    SCOPED_TRACE(fill);
    if (fill != 0)
      ohaudio::SetRendererBufferFill(fill);
    else
      ohaudio::ResetForTesting();
    StreamUser user;
    OH_AudioRenderer* renderer = MakeRenderer(&user);
    const uint64_t before = ohaudio::CallbackCount(StreamKind::kRenderer);
    ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
    // The first callback falls due at the start, so the clock need not move.
    ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kRenderer, before + 1, kHangGuard));
    ASSERT_EQ(OH_AudioRenderer_Stop(renderer), AUDIOSTREAM_SUCCESS);
    // held_before starts at −1, which is neither fill, so a callback that never looked at the
    // buffer can't pass.
    EXPECT_EQ(user.held_before.load(), fill);
    EXPECT_EQ(OH_AudioRenderer_Release(renderer), AUDIOSTREAM_SUCCESS);
  }
}

// The echo path: the capture hears what was played 20 ms earlier through the
// room response, on top of the near end; once the renderer stops, the near
// end alone.
TEST_F(OhAudioTest, EchoPathCouplesTheRendererIntoTheCapturer) {
  // The echo is half of the delayed sample plus a quarter of the one before it.
  const std::vector<float> room = {0.5f, 0.25f};
  // The near end is a constant 100, one second long; the seven captured periods use 6720 of its
  // 48000 samples, so it doesn't run out.
  ohaudio::SetEchoPath(room, 20,
                       ohaudio::MakeMemoryCaptureSource(std::vector<int16_t>(48000, 100), 1));
  ohaudio::ManualClock clock;
  StreamUser played;
  StreamUser heard;
  OH_AudioRenderer* renderer = MakeRenderer(&played);
  OH_AudioCapturer* capturer = MakeCapturer(&heard);
  const uint64_t rendered = ohaudio::CallbackCount(StreamKind::kRenderer);
  const uint64_t captured = ohaudio::CallbackCount(StreamKind::kCapturer);
  // The renderer's first period is out before the capture starts.
  ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
  ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kRenderer, rendered + 1, kHangGuard));
  ASSERT_EQ(OH_AudioCapturer_Start(capturer), AUDIOSTREAM_SUCCESS);
  ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kCapturer, captured + 1, kHangGuard));
  // One period at a time, with both streams awaited before the clock moves again. In a single
  // advance of 100 ms one thread could run ahead of the other, and the capture might ask for
  // samples not yet played.
  for (uint64_t period = 1; period <= 5; ++period) {
    clock.Advance(milliseconds(20));
    ASSERT_TRUE(
        ohaudio::WaitForCallbacks(StreamKind::kRenderer, rendered + period + 1, kHangGuard));
    ASSERT_TRUE(
        ohaudio::WaitForCallbacks(StreamKind::kCapturer, captured + period + 1, kHangGuard));
  }
  // The renderer has made six callbacks by now. The capturer's seventh, at 120 ms, is expected to
  // hear none of the sixth.
  ASSERT_EQ(OH_AudioRenderer_Stop(renderer), AUDIOSTREAM_SUCCESS);
  clock.Advance(milliseconds(20));
  ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kCapturer, captured + 7, kHangGuard));
  EXPECT_EQ(OH_AudioCapturer_Release(capturer), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioRenderer_Release(renderer), AUDIOSTREAM_SUCCESS);

  // The renderer played 0, 1, 2, ... (see OnWriteData).
  std::lock_guard<std::mutex> guard(heard.lock);
  ASSERT_EQ(heard.captured.size(), 7u * 960);
  // A delay of 20 ms is 960 samples, so capture sample i hears values i − 960 and i − 961. At i =
  // 962 that is 0.5 · 2 + 0.25 · 1 = 1.25, and 101.25 is expected. The largest echo, 3599 at i =
  // 5759, stays far inside 16 bits.
  for (size_t i = 0; i < 6 * 960; ++i) {
    // −1 marks the first period, for which nothing had been played 20 ms earlier.
    const double played_now = i >= 960 ? static_cast<double>(i - 960) : -1;
    const double echo =
        played_now < 0 ? 0
                       : room[0] * played_now + (played_now >= 1 ? room[1] * (played_now - 1) : 0);
    // The tolerance of 1 leaves room for the rounding of the sum to a 16-bit sample.
    ASSERT_NEAR(heard.captured[i], 100 + echo, 1.0) << "sample " << i;
  }
  for (size_t i = 6 * 960; i < 7 * 960; ++i)
    ASSERT_EQ(heard.captured[i], 100) << "sample " << i;
}

// Callback n falls due at n * frames / (rate * pace) after the start, on a
// schedule kept from the start (no drift); so after |advance| exactly
// floor(advance * rate * pace / frames) + 1 callbacks have run.
TEST_F(OhAudioTest, CallbacksFollowTheClockExactly) {
  // Ten times faster: 0.1 s · 48000 · 10 / 960 = 50, plus the one at the start, is 51. At half
  // speed 1 s · 44100 · 0.5 / 441 is 50 as well. In the last two rows callback 100, counted from
  // 0, is the 101st to run, so a single nanosecond decides between 100 and 101.
  struct Case {
    const char* name;
    int32_t rate;
    int32_t frames;
    double pace;
    nanoseconds advance;
    uint64_t expected;
  } const kCases[] = {
      {"real time", 48000, 960, 1, milliseconds(1000), 51},
      {"ten times faster", 48000, 960, 10, milliseconds(100), 51},
      {"half speed", 44100, 441, 0.5, milliseconds(1000), 51},
      // Periods of 145833.33 ns: the 100th callback falls due 1/3 ns after
      // 14583333 ns; rounding each period would bring it early.
      {"fractional period", 48000, 7, 1, nanoseconds(14583333), 100},
      {"fractional period, one more ns", 48000, 7, 1, nanoseconds(14583334), 101},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ohaudio::SetPace(c.pace);
    ohaudio::ManualClock clock;
    StreamUser user;
    OH_AudioRenderer* renderer = MakeRenderer(&user, c.rate, 1, c.frames);
    const uint64_t before = ohaudio::CallbackCount(StreamKind::kRenderer);
    ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
    // In steps, each waking the stream.
    for (int step = 0; step < 4; ++step)
      clock.Advance(c.advance / 4);
    // The division drops up to 3 ns: 14583333 / 4 is 3645833, and four such steps make 14583332.
    // This step adds the missing nanosecond, on which the fractional rows depend; for the
    // millisecond rows it is 0.
    clock.Advance(c.advance - c.advance / 4 * 4);
    // The wait shows that no callback is missing; the exact count after Stop shows that there is
    // none too many.
    ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kRenderer, before + c.expected, kHangGuard));
    ASSERT_EQ(OH_AudioRenderer_Stop(renderer), AUDIOSTREAM_SUCCESS);
    // Stop joined the thread: a callback ahead of its time would show here.
    EXPECT_EQ(ohaudio::CallbackCount(StreamKind::kRenderer) - before, c.expected);
    OH_AudioRenderer_Release(renderer);
  }
}

// A stalled thread makes no callbacks, then goes on at its pace from the
// end of the stall without catching up; a pace change applies from the last
// callback on.
TEST_F(OhAudioTest, StallsAndSlowPaceHoldCallbacksBack) {
  ohaudio::ManualClock clock;
  StreamUser user;
  OH_AudioCapturer* capturer = MakeCapturer(&user);
  const uint64_t before = ohaudio::CallbackCount(StreamKind::kCapturer);
  // Both lambdas count from this stream's start, so 1 is the callback at 0 ms.
  const auto count = [before] { return ohaudio::CallbackCount(StreamKind::kCapturer) - before; };
  const auto wait_for = [before](uint64_t n) {
    return ohaudio::WaitForCallbacks(StreamKind::kCapturer, before + n, kHangGuard);
  };
  ASSERT_EQ(OH_AudioCapturer_Start(capturer), AUDIOSTREAM_SUCCESS);
  ASSERT_TRUE(wait_for(1));  // at 0 ms

  // A stall of length 0 holds until Unstall. Both calls return the number of streams they reached,
  // here one.
  EXPECT_EQ(ohaudio::Stall(StreamKind::kCapturer, nanoseconds(0)), 1);
  // At the normal pace ten more callbacks would fall due in these 200 ms. None of them is made up
  // for later: one comes at the end of the stall, and the next a full period after that.
  clock.Advance(milliseconds(200));
  EXPECT_EQ(ohaudio::Unstall(StreamKind::kCapturer), 1);
  ASSERT_TRUE(wait_for(2));  // at once, at 200 ms
  clock.Advance(milliseconds(20));
  ASSERT_TRUE(wait_for(3));  // 220 ms

  // Set at 220 ms. The callback due at 240 ms falls into the stall and is held until its end, and
  // the schedule then goes on from 270 ms.
  ohaudio::Stall(StreamKind::kCapturer, milliseconds(50));  // until 270 ms
  // Stops at 260 ms, past the due time but still inside the stall; the next advance reaches its
  // end.
  clock.Advance(milliseconds(40));
  clock.Advance(milliseconds(10));
  ASSERT_TRUE(wait_for(4));  // 270 ms
  clock.Advance(milliseconds(20));
  ASSERT_TRUE(wait_for(5));  // 290 ms

  ohaudio::SetPace(0.5);  // 40 ms periods from the one at 290 ms
  // Goes on to 360 ms: past the callback at 330 ms, short of the next at 370 ms.
  clock.Advance(milliseconds(70));
  ASSERT_TRUE(wait_for(6));  // 330 ms
  ASSERT_EQ(OH_AudioCapturer_Stop(capturer), AUDIOSTREAM_SUCCESS);
  // Read after Stop, so an early callback or one made to catch up anywhere above would push the
  // total past 6.
  EXPECT_EQ(count(), 6u);
  OH_AudioCapturer_Release(capturer);
}

// Leads a renderer and a capturer through the same calls and checks answer and state after each.
// The later part covers builder calls with a wrong type or value, and what a renderer reports
// about itself.
TEST_F(OhAudioTest, CallsInTheWrongStateAreRefused) {
  StreamUser user;
  OH_AudioRenderer* renderer = MakeRenderer(&user);
  OH_AudioCapturer* capturer = MakeCapturer(&user);
  // The rows build on each other: a row begins in the state_after of the row before, so they can't
  // be reordered. For "forced pause" the result isn't compared; the number of streams reached is
  // checked instead.
  struct Step {
    const char* call;
    OH_AudioStream_Result result;
    OH_AudioStream_State state_after;
  } const kSteps[] = {
      {"stop", AUDIOSTREAM_ERROR_ILLEGAL_STATE, AUDIOSTREAM_STATE_PREPARED},
      {"start", AUDIOSTREAM_SUCCESS, AUDIOSTREAM_STATE_RUNNING},
      {"start", AUDIOSTREAM_ERROR_ILLEGAL_STATE, AUDIOSTREAM_STATE_RUNNING},
      {"stop", AUDIOSTREAM_SUCCESS, AUDIOSTREAM_STATE_STOPPED},
      {"stop", AUDIOSTREAM_ERROR_ILLEGAL_STATE, AUDIOSTREAM_STATE_STOPPED},
      {"start", AUDIOSTREAM_SUCCESS, AUDIOSTREAM_STATE_RUNNING},
      {"forced pause", AUDIOSTREAM_SUCCESS, AUDIOSTREAM_STATE_PAUSED},
      {"start", AUDIOSTREAM_SUCCESS, AUDIOSTREAM_STATE_RUNNING},
      {"forced pause", AUDIOSTREAM_SUCCESS, AUDIOSTREAM_STATE_PAUSED},
      {"stop", AUDIOSTREAM_SUCCESS, AUDIOSTREAM_STATE_STOPPED},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.call);
    const std::string call = step.call;
    // The pause arrives as an interrupt and not through a call on the stream, so it is injected
    // once for each kind.
    if (call == "forced pause") {
      EXPECT_EQ(ohaudio::InjectInterrupt(StreamKind::kRenderer, AUDIOSTREAM_INTERRUPT_FORCE,
                                         AUDIOSTREAM_INTERRUPT_HINT_PAUSE),
                1);
      EXPECT_EQ(ohaudio::InjectInterrupt(StreamKind::kCapturer, AUDIOSTREAM_INTERRUPT_FORCE,
                                         AUDIOSTREAM_INTERRUPT_HINT_PAUSE),
                1);
    } else {
      const bool start = call == "start";
      EXPECT_EQ(start ? OH_AudioRenderer_Start(renderer) : OH_AudioRenderer_Stop(renderer),
                step.result);
      EXPECT_EQ(start ? OH_AudioCapturer_Start(capturer) : OH_AudioCapturer_Stop(capturer),
                step.result);
    }
    EXPECT_EQ(StateOf(renderer), step.state_after);
    EXPECT_EQ(StateOf(capturer), step.state_after);
  }
  EXPECT_EQ(OH_AudioRenderer_Release(renderer), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioCapturer_Release(capturer), AUDIOSTREAM_SUCCESS);

  // Builder calls that do not fit.
  OH_AudioStreamBuilder* builder = nullptr;
  ASSERT_EQ(OH_AudioStreamBuilder_Create(&builder, AUDIOSTREAM_TYPE_CAPTURER), AUDIOSTREAM_SUCCESS);
  OH_AudioRenderer* wrong = nullptr;
  // A builder is bound to the type it was created with: one for capturers neither generates a
  // renderer nor takes a renderer's usage.
  EXPECT_EQ(OH_AudioStreamBuilder_GenerateRenderer(builder, &wrong),
            AUDIOSTREAM_ERROR_INVALID_PARAM);
  EXPECT_EQ(OH_AudioStreamBuilder_SetRendererInfo(builder, AUDIOSTREAM_USAGE_MUSIC),
            AUDIOSTREAM_ERROR_INVALID_PARAM);
  EXPECT_EQ(OH_AudioStreamBuilder_SetSamplingRate(builder, 7999), AUDIOSTREAM_ERROR_INVALID_PARAM);
  EXPECT_EQ(OH_AudioStreamBuilder_SetChannelCount(builder, 0), AUDIOSTREAM_ERROR_INVALID_PARAM);
  // An unsupported sample format has an error code of its own, unlike the values refused as
  // invalid parameters around it.
  EXPECT_EQ(OH_AudioStreamBuilder_SetSampleFormat(builder, AUDIOSTREAM_SAMPLE_S32LE),
            AUDIOSTREAM_ERROR_UNSUPPORTED_FORMAT);
  EXPECT_EQ(OH_AudioStreamBuilder_SetCapturerInfo(builder, AUDIOSTREAM_SOURCE_TYPE_INVALID),
            AUDIOSTREAM_ERROR_INVALID_PARAM);
  EXPECT_EQ(OH_AudioStreamBuilder_Destroy(builder), AUDIOSTREAM_SUCCESS);
  // 3 is neither the renderer nor the capturer type.
  EXPECT_EQ(OH_AudioStreamBuilder_Create(&builder, static_cast<OH_AudioStream_Type>(3)),
            AUDIOSTREAM_ERROR_INVALID_PARAM);
  EXPECT_EQ(OH_AudioRenderer_Start(nullptr), AUDIOSTREAM_ERROR_INVALID_PARAM);

  // What a renderer reports of itself: the defaults and what was set.
  ASSERT_EQ(OH_AudioStreamBuilder_Create(&builder, AUDIOSTREAM_TYPE_RENDERER), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioStreamBuilder_SetRendererInfo(builder, AUDIOSTREAM_USAGE_MOVIE),
            AUDIOSTREAM_SUCCESS);
  // The first renderer has been released, so the variable can take this one. It has no callbacks
  // set and is never started, as the getters work on a prepared stream.
  ASSERT_EQ(OH_AudioStreamBuilder_GenerateRenderer(builder, &renderer), AUDIOSTREAM_SUCCESS);
  OH_AudioStreamBuilder_Destroy(builder);
  // The starting values differ from the expected ones, so a getter that writes nothing is noticed.
  int32_t rate = 0, channels = 0, frames = 0;
  OH_AudioStream_Usage usage = AUDIOSTREAM_USAGE_UNKNOWN;
  OH_AudioRenderer_GetSamplingRate(renderer, &rate);
  OH_AudioRenderer_GetChannelCount(renderer, &channels);
  OH_AudioRenderer_GetFrameSizeInCallback(renderer, &frames);
  OH_AudioRenderer_GetRendererInfo(renderer, &usage);
  EXPECT_EQ(rate, 48000);
  // Two channels are the builder's default; MakeRenderer asks for one by itself.
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(frames, 960);
  EXPECT_EQ(usage, AUDIOSTREAM_USAGE_MOVIE);
  OH_AudioRenderer_Release(renderer);
}

// Stop and Release wait for a running data callback, so a callback that called them on its own
// stream would wait for itself. Both must answer with an illegal state instead, and the stream
// must stay usable.
TEST_F(OhAudioTest, StopAndReleaseFromTheirOwnCallbackAreRefused) {
  // There is no ManualClock here, so real time runs; at pace 20 the 20 ms periods take 1 ms.
  ohaudio::SetPace(20);
  StreamUser user;
  std::atomic<int> stop_result{-1};
  std::atomic<int> release_result{-1};
  user.on_data = [&](const void* stream) {
    // The hook gets the stream as const void* to serve both kinds, so the type has to be put back
    // for the calls.
    auto* renderer = const_cast<OH_AudioRenderer*>(static_cast<const OH_AudioRenderer*>(stream));
    // −1 means not tried yet, so the attempt is made once. Release goes first because setting
    // stop_result closes this gate; by then release_result is set too.
    if (stop_result.load() == -1) {
      release_result = OH_AudioRenderer_Release(renderer);
      stop_result = OH_AudioRenderer_Stop(renderer);
    }
  };
  OH_AudioRenderer* renderer = MakeRenderer(&user);
  ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
  // The count is read after the start, so some callbacks may be in it already. At least one is
  // needed here, not an exact number.
  ASSERT_TRUE(ohaudio::WaitForCallbacks(
      StreamKind::kRenderer, ohaudio::CallbackCount(StreamKind::kRenderer) + 1, kHangGuard));
  // The same call from the test's thread succeeds. It waits for the stream thread, so both results
  // are final when read.
  EXPECT_EQ(OH_AudioRenderer_Stop(renderer), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(stop_result.load(), AUDIOSTREAM_ERROR_ILLEGAL_STATE);
  EXPECT_EQ(release_result.load(), AUDIOSTREAM_ERROR_ILLEGAL_STATE);
  OH_AudioRenderer_Release(renderer);
}

// Eight threads stop one running renderer together. One call succeeds, the others find it no
// longer running, and no data callback may begin once one of these calls has returned.
TEST_F(OhAudioTest, StopFromManyThreadsAtOnce) {
  ohaudio::SetPace(20);
  StreamUser user;
  // Set by a thread when its Stop has returned; a data callback that begins later sees it and
  // counts itself as late.
  std::atomic<bool> stopped{false};
  std::atomic<int> late_callbacks{0};
  user.on_data = [&](const void*) {
    if (stopped.load())
      ++late_callbacks;
  };
  OH_AudioRenderer* renderer = MakeRenderer(&user);
  ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
  ASSERT_TRUE(ohaudio::WaitForCallbacks(
      StreamKind::kRenderer, ohaudio::CallbackCount(StreamKind::kRenderer) + 3, kHangGuard));
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> successes{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // A starting gate: the threads spin until all eight have arrived, so that their Stop calls
      // overlap as far as possible.
      ++ready;
      while (ready.load() < kThreads)
        std::this_thread::yield();
      const OH_AudioStream_Result result = OH_AudioRenderer_Stop(renderer);
      // Whatever the answer, no data callback may run once Stop returned.
      stopped = true;
      // The conditional yields one of the two counters itself, so the increment is atomic on that
      // counter.
      ++(result == AUDIOSTREAM_SUCCESS ? successes : refusals);
      EXPECT_TRUE(result == AUDIOSTREAM_SUCCESS || result == AUDIOSTREAM_ERROR_ILLEGAL_STATE);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(refusals.load(), kThreads - 1);
  EXPECT_EQ(StateOf(renderer), AUDIOSTREAM_STATE_STOPPED);
  EXPECT_EQ(OH_AudioRenderer_Release(renderer), AUDIOSTREAM_SUCCESS);
  // Checked after the release, when no further callback can add to it.
  EXPECT_EQ(late_callbacks.load(), 0);
}

// Release waits for a data callback, or an event callback on another
// thread, that is still running; the stream is freed only afterwards
// (AddressSanitizer watches the callback's reads).
TEST_F(OhAudioTest, ReleaseWaitsForARunningCallback) {
  ohaudio::SetPace(20);
  {
    StreamUser user;
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    // The callback leaves its loop once the state is RELEASED, which takes a Release already under
    // way. So returned can be true after that call only if the call waited for the callback to
    // finish.
    user.on_data = [&](const void* stream) {
      auto* renderer = const_cast<OH_AudioRenderer*>(static_cast<const OH_AudioRenderer*>(stream));
      // The first callback alone waits; a later one goes straight back.
      if (entered.exchange(true))
        return;
      // Release marks the stream released, then waits for this callback.
      while (StateOf(renderer) != AUDIOSTREAM_STATE_RELEASED)
        std::this_thread::yield();
      returned = true;
    };
    OH_AudioRenderer* renderer = MakeRenderer(&user);
    ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
    // Release must find the callback running, so the test holds it back until the callback has
    // entered.
    while (!entered.load())
      std::this_thread::yield();
    EXPECT_EQ(OH_AudioRenderer_Release(renderer), AUDIOSTREAM_SUCCESS);
    EXPECT_TRUE(returned.load());
  }
  {
    StreamUser user;
    // Never started, so no data callback runs and the wait under test is for the event callback.
    OH_AudioCapturer* capturer = MakeCapturer(&user);
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    // Record calls this after letting its lock go. Unstall serves as a probe here: it returns the
    // number of live capturers reached, and as this is the only one, 0 means that Release has
    // taken it out of the live set.
    user.on_event = [&] {
      entered = true;
      // Release takes the stream out of the live set first, then waits.
      while (ohaudio::Unstall(StreamKind::kCapturer) != 0)
        std::this_thread::yield();
      returned = true;
    };
    // The injection runs the event callback on the calling thread and doesn't return before it
    // ends, so it needs a thread of its own while the test's thread calls Release.
    std::thread injector(
        [] { ohaudio::InjectError(StreamKind::kCapturer, AUDIOSTREAM_ERROR_SYSTEM); });
    while (!entered.load())
      std::this_thread::yield();
    EXPECT_EQ(OH_AudioCapturer_Release(capturer), AUDIOSTREAM_SUCCESS);
    EXPECT_TRUE(returned.load());
    // Joined inside the block, before the user and the flags its hook refers to are destroyed.
    injector.join();
  }
}

// Injects one event per row into a running renderer and a running capturer, then checks that it
// arrived once, with its numbers and the right stream, and what it did to the state.
TEST_F(OhAudioTest, InjectionsArriveAtTheirCallbacks) {
  // Among these rows a forced pause and a forced stop alone change the state. A pause that is
  // merely shared, a duck, an error and a route change leave the stream running, so reacting to
  // them is up to the callback's owner.
  struct Case {
    const char* name;
    std::function<int(StreamKind)> inject;
    Event expected;
    OH_AudioStream_State state_after;
  } const kCases[] = {
      {"forced pause",
       [](StreamKind kind) {
         return ohaudio::InjectInterrupt(kind, AUDIOSTREAM_INTERRUPT_FORCE,
                                         AUDIOSTREAM_INTERRUPT_HINT_PAUSE);
       },
       {"interrupt", AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_PAUSE},
       AUDIOSTREAM_STATE_PAUSED},
      {"forced stop",
       [](StreamKind kind) {
         return ohaudio::InjectInterrupt(kind, AUDIOSTREAM_INTERRUPT_FORCE,
                                         AUDIOSTREAM_INTERRUPT_HINT_STOP);
       },
       {"interrupt", AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_STOP},
       AUDIOSTREAM_STATE_STOPPED},
      {"shared pause",
       [](StreamKind kind) {
         return ohaudio::InjectInterrupt(kind, AUDIOSTREAM_INTERRUPT_SHARE,
                                         AUDIOSTREAM_INTERRUPT_HINT_PAUSE);
       },
       {"interrupt", AUDIOSTREAM_INTERRUPT_SHARE, AUDIOSTREAM_INTERRUPT_HINT_PAUSE},
       AUDIOSTREAM_STATE_RUNNING},
      {"duck",
       [](StreamKind kind) {
         return ohaudio::InjectInterrupt(kind, AUDIOSTREAM_INTERRUPT_FORCE,
                                         AUDIOSTREAM_INTERRUPT_HINT_DUCK);
       },
       {"interrupt", AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_DUCK},
       AUDIOSTREAM_STATE_RUNNING},
      {"device error",
       [](StreamKind kind) { return ohaudio::InjectError(kind, AUDIOSTREAM_ERROR_SYSTEM); },
       {"error", AUDIOSTREAM_ERROR_SYSTEM, 0},
       AUDIOSTREAM_STATE_RUNNING},
      {"route change",
       [](StreamKind kind) {
         return ohaudio::InjectStreamEvent(kind, AUDIOSTREAM_EVENT_ROUTING_CHANGED);
       },
       {"stream", AUDIOSTREAM_EVENT_ROUTING_CHANGED, 0},
       AUDIOSTREAM_STATE_RUNNING},
  };
  ohaudio::ManualClock clock;  // no data callbacks needed
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamUser renderer_user;
    StreamUser capturer_user;
    OH_AudioRenderer* renderer = MakeRenderer(&renderer_user);
    OH_AudioCapturer* capturer = MakeCapturer(&capturer_user);
    ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
    ASSERT_EQ(OH_AudioCapturer_Start(capturer), AUDIOSTREAM_SUCCESS);

    // The result is the number of streams reached. A single event per user at the end also shows
    // that an injection for one kind doesn't reach the other.
    EXPECT_EQ(c.inject(StreamKind::kRenderer), 1);
    EXPECT_EQ(c.inject(StreamKind::kCapturer), 1);
    for (auto [user, stream] : {std::pair<StreamUser*, const void*>{&renderer_user, renderer},
                                {&capturer_user, capturer}}) {
      // Looked at without a wait, since an injection has run the callbacks by the time it returns.
      // ASSERT guards the index below.
      ASSERT_EQ(user->events.size(), 1u);
      EXPECT_EQ(user->events[0].what, c.expected.what);
      EXPECT_EQ(user->events[0].first, c.expected.first);
      EXPECT_EQ(user->events[0].second, c.expected.second);
      EXPECT_EQ(user->events[0].stream, stream);
    }
    EXPECT_EQ(StateOf(renderer), c.state_after);
    EXPECT_EQ(StateOf(capturer), c.state_after);
    OH_AudioRenderer_Release(renderer);
    OH_AudioCapturer_Release(capturer);
  }
  // Released streams are no longer reached.
  EXPECT_EQ(ohaudio::InjectError(StreamKind::kRenderer, AUDIOSTREAM_ERROR_SYSTEM), 0);
}

// A refused start answers the result it was given once, for streams of its
// kind only, and leaves the stream prepared; the settings of live streams
// are those they were generated with.
TEST_F(OhAudioTest, ARefusedStartAndTheSettingsOfLiveStreams) {
  ohaudio::ManualClock clock;  // no data callbacks needed
  StreamUser renderer_user;
  StreamUser capturer_user;
  OH_AudioRenderer* renderer = MakeRenderer(&renderer_user, 16000, 2, 320);
  OH_AudioCapturer* capturer = MakeCapturer(&capturer_user);
  // Armed for renderers. The capturer starts first, to show that it neither suffers the failure
  // nor uses it up.
  ohaudio::FailNextStart(StreamKind::kRenderer, AUDIOSTREAM_ERROR_SYSTEM);
  EXPECT_EQ(OH_AudioCapturer_Start(capturer), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_ERROR_SYSTEM);
  EXPECT_EQ(StateOf(renderer), AUDIOSTREAM_STATE_PREPARED);
  // The failure has been spent on the start before, so the same call now goes through.
  EXPECT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(StateOf(renderer), AUDIOSTREAM_STATE_RUNNING);
  // Withdrawn before a start, a failure refuses nothing.
  ohaudio::FailNextStart(StreamKind::kCapturer, AUDIOSTREAM_ERROR_ILLEGAL_STATE);
  // AUDIOSTREAM_SUCCESS as the result takes the armed failure back.
  ohaudio::FailNextStart(StreamKind::kCapturer, AUDIOSTREAM_SUCCESS);
  // The capturer is still running from above; without this stop the next start would be refused
  // for its state.
  EXPECT_EQ(OH_AudioCapturer_Stop(capturer), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioCapturer_Start(capturer), AUDIOSTREAM_SUCCESS);

  const std::vector<ohaudio::StreamSettings> renderers =
      ohaudio::LiveStreamSettings(StreamKind::kRenderer);
  ASSERT_EQ(renderers.size(), 1u);
  EXPECT_EQ(renderers[0].sample_rate, 16000);
  EXPECT_EQ(renderers[0].channels, 2);
  // MakeRenderer sets neither latency mode nor usage, so these two are the builder's defaults.
  EXPECT_EQ(renderers[0].latency_mode, AUDIOSTREAM_LATENCY_MODE_NORMAL);
  EXPECT_EQ(renderers[0].usage, AUDIOSTREAM_USAGE_MUSIC);
  OH_AudioRenderer_Release(renderer);
  OH_AudioCapturer_Release(capturer);

  OH_AudioStreamBuilder* builder = nullptr;
  ASSERT_EQ(OH_AudioStreamBuilder_Create(&builder, AUDIOSTREAM_TYPE_RENDERER), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioStreamBuilder_SetLatencyMode(builder, AUDIOSTREAM_LATENCY_MODE_FAST),
            AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioStreamBuilder_SetRendererInfo(builder, AUDIOSTREAM_USAGE_VOICE_COMMUNICATION),
            AUDIOSTREAM_SUCCESS);
  // Not started, yet listed below: a stream counts as live from its generation to its release.
  ASSERT_EQ(OH_AudioStreamBuilder_GenerateRenderer(builder, &renderer), AUDIOSTREAM_SUCCESS);
  OH_AudioStreamBuilder_Destroy(builder);
  const std::vector<ohaudio::StreamSettings> fast =
      ohaudio::LiveStreamSettings(StreamKind::kRenderer);
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0].latency_mode, AUDIOSTREAM_LATENCY_MODE_FAST);
  EXPECT_EQ(fast[0].usage, AUDIOSTREAM_USAGE_VOICE_COMMUNICATION);
  OH_AudioRenderer_Release(renderer);
  EXPECT_TRUE(ohaudio::LiveStreamSettings(StreamKind::kRenderer).empty());
}

// The environment's choices are read once per process, so they are tried in
// child runs of this program, each running OhAudioEnvironmentChild with the
// variables set (a disabled test, so that the normal run neither runs nor
// skips it).
TEST_F(OhAudioTest, EnvironmentPicksFilesToneAndPace) {
  // readlink writes no terminator. The zeroed array and the one byte held back make the path a
  // proper string.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // Puts the variables in front of the command, so they hold for the child alone. The exit code
  // isn't enough, because a gtest filter that matches nothing also ends with 0; the summary line
  // proves that the one test ran.
  const auto run_child = [&](const std::string& variables) {
    int exit_code = -1;
    const std::string output = test_support::RunCommand(
        variables + " '" + self +
            "' --gtest_also_run_disabled_tests --gtest_filter='OhAudioEnvironmentChild.*' 2>&1",
        "", &exit_code);
    EXPECT_EQ(exit_code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  };
  const std::string playout = dir_ + "/played.wav";
  // The capture is a 1000 Hz tone at a quarter of full scale, and the pace is fifty times real
  // time.
  run_child("OHAUDIO_TEST_CHILD=good MIRAVA_AUDIO_PLAYOUT='" + playout +
            "' MIRAVA_AUDIO_CAPTURE=tone:1000:0.25 MIRAVA_AUDIO_PACE=50");
  // Neither this missing file nor the malformed tone below gives a usable source, so the child
  // expects no capturer to be generated.
  run_child("OHAUDIO_TEST_CHILD=missing MIRAVA_AUDIO_CAPTURE='" + dir_ + "/none.wav'");
  run_child("OHAUDIO_TEST_CHILD=missing MIRAVA_AUDIO_CAPTURE=tone:loud");
}

// Plays the part named by OHAUDIO_TEST_CHILD: "missing" checks that a capturer is refused, and
// otherwise a full run is compared with the played file and the computed tone. It doesn't use the
// fixture, whose reset and directory it doesn't need in a process of its own.
TEST(OhAudioEnvironmentChild, DISABLED_StreamsFollowTheEnvironment) {
  const char* role = getenv("OHAUDIO_TEST_CHILD");
  ASSERT_NE(role, nullptr) << "run by OhAudioTest.EnvironmentPicksFilesToneAndPace";
  // Shared by both streams without conflict: the renderer uses next_value and held_before, the
  // capturer captured.
  StreamUser user;
  if (std::string(role) == "missing") {
    OH_AudioStreamBuilder* builder = nullptr;
    OH_AudioStreamBuilder_Create(&builder, AUDIOSTREAM_TYPE_CAPTURER);
    OH_AudioCapturer* capturer = nullptr;
    EXPECT_EQ(OH_AudioStreamBuilder_GenerateCapturer(builder, &capturer),
              AUDIOSTREAM_ERROR_INVALID_PARAM);
    OH_AudioStreamBuilder_Destroy(builder);
    return;
  }
  ohaudio::ManualClock clock;
  OH_AudioRenderer* renderer = MakeRenderer(&user, 48000, 2, 960);
  OH_AudioCapturer* capturer = MakeCapturer(&user, 1);
  ASSERT_EQ(OH_AudioRenderer_Start(renderer), AUDIOSTREAM_SUCCESS);
  ASSERT_EQ(OH_AudioCapturer_Start(capturer), AUDIOSTREAM_SUCCESS);
  // Fifty times faster: 20 ms periods every 0.4 ms, 51 of them in 20 ms.
  clock.Advance(milliseconds(20));
  // Absolute numbers, without a count read before: the process is new and these are its first
  // streams.
  ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kRenderer, 51, kHangGuard));
  ASSERT_TRUE(ohaudio::WaitForCallbacks(StreamKind::kCapturer, 51, kHangGuard));
  // Both streams are released before the file and captured are read, so neither can still change.
  EXPECT_EQ(OH_AudioRenderer_Release(renderer), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(OH_AudioCapturer_Release(capturer), AUDIOSTREAM_SUCCESS);
  EXPECT_EQ(ohaudio::CallbackCount(StreamKind::kRenderer), 51u);

  int channels = 0;
  int rate = 0;
  // 97920 values, so the numbering passes 32767 and wraps; Counting wraps at the same samples.
  EXPECT_TRUE(PythonWavSamples(getenv("MIRAVA_AUDIO_PLAYOUT"), &channels, &rate) ==
              Counting(51 * 960 * 2));
  EXPECT_EQ(channels, 2);
  // Computes the tone apart from the C++ code, rounding halves away from zero, where Python's
  // round would go to the even number. A period has 48 samples; at n = 12 the sine is 1 and 0.25 ·
  // 32767 = 8191.75 gives 8192, and at n = 36 it gives −8192.
  const std::string tone = test_support::RunPython(
      "import math\n"
      "for n in range(51 * 960):\n"
      "    x = 0.25 * 32767 * math.sin(2 * math.pi * 1000 * n / 48000)\n"
      "    print(int(math.copysign(math.floor(abs(x) + 0.5), x)))\n");
  std::istringstream numbers(tone);
  std::vector<int16_t> expected;
  for (int value = 0; numbers >> value;)
    expected.push_back(static_cast<int16_t>(value));
  EXPECT_TRUE(user.captured == expected) << user.captured.size() << " samples";
}

}  // namespace
