/*
 * Checks how the denoised frame provider moves audio from a source track to a sink track when it
 * is asked for more. The tests play both sides: they queue frames in a fake source, call
 * OnTrackDataRequested with a duration, and look at what the fake sink has recorded by the time
 * the call returns. Denoiser type and the enabled flag are set before the first request. The end
 * of the stream takes several requests in order: empty the source, write the closing audio, then
 * report the drained sink.
 */
#include "sdk/sonaric/denoise_player/denoised_frame_provider.h"

#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "tests/sdk/common/model_file_manager/no_model_server.h"

namespace sonaric {
namespace {

// The process-wide model file manager is asked for models here: it knows none.
const testing::Environment* const kNoModelServer =
    testing::AddGlobalTestEnvironment(new model_test::NoModelServer);

using mirava::AudioFrame;

// A track that hands out the frames queued in it and records those written.
class FakeTrack : public mirava::AudioTrackHandle {
 public:
  // Frames leave from the front in queued order; what remains after a request shows how far the
  // provider read.
  std::deque<std::shared_ptr<AudioFrame>> to_read;
  std::vector<std::shared_ptr<AudioFrame>> written;
  // Counts reads that find the queue empty too, so 0 means the source was not touched at all.
  int reads = 0;

  mirava::AudioTrackType GetType() const override {
    return mirava::AudioTrackType::kBgmSourcePlayout;
  }
  // What the reader has not taken yet, as the test says.
  int32_t cached_ms = 0;

