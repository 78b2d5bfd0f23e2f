/*
 * Checks how an interceptor filter hands passing audio frames to its registered listeners. A
 * registration couples a wanted format and a read-only flag with a listener; ProcessFrame calls
 * the listeners and returns whether the frame was handled. Read-only listeners leave the passing
 * frame as it was, an in-place listener's result is written back into it, and the single-BGM point
 * hands over the frame itself. The frame tests feed 10 ms stereo frames at 48 kHz and then read
 * what Listener recorded.
 */
#include "audio/engine2/io_service/interceptor/audio_interceptor_filter.h"

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/location.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"
#include "tests/audio/engine2/audio_track_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using audio_test::ConstantFrame;
using audio_test::SamplesOf;
using logger_test::HilogLines;

// Records what each call delivered and, with a nonzero fill, acts as an in-place processor too.
// The frame pointers are kept for counting and identity checks only; the tests don't read through
// them after the call.
class Listener : public AudioInterceptorListener {
 public:
  void OnInterceptAudioFrame(InterceptorId id,
                             const std::string& text,
                             bool read_only,
                             AudioFrame* frame,
                             bool* handled) override {
    frames.push_back(frame);
    texts.push_back(text);
    rates.push_back(frame->sample_rate());
    samples += frame->samples_per_channel();
    last_id = id;
    last_read_only = read_only;
    // Zero means observe only: the data and *handled stay untouched, so ProcessFrame can return
    // false.
    if (fill != 0) {
      int16_t* data = reinterpret_cast<int16_t*>(frame->MutableData());
      // size() is in bytes, so half of it is the number of 16-bit samples over all channels.
      for (size_t i = 0; i < frame->size() / 2; ++i)
        data[i] = fill;
      *handled = true;
    }
  }
  std::vector<const AudioFrame*> frames;
  std::vector<std::string> texts;
  std::vector<int32_t> rates;
  int64_t samples = 0;
  InterceptorId last_id = InterceptorId::kInterceptor_RawCapture;
  bool last_read_only = false;
  int16_t fill = 0;  // an in-place listener writes this
};

TEST(AudioInterceptorFilterTest, IdNames) {
  EXPECT_EQ(InterceptorIdToString(InterceptorId::kInterceptor_PlayoutMixAll),
            "kInterceptor_PlayoutMixAll");
  EXPECT_EQ(InterceptorIdToString(static_cast<InterceptorId>(12)), "InterceptorId::UN_DEF(12)");
}

TEST(AudioInterceptorFilterTest, UnsupportedFormatsAreRefused) {
  // Each case has one field that is refused: the rate 11025, 3 channels, and 128 or 9000 samples
  // per channel.
  const InterceptorFormat kCases[] = {{11025, 0, 0}, {0, 3, 0}, {0, 0, 128}, {16000, 1, 9000}};
  for (const InterceptorFormat& format : kCases) {
    SCOPED_TRACE(format.ToString());
    HilogLines lines;
    AudioInterceptorFilter filter(InterceptorId::kInterceptor_After3A);
    auto listener = std::make_shared<Listener>();
    filter.AddInterceptor(FROM_HERE, {format, InterceptorId::kInterceptor_After3A, true}, listener);
    EXPECT_EQ(lines.TextsWith("SetCallbackFormat invalid format. " + format.ToString()).size(), 1u);
    EXPECT_EQ(lines.TextsWith("Invalid data callback format: " + format.ToString()).size(), 1u);
    std::shared_ptr<AudioFrame> frame = ConstantFrame(10, 48000, 2, 5);
    // A refused registration must leave no working listener behind, so a normal frame is sent to
    // show that no call comes.
    filter.ProcessFrame(frame.get(), "");
    EXPECT_TRUE(listener->frames.empty());
  }
}

TEST(AudioInterceptorFilterTest, ReadOnlyListenersShareOneAdaptedFrameAndSeeEveryFrameOnce) {
  AudioInterceptorFilter filter(InterceptorId::kInterceptor_After3A);
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  auto as_is = std::make_shared<Listener>();
  // 20 ms frames at 16 kHz from 10 ms frames at 48 kHz.
  const InterceptorRegistration wideband{
      {16000, 1, 320}, InterceptorId::kInterceptor_After3A, true};
  filter.AddInterceptor(FROM_HERE, wideband, first);
  filter.AddInterceptor(FROM_HERE, wideband, second);
  filter.AddInterceptor(FROM_HERE, {{}, InterceptorId::kInterceptor_After3A, true}, as_is);
  // 50 frames of 10 ms make 500 ms, which the wideband group receives as 25 frames of 20 ms.
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<AudioFrame> frame = ConstantFrame(10, 48000, 2, 1000);
    EXPECT_FALSE(filter.ProcessFrame(frame.get(), "capture"));
    // Adapting for read-only listeners must not alter the frame that passes on.
    EXPECT_EQ(SamplesOf(*frame), SamplesOf(*ConstantFrame(10, 48000, 2, 1000)));
  }
  ASSERT_EQ(first->frames.size(), 25u);
  // The vectors hold pointers, so equality means both listeners saw the same frame objects, not
  // just equal samples.
  EXPECT_EQ(first->frames, second->frames);  // one adaptation per group
  // 10 ms at 16 kHz is 160 samples, so 50 * 160 = 8000 = 25 * 320: nothing is lost or sent twice.
  EXPECT_EQ(first->samples, 50 * 160);
  EXPECT_EQ(first->rates.back(), 16000);
  EXPECT_EQ(first->texts.back(), "capture");
  EXPECT_TRUE(first->last_read_only);
  // The as-is listener gets a copy of each passing frame, once.
  EXPECT_EQ(as_is->frames.size(), 50u);
  EXPECT_EQ(as_is->samples, 50 * 480);
  EXPECT_TRUE(filter.GetInPlaceFormats().empty());

  // The test still owns this listener, so its count can show that removal stopped the calls: it
  // stays at 25.
  filter.RemoveInterceptor(first);
  second.reset();  // gone listeners are skipped
  std::shared_ptr<AudioFrame> frame = ConstantFrame(10, 48000, 2, 1000);
  filter.ProcessFrame(frame.get(), "");
  EXPECT_EQ(first->frames.size(), 25u);
  EXPECT_EQ(as_is->frames.size(), 51u);
}

