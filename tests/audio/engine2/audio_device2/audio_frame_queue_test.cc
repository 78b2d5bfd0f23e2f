/*
 * Exercises AudioFrameQueue, which takes in whole frames and hands audio out in whatever byte
 * count Pop asks for. Push and PushCopy return the number of bytes accepted, 0 for a refusal, and
 * Pop returns null when the count is zero or more than is queued. Payload bytes count up from a
 * chosen start, so a slice's first byte tells where it came from. Timestamps are followed through
 * slicing, joining and the repair of small steps backwards.
 */
#include "audio/engine2/audio_device2/audio_frame_queue.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace mirava {
namespace {

// A 48 kHz stereo frame of |bytes| whose bytes count up from |first|.
std::unique_ptr<AudioFrame> Frame(size_t bytes, int32_t timestamp_ms, uint8_t first = 0) {
  auto frame = AudioFrame::AudioFramePcm(bytes, 48000, 2);
  frame->SetSize(bytes);
  uint8_t* data = frame->MutableData();
  // Values wrap at 256: with first 0, byte 300 holds 44.
  for (size_t i = 0; i < bytes; ++i)
    data[i] = static_cast<uint8_t>(first + i);
  frame->set_timestamp_ms(timestamp_ms);
  return frame;
}

std::vector<uint8_t> BytesOf(const AudioFrame& frame) {
  return std::vector<uint8_t>(frame.data(), frame.data() + frame.size());
}

TEST(AudioFrameQueueTest, RejectsUnformattedFramesAndFramesPastTheLimit) {
  AudioFrameQueue queue;
  EXPECT_EQ(0, queue.Push(nullptr));
  // The frame is valid apart from the one cleared field, so the refusal can only come from that
  // field.
  auto no_rate = Frame(100, 0);
  no_rate->set_sample_rate(0);
  EXPECT_EQ(0, queue.Push(std::move(no_rate)));
  auto no_channels = Frame(100, 0);
  no_channels->set_channels(0);
  EXPECT_EQ(0, queue.PushCopy(*no_channels));

  EXPECT_EQ(1919000, queue.Push(Frame(1919000, 0)));
  // 1919000 plus 1001 is one byte over the limit of 1920000. The refused frame must leave the
  // total alone, or the next push would not fit.
  EXPECT_EQ(0, queue.Push(Frame(1001, 0)));
  EXPECT_EQ(1000, queue.Push(Frame(1000, 0)));  // exactly at the limit
  EXPECT_EQ(AudioFrameQueue::kMaxQueuedBytes, queue.total_bytes());
  EXPECT_EQ(2u, queue.frame_count());
  queue.Clear();
  EXPECT_EQ(0, queue.total_bytes());
  EXPECT_EQ(0.0f, queue.total_duration_ms());
  EXPECT_EQ(nullptr, queue.Pop(4));
}

TEST(AudioFrameQueueTest, SlicesAndJoinsFramesWithRisingTimestamps) {
  AudioFrameQueue queue;
  // 10 ms of 48 kHz stereo is 1920 bytes.
  const std::unique_ptr<AudioFrame> source = Frame(1920, 1000);
  EXPECT_EQ(1920, queue.PushCopy(*source));
  EXPECT_EQ(10.0f, queue.total_duration_ms());
  EXPECT_EQ(nullptr, queue.Pop(0));
  // One byte more than is queued gives null, not a shorter frame, and removes nothing: the two
  // pops below still get all 1920 bytes.
  EXPECT_EQ(nullptr, queue.Pop(1921));

  std::unique_ptr<AudioFrame> first = queue.Pop(960);
  ASSERT_TRUE(first);
  EXPECT_EQ(1000, first->timestamp_ms());
  EXPECT_EQ(65535, first->volume());
  EXPECT_EQ(48000, first->sample_rate());
  EXPECT_EQ(2, first->channels());
  std::unique_ptr<AudioFrame> second = queue.Pop(960);
  ASSERT_TRUE(second);
  // The second half starts 960 bytes in, which is 240 sample frames or 5 ms after 1000.
  EXPECT_EQ(1005, second->timestamp_ms());
  EXPECT_EQ(0, queue.total_bytes());
  EXPECT_EQ(0u, queue.frame_count());
  std::vector<uint8_t> joined = BytesOf(*first);
  const std::vector<uint8_t> tail = BytesOf(*second);
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(BytesOf(*source), joined);

  // A pop across frame boundaries gathers from each and removes the read
  // ones; a frame popped whole is handed out unchanged.
  queue.Push(Frame(400, 2000, 0));
  queue.Push(Frame(400, 2010, 100));
  queue.Push(Frame(400, 2020, 200));
  // Kept only to compare addresses once the queue owns the frame.
  AudioFrame* fourth_frame = nullptr;
  {
    auto fourth = Frame(800, 2030, 50);
    fourth_frame = fourth.get();
    queue.Push(std::move(fourth));
  }
  // Takes 400 bytes from each of the first two frames and 200 from the third. The result carries
  // the timestamp of the first.
  std::unique_ptr<AudioFrame> across = queue.Pop(1000);
  ASSERT_TRUE(across);
  ASSERT_EQ(1000u, across->size());
  EXPECT_EQ(0, across->data()[0]);
  EXPECT_EQ(100, across->data()[400]);
  EXPECT_EQ(200, across->data()[800]);
  EXPECT_EQ(2000, across->timestamp_ms());
  // The third frame's last 200 bytes start 50 sample frames (1 ms) into it.
  std::unique_ptr<AudioFrame> rest = queue.Pop(200);
  ASSERT_TRUE(rest);
  // The slice starts at byte 200 of a frame that counts from 200, and 400 wraps to 144.
  EXPECT_EQ(static_cast<uint8_t>(200 + 200), rest->data()[0]);
  EXPECT_EQ(2021, rest->timestamp_ms());
  std::unique_ptr<AudioFrame> whole = queue.Pop(800);
  EXPECT_EQ(fourth_frame, whole.get());
  EXPECT_EQ(2030, whole->timestamp_ms());
}

TEST(AudioFrameQueueTest, TimestampsLaggingByLessThan100MsAreRepaired) {
  struct Case {
    int32_t lag_ms;
    int32_t expected_offset;  // from the previous timestamp
  };
  // A lag of 40 turns 4960 into 5001, and an equal timestamp also moves on by 1. A lag of 100
  // counts as a real jump and 4900 stays, as does the forward step to 5030.
  const Case kCases[] = {{40, 1}, {0, 1}, {99, 1}, {100, -100}, {-30, 30}};
  for (const Case& c : kCases) {
    AudioFrameQueue queue;
    queue.Push(Frame(960, 5000));
    queue.Push(Frame(960, 5000 - c.lag_ms));
    ASSERT_EQ(5000, queue.Pop(960)->timestamp_ms());
    EXPECT_EQ(5000 + c.expected_offset, queue.Pop(960)->timestamp_ms()) << c.lag_ms;
  }
}

TEST(AudioFrameQueueTest, RingGrowsAndShrinksKeepingOrder) {
  AudioFrameQueue queue;
  // The queue goes from 40 frames down to 10 and back up to 20. Each first byte is the frame's
  // index, so a frame lost or misplaced while the ring is resized shows as a wrong number.
  // Timestamps rise by 200 ms, so no repair is involved.
  for (int i = 0; i < 40; ++i)
    queue.Push(Frame(4, 100 + 200 * i, static_cast<uint8_t>(i)));
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(i, queue.Pop(4)->data()[0]);
  for (int i = 40; i < 50; ++i)
    queue.Push(Frame(4, 100 + 200 * i, static_cast<uint8_t>(i)));
  for (int i = 30; i < 50; ++i)
    EXPECT_EQ(i, queue.Pop(4)->data()[0]);
  EXPECT_EQ(nullptr, queue.Pop(4));
}

}  // namespace
}  // namespace mirava
