#include "audio/engine2/io_service/frame_slicer.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"

namespace mirava {
namespace {

using audio_test::SamplesOf;

// A presentation clock the test sets.
struct FakeClock {
  uint32_t now = 100000;
  AudioTimestampCorrectionTool::Clock Get() {
    return [this] { return now; };
  }
};

std::vector<int16_t> Ramp(size_t count, int16_t first = 1) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(first + i);
  return samples;
}

const uint8_t* Bytes(const std::vector<int16_t>& samples) {
  return reinterpret_cast<const uint8_t*>(samples.data());
}

AudioFrame TenMsFrame(float voice_probability, int32_t volume, bool muted) {
  AudioFrame frame;
  frame.set_sample_rate(16000);
  frame.set_channels(1);
  const std::vector<int16_t> samples = Ramp(160, 1);
  frame.SetData(samples.data(), 320);
  frame.set_voice_probability(voice_probability);
  frame.set_volume(volume);
  if (muted)
    frame.Mute();
  return frame;
}

TEST(FrameSlicerTest, CutsTwentyMillisecondFramesAndKeepsTheRest) {
  FakeClock clock;
  FrameSlicer slicer(20, clock.Get());
  const std::vector<int16_t> input = Ramp(800);  // 50 ms at 16 kHz mono
  slicer.PushPcm(Bytes(input), 1600, 16000, 1, 777);
  EXPECT_EQ(50, slicer.GetBufferedMs());
  std::shared_ptr<AudioFrame> first = slicer.Pop();
  std::shared_ptr<AudioFrame> second = slicer.Pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(nullptr, slicer.Pop());
  EXPECT_EQ(640u, first->size());
  EXPECT_EQ(16000, first->sample_rate());
  EXPECT_EQ(1, first->channels());
  EXPECT_EQ(777, first->timestamp_ms());
  EXPECT_EQ(777, second->timestamp_ms());
  EXPECT_EQ(std::vector<int16_t>(input.begin(), input.begin() + 320), SamplesOf(*first));
  EXPECT_EQ(std::vector<int16_t>(input.begin() + 320, input.begin() + 640), SamplesOf(*second));
  EXPECT_EQ(10, slicer.GetBufferedMs());

  // The waiting 10 ms start the next frame.
  const std::vector<int16_t> more = Ramp(160, 801);
  slicer.PushPcm(Bytes(more), 320, 16000, 1, 0);
  std::shared_ptr<AudioFrame> third = slicer.Pop();
  ASSERT_TRUE(third);
  EXPECT_EQ(Ramp(320, 641), SamplesOf(*third));
  EXPECT_EQ(static_cast<int32_t>(clock.now), third->timestamp_ms());  // the tool's first stamp
  EXPECT_EQ(0, slicer.GetBufferedMs());
}

TEST(FrameSlicerTest, WholeChunksTakeTheFastPath) {
  FakeClock clock;
  FrameSlicer slicer(20, clock.Get());
  const std::vector<int16_t> input = Ramp(640);
  slicer.PushPcm(Bytes(input), 1280, 16000, 1, 5000);
  EXPECT_EQ(5000, slicer.Pop()->timestamp_ms());
  EXPECT_EQ(5000, slicer.Pop()->timestamp_ms());

  // Without a timestamp, the frames are stamped by data length.
  clock.now = 8000;
  slicer.PushPcm(Bytes(input), 1280, 16000, 1, 0);
  EXPECT_EQ(8000, slicer.Pop()->timestamp_ms());
  clock.now = 8020;
  std::shared_ptr<AudioFrame> next = slicer.Pop();
  // Stamped when pushed, with the clock still at 8000: 20 ms ahead of it,
  // so pulled back by 10.
  EXPECT_EQ(8010, next->timestamp_ms());
}

TEST(FrameSlicerTest, PropertiesMergeByDuration) {
  FakeClock clock;
  FrameSlicer slicer(20, clock.Get());
  slicer.PushFrame(TenMsFrame(0.2f, 100, false));
  slicer.PushFrame(TenMsFrame(0.8f, 300, false));
  std::shared_ptr<AudioFrame> frame = slicer.Pop();
  ASSERT_TRUE(frame);
  EXPECT_FLOAT_EQ(0.5f, frame->voice_probability(nullptr));
  EXPECT_EQ(200, frame->volume());
  EXPECT_FALSE(frame->is_muted());

  // Muted and unmuted input, in either order, gives a silent muted frame.
  for (bool muted_first : {true, false}) {
    slicer.PushFrame(TenMsFrame(0.9f, 500, muted_first));
    slicer.PushFrame(TenMsFrame(0.9f, 500, !muted_first));
    frame = slicer.Pop();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is_muted()) << muted_first;
    EXPECT_EQ(0, frame->volume());
    EXPECT_EQ(std::vector<int16_t>(320, 0), SamplesOf(*frame)) << muted_first;
  }