TEST(AudioInterceptorFilterTest, InPlaceListenerWorksInItsFormatAndItsResultComesBack) {
  AudioInterceptorFilter filter(InterceptorId::kInterceptor_PlayoutMixAll);
  auto listener = std::make_shared<Listener>();
  listener->fill = 1000;
  filter.AddInterceptor(
      FROM_HERE, {{16000, 0, 0}, InterceptorId::kInterceptor_PlayoutMixAll, false}, listener);
  const std::vector<AudioInterceptorFilter::InPlaceFormat> formats = filter.GetInPlaceFormats();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].sample_rate, 16000);
  EXPECT_FALSE(formats[0].read_only);

  std::vector<std::vector<int16_t>> passed;
  std::vector<bool> handled;
  // The listener gets 480 samples at 16 kHz (its rate, the path's size):
  // one frame per three passing 10 ms frames.
  for (int i = 0; i < 9; ++i) {
    // The input level 30 is far from the fill of 1000, so the two can't be confused in the output.
    std::shared_ptr<AudioFrame> frame = ConstantFrame(10, 48000, 2, 30);
    handled.push_back(filter.ProcessFrame(frame.get(), ""));
    passed.push_back(SamplesOf(*frame));
  }
  ASSERT_FALSE(listener->frames.empty());
  EXPECT_EQ(listener->rates.front(), 16000);
  EXPECT_FALSE(listener->last_read_only);
  EXPECT_EQ(listener->frames.size(), 3u);
  // 480 samples at 16 kHz last 30 ms, so only the third, sixth and ninth calls complete a frame
  // and report it as handled.
  EXPECT_EQ(handled,
            (std::vector<bool>{false, false, true, false, false, true, false, false, true}));
  // Until a whole frame has come back, the passing frame is silent.
  for (int16_t sample : passed.front())
    ASSERT_EQ(sample, 0);
  // Later the listener's level arrives (past the resampler's start-up).
  const std::vector<int16_t>& last = passed.back();
  // A sample from the middle of the last frame is compared, with a tolerance of 50 for the
  // resampling back to 48 kHz.
  EXPECT_NEAR(last[last.size() / 2], 1000, 50);
}

TEST(AudioInterceptorFilterTest, PerStreamPointHandsTheFrameAsItIsWithTheStreamId) {
  AudioInterceptorFilter filter(InterceptorId::kInterceptor_SingleBgmPlayout);
  auto listener = std::make_shared<Listener>();
  // The registration asks for 16 kHz mono, yet the checks below expect 48 kHz: at this point the
  // wanted format isn't applied.
  filter.AddInterceptor(
      FROM_HERE, {{16000, 1, 0}, InterceptorId::kInterceptor_SingleBgmPlayout, true}, listener);
  std::shared_ptr<AudioFrame> frame = ConstantFrame(10, 48000, 2, 1);
  filter.ProcessFrame(frame.get(), "bgm-stream");
  ASSERT_EQ(listener->frames.size(), 1u);
  // The same pointer means that neither a copy nor an adapted frame was made.
  EXPECT_EQ(listener->frames[0], frame.get());
  EXPECT_EQ(listener->rates[0], 48000);
  EXPECT_EQ(listener->texts[0], "bgm-stream");
  EXPECT_EQ(listener->last_id, InterceptorId::kInterceptor_SingleBgmPlayout);
}

TEST(AudioInterceptorFilterTest, PerStreamPointReportsOnlyThisFramesHandling) {
  AudioInterceptorFilter filter(InterceptorId::kInterceptor_SingleBgmPlayout);
  auto listener = std::make_shared<Listener>();
  listener->fill = 7;
  filter.AddInterceptor(
      FROM_HERE, {{16000, 1, 0}, InterceptorId::kInterceptor_SingleBgmPlayout, false}, listener);
  std::shared_ptr<AudioFrame> frame = ConstantFrame(10, 48000, 2, 1);
  EXPECT_TRUE(filter.ProcessFrame(frame.get(), "bgm-stream"));
  EXPECT_EQ(SamplesOf(*frame)[0], 7);
  // Gone: nobody handles the next frame.
  listener.reset();
  frame = ConstantFrame(10, 48000, 2, 1);
  EXPECT_FALSE(filter.ProcessFrame(frame.get(), "bgm-stream"));
}

}  // namespace
}  // namespace mirava