  std::string GetId() const override { return "fake"; }
  int32_t GetCachedMs() override { return cached_ms; }
  std::shared_ptr<mirava::AudioTrack> GetSharedTrack() override { return nullptr; }
  std::shared_ptr<mirava::AudioTrackHandle> GetSharedHandle() override { return nullptr; }
  void SetWriteObserver(std::weak_ptr<mirava::AudioTrackWriteObserver>) override {}
  void SetVolume(int32_t) override {}
  int32_t GetVolume() override { return 100; }
  void SetMaxCacheMs(int32_t) override {}
  void SetMinCacheMs(int32_t) override {}
  void SetForceLoadingMs(int32_t) override {}
  bool HasReceivedData() override { return !written.empty(); }
  int16_t TakePeakLevel() override { return 0; }
  // The expectation is on the length asked for, not on the frame handed out: a queued 13 ms frame
  // is returned as it is, which is how the tests feed a short frame. An empty queue gives null,
  // the sign of a dry source.
  std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) override {
    EXPECT_EQ(duration_ms, DenoisedFrameProvider::kFrameMs);
    ++reads;
    if (to_read.empty())
      return nullptr;
    std::shared_ptr<AudioFrame> frame = to_read.front();
    to_read.pop_front();
    return frame;
  }
  // The requested format is ignored and the frame keeps its own rate and channels. Both ways of
  // reading share one queue and one counter, so the tests hold whichever the provider uses.
  std::shared_ptr<AudioFrame> ReadFrameInFormat(const mirava::AudioFormat&,
                                                int32_t duration_ms) override {
    return ReadFrame(duration_ms);
  }
  void SetDataRequestObserver(std::weak_ptr<mirava::AudioTrackDataRequestObserver>) override {}
  void Clear() override {}
  // Keeps the pointer it is given, so a test can tell the same frame from an equal one. A null
  // frame would be recorded as well and so change the count.
  int64_t WriteFrame(const std::shared_ptr<AudioFrame>& frame) override {
    written.push_back(frame);
    return frame ? static_cast<int64_t>(frame->size()) : 0;
  }
  bool ReservedQuery() override { return false; }
};

// |ms| of 48 kHz stereo PCM, a ramp so that any change shows.
std::shared_ptr<AudioFrame> PcmFrame(int32_t ms, int32_t rate = 48000, int32_t channels = 2) {
  // Dividing before multiplying by the channels keeps whole sample frames: 48000 * 20 / 1000 =
  // 960, times 2 channels = 1920 samples, or 3840 bytes.
  const size_t samples = static_cast<size_t>(rate) * ms / 1000 * channels;
  std::vector<int16_t> pcm(samples);
  // Values run from -10000 to 9999 and repeat only after 20000 samples, so within a 20 ms frame a
  // shifted or swapped sample differs from the expected one. The subtraction wraps in size_t, and
  // the cast to 16 bits brings back the negative value.
  for (size_t i = 0; i < samples; ++i)
    pcm[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  auto frame = std::make_shared<AudioFrame>();
  frame->set_sample_rate(rate);
  frame->set_channels(channels);
  frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
  return frame;
}

// Built anew for each case, so queues, counters and the provider's state do not carry over.
struct Fixture {
  std::shared_ptr<FakeTrack> source = std::make_shared<FakeTrack>();
  std::shared_ptr<FakeTrack> sink = std::make_shared<FakeTrack>();
  std::shared_ptr<DenoisedFrameProvider> provider = std::make_shared<DenoisedFrameProvider>();

  Fixture() {
    provider->SetSource(source);
    provider->SetSink(sink);
  }
};

// Denoising takes both type 1 and the enabled flag; each case lacks one of the two. A single 40 ms
// request must carry both 20 ms frames over.
TEST(DenoisedFrameProviderTest, PassesFramesUnchangedWithoutDenoising) {
  struct Case {
    const char* name;
    int32_t denoiser_type;
    bool enabled;
  };
  const Case kCases[] = {
      {"type 0", 0, true},
      {"type 2", 2, true},
      {"type 1, not enabled", 1, false},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    Fixture fixture;
    fixture.provider->SetStrategyFromDenoiserType(test_case.denoiser_type);
    fixture.provider->SetEnabled(test_case.enabled);
    // A separate frame with the same content: compared with the source's own frame, a change made
    // in place would go unseen.
    const std::shared_ptr<AudioFrame> expected = PcmFrame(20);
    fixture.source->to_read = {PcmFrame(20), PcmFrame(20)};
    fixture.provider->OnTrackDataRequested("denoised", 40);
    ASSERT_EQ(fixture.sink->written.size(), 2u);
    for (const std::shared_ptr<AudioFrame>& frame : fixture.sink->written) {
      // Must stop the test on a mismatch, since memcmp below reads the expected size from both
      // frames.
      ASSERT_EQ(frame->size(), expected->size());
      EXPECT_EQ(0, memcmp(frame->data(), expected->data(), expected->size()));
    }
  }
}

TEST(DenoisedFrameProviderTest, PullsUntilTheRequestIsCoveredOrTheSourceRunsDry) {
  struct Case {
    const char* name;
    int32_t requested_ms;
    size_t available;
    size_t pushed;
  };
  // Whole 20 ms frames are pulled until the request is covered: for 30 ms, one frame leaves 10 ms
  // open, so a second follows. 100 ms would take five, but the source has three.
  const Case kCases[] = {
      {"one frame", 20, 5, 1},     {"a part of a frame rounds up", 30, 5, 2},
      {"two frames", 40, 5, 2},    {"the source runs dry", 100, 3, 3},
      {"nothing there", 20, 0, 0},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    Fixture fixture;
    for (size_t i = 0; i < test_case.available; ++i)
      fixture.source->to_read.push_back(PcmFrame(20));
    fixture.provider->OnTrackDataRequested("denoised", test_case.requested_ms);
    EXPECT_EQ(fixture.sink->written.size(), test_case.pushed);
    // Frames beyond the request stay in the source; the provider does not read ahead.
    EXPECT_EQ(fixture.source->to_read.size(), test_case.available - test_case.pushed);
  }
}

TEST(DenoisedFrameProviderTest, AFrameWithoutSamplesIsPassedOnAndEndsTheCall) {
  struct Case {
    const char* name;
    int32_t channels;
    size_t bytes;
  };
  // Neither frame holds a usable sample: with 0 channels the 3840 bytes cannot be divided into
  // frames, and one byte is less than a 16-bit sample.
  const Case kCases[] = {
      {"no channels", 0, 3840},
      {"a single byte", 2, 1},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    Fixture fixture;
    fixture.provider->SetStrategyFromDenoiserType(1);
    fixture.provider->SetEnabled(true);
    auto odd = std::make_shared<AudioFrame>();
    odd->set_sample_rate(48000);
    odd->set_channels(test_case.channels);
    const std::vector<uint8_t> bytes(test_case.bytes, 0x55);
    odd->SetData(bytes.data(), bytes.size());
    fixture.source->to_read = {odd, PcmFrame(20)};
    fixture.provider->OnTrackDataRequested("denoised", 40);
    ASSERT_EQ(fixture.sink->written.size(), 1u);
    // Compares pointers: even with denoising on, the very same frame is passed on, not a processed
    // copy.
    EXPECT_EQ(fixture.sink->written[0], odd);
    EXPECT_EQ(0, memcmp(odd->data(), bytes.data(), bytes.size()));
    // The 40 ms request had room for the good frame behind it, yet that one is left for a later
    // request.
    EXPECT_EQ(fixture.source->to_read.size(), 1u);
  }
}

// The end: once the source ended and ran dry, the processor's held audio
// follows the last frame (denoising only), the sink's last 20 ms frame is
// completed with silence, and the drained callback runs once, at the first
// request that finds the sink empty. Before the end nothing of that
// happens, and a source that still has audio is emptied first.
TEST(DenoisedFrameProviderTest, TheEndDrainsTheProcessorAndTheSinksLastFrame) {
  struct Case {
    const char* name;
    int32_t denoiser_type;
    // Length of the second of three source frames. A 20 ms frame still follows it, so 13 gives 20
    // + 13 + 20 = 53 ms in all.
    int32_t last_frame_ms;
    // After the source's frames: the processor's held audio, the silence.
    std::vector<size_t> finish_bytes;
  };
  // One ms is 48 * 2 samples * 2 bytes = 192 bytes. So 3840 is 20 ms, 7680 is 40 ms, and 1344 is
  // the 7 ms that take 53 ms to 60, a multiple of 20.
  const Case kCases[] = {
      {"denoised, whole frames", 1, 20, {3840}},
      // The short frame went through the processor's queue: two frames.
      {"denoised, a short last frame", 1, 13, {7680, 1344}},
      {"unchanged, a short last frame", 0, 13, {1344}},
      {"unchanged, whole frames", 0, 20, {}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    Fixture fixture;
    fixture.provider->SetStrategyFromDenoiserType(test_case.denoiser_type);
    fixture.provider->SetEnabled(true);
    int drained = 0;
    fixture.provider->SetDrainedCallback(base::BindOnce([](int* count) { ++*count; }, &drained));
    fixture.source->to_read = {PcmFrame(20), PcmFrame(test_case.last_frame_ms)};
    fixture.provider->OnTrackDataRequested("denoised", 20);
    fixture.provider->OnTrackDataRequested("denoised", 20);
    fixture.provider->OnTrackDataRequested("denoised", 20);  // dry, not ended
    ASSERT_EQ(fixture.sink->written.size(), 2u);

    fixture.source->to_read = {PcmFrame(20)};  // came before the end
    fixture.provider->SetSourceEnded();
    // Audio left in the sink holds the drained callback back while the closing frames are written.
    fixture.sink->cached_ms = 20;
    fixture.provider->OnTrackDataRequested("denoised", 20);  // the frame
    ASSERT_EQ(fixture.sink->written.size(), 3u);
    fixture.provider->OnTrackDataRequested("denoised", 20);  // dry: the end
    ASSERT_EQ(fixture.sink->written.size(), 3u + test_case.finish_bytes.size());
    for (size_t i = 0; i < test_case.finish_bytes.size(); ++i) {
      // Index 3 skips the three source frames written before.
      const std::shared_ptr<AudioFrame>& frame = fixture.sink->written[3 + i];
      EXPECT_EQ(frame->size(), test_case.finish_bytes[i]) << i;
      EXPECT_EQ(frame->sample_rate(), 48000);
      EXPECT_EQ(frame->channels(), 2);
    }
    // Silence is written after the processor's held audio, so it is the last frame. With whole
    // frames there is none to check.
    if (test_case.last_frame_ms != 20) {
      const std::shared_ptr<AudioFrame>& silence = fixture.sink->written.back();
      EXPECT_EQ(std::vector<uint8_t>(silence->data(), silence->data() + silence->size()),
                std::vector<uint8_t>(silence->size(), 0));
    }
    EXPECT_EQ(drained, 0) << "the sink still holds audio";

    fixture.sink->cached_ms = 0;
    // The first request finds the sink empty and runs the callback; the second shows that neither
    // the callback nor the closing frames come again.
    fixture.provider->OnTrackDataRequested("denoised", 20);
    fixture.provider->OnTrackDataRequested("denoised", 20);
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(fixture.sink->written.size(), 3u + test_case.finish_bytes.size()) << "once";
  }
}

// With a source but no sink, the provider must not even read: a frame taken from the source would
// have nowhere to go and be lost.
TEST(DenoisedFrameProviderTest, DoesNothingWithoutSourceOrSink) {
  auto provider = std::make_shared<DenoisedFrameProvider>();
  auto source = std::make_shared<FakeTrack>();
  source->to_read = {PcmFrame(20)};
  provider->SetSource(source);
  provider->OnTrackDataRequested("denoised", 20);
  EXPECT_EQ(source->reads, 0);
}

}  // namespace
}  // namespace sonaric