  // Frames cut whole carry every property of their input.
  AudioFrame whole = TenMsFrame(0.75f, 1234, false);
  const std::vector<int16_t> samples = Ramp(320);
  whole.SetData(samples.data(), 640);
  whole.set_pts_ms(4321);
  whole.set_music_detect_result(1);
  whole.SetCustomData("tag", 3);
  whole.set_timestamp_ms(999);
  slicer.PushFrame(whole);
  frame = slicer.Pop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(999, frame->timestamp_ms());
  EXPECT_EQ(1234, frame->volume());
  EXPECT_EQ(0.75f, frame->voice_probability(nullptr));
  EXPECT_EQ(4321, frame->pts_ms());
  EXPECT_EQ(1, frame->music_detect_result());
  EXPECT_EQ(3u, frame->custom_data().size());
}

TEST(FrameSlicerTest, FormatChangeAndClearStartAFreshPartialFrame) {
  FakeClock clock;
  FrameSlicer slicer(20, clock.Get());
  const std::vector<int16_t> ten_ms = Ramp(160);
  slicer.PushPcm(Bytes(ten_ms), 320, 16000, 1, 0);
  EXPECT_EQ(10, slicer.GetBufferedMs());
  // 8 kHz: the pending 16 kHz bytes are dropped with their frame.
  const std::vector<int16_t> other = Ramp(160, 1000);
  slicer.PushPcm(Bytes(other), 320, 8000, 1, 0);
  std::shared_ptr<AudioFrame> frame = slicer.Pop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(8000, frame->sample_rate());
  EXPECT_EQ(other, SamplesOf(*frame));

  // A muted partial frame cleared away leaves nothing behind.
  slicer.PushFrame(TenMsFrame(0.9f, 500, true));
  slicer.Clear();
  EXPECT_EQ(0, slicer.GetBufferedMs());
  EXPECT_EQ(nullptr, slicer.Pop());
  slicer.PushFrame(TenMsFrame(0.4f, 50, false));
  slicer.PushFrame(TenMsFrame(0.4f, 50, false));
  frame = slicer.Pop();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->is_muted());
  EXPECT_EQ(50, frame->volume());
  EXPECT_FLOAT_EQ(0.4f, frame->voice_probability(nullptr));
  const std::vector<int16_t> samples = SamplesOf(*frame);
  EXPECT_EQ(Ramp(160, 1), std::vector<int16_t>(samples.begin(), samples.begin() + 160));

  // No whole sample frame per chunk: nothing happens.
  slicer.PushPcm(Bytes(ten_ms), 320, 0, 1, 0);
  slicer.PushPcm(Bytes(ten_ms), 320, 16000, 0, 0);
  slicer.PushPcm(Bytes(ten_ms), 320, 40, 1, 0);  // 0.8 samples per 20 ms
  EXPECT_EQ(0, slicer.GetBufferedMs());
}

// 11025 Hz stereo: 20 ms is 220.5 sample frames. Frames hold 220 whole ones,
// so the channels never swap, whatever the input buffer sizes.
TEST(FrameSlicerTest, FramesAreWholeSampleFramesAtOddRates) {
  FakeClock clock;
  FrameSlicer slicer(20, clock.Get());
  std::vector<int16_t> stream;
  for (int i = 0; i < 11025; ++i) {  // one second; left positive, right negative
    stream.push_back(static_cast<int16_t>(1 + i % 30000));
    stream.push_back(static_cast<int16_t>(-1 - i % 30000));
  }
  const size_t kBufferBytes[] = {441 * 4, 6, 882, 4, 1000, 2};
  size_t offset = 0;
  for (size_t i = 0; offset < stream.size() * 2; ++i) {
    const size_t bytes = std::min(kBufferBytes[i % 6], stream.size() * 2 - offset);
    slicer.PushPcm(Bytes(stream) + offset, bytes, 11025, 2, 0);
    offset += bytes;
  }
  std::vector<int16_t> joined;
  while (std::shared_ptr<AudioFrame> frame = slicer.Pop()) {
    ASSERT_EQ(880u, frame->size());
    const std::vector<int16_t> samples = SamplesOf(*frame);
    for (size_t s = 0; s < samples.size(); s += 2)
      ASSERT_TRUE(samples[s] > 0 && samples[s + 1] < 0) << joined.size() + s;
    joined.insert(joined.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(50u * 440, joined.size());  // 50 frames; 25 sample frames wait
  EXPECT_EQ(std::vector<int16_t>(stream.begin(), stream.begin() + joined.size()), joined);
  EXPECT_EQ(2, slicer.GetBufferedMs());  // 25 / 11025 s, truncated to ms
}

}  // namespace
}  // namespace mirava
