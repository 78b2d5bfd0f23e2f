/*
 * Exercises a ring buffer of fixed-size elements through its C interface: how many elements each
 * write and read moves, how the read position travels both ways, and what a full, empty or null
 * buffer answers. A fixture routes log lines into a vector while a test runs, so two of the tests
 * can also check which overrun and underrun changes were reported. Each test follows the positions
 * by hand, so its expected values depend on the exact capacity and on the order of the calls
 * before them.
 */
#include "src/common/audio_ring_buffer.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_log.h"

namespace {

struct RingDeleter {
  void operator()(ZelRingBuffer* buffer) const { ZelRingBuffer_Free(buffer); }
};
using RingPtr = std::unique_ptr<ZelRingBuffer, RingDeleter>;

void Collect(void* context, int32_t /*event*/, const char* text) {
  // The address in the line differs per run; keep what follows it.
  std::string line(text);
  // The + 2 steps over the bracket and the one character after it, so the kept text starts at
  // "ringbuffer:".
  static_cast<std::vector<std::string>*>(context)->push_back(line.substr(line.find(']') + 2));
}

// The delegate holds the address of log_, so TearDown detaches it before the fixture and its
// vector are destroyed.
class ZelRingBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ZelSetLogDelegate(&Collect, &log_); }
  void TearDown() override { ZelSetLogDelegate(nullptr, nullptr); }

  std::vector<std::string> log_;
};

TEST_F(ZelRingBufferTest, WorksAsASlidingWindowAcrossManyLaps) {
  // One byte per frame, read once 150 are stored: each read gives the
  // value written 150 frames earlier.
  RingPtr ring(ZelRingBuffer_Create(151, 1));
  // The write comes before the read, so 151 elements are needed to keep a window of 150: at frame
  // 150 the store grows to 151 and the read brings it back.
  for (int frame = 0; frame < 1000; ++frame) {
    // The factor 7 is odd, so values repeat only after 256 frames and a byte that is one lap of
    // 151 too old would show.
    const uint8_t value = static_cast<uint8_t>(frame * 7);
    ASSERT_EQ(ZelRingBuffer_WriteAudioData(ring.get(), &value, 1), 1u);
    if (frame >= 150) {
      uint8_t oldest = 0;
      ASSERT_EQ(ZelRingBuffer_ReadAudioData(ring.get(), &oldest, 1), 1u);
      EXPECT_EQ(oldest, static_cast<uint8_t>((frame - 150) * 7)) << frame;
    }
    ASSERT_EQ(ZelRingBuffer_AvailableToRead(ring.get()), frame >= 150 ? 150u : frame + 1u);
  }
  EXPECT_EQ(ZelRingBuffer_AvailableToWrite(ring.get()), 1u);
  // The buffer was exactly full after the write of every frame from 150 on, and that alone is not
  // reported as an overrun.
  EXPECT_TRUE(log_.empty());
}

TEST_F(ZelRingBufferTest, StoresWhatFitsAndDeliversWhatIsStored) {
  RingPtr ring(ZelRingBuffer_Create(8, sizeof(int16_t)));
  const int16_t values[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  int16_t out[10] = {};
  ASSERT_EQ(ZelRingBuffer_WriteAudioData(ring.get(), values, 3), 3u);
  ASSERT_EQ(ZelRingBuffer_ReadAudioData(ring.get(), out, 1), 1u);
  // 6 free, write position 3: the 6 that fit of 10 wrap around the end.
  EXPECT_EQ(ZelRingBuffer_WriteAudioData(ring.get(), values + 3, 10), 6u);
  EXPECT_EQ(ZelRingBuffer_AvailableToWrite(ring.get()), 0u);
  ASSERT_EQ(ZelRingBuffer_ReadAudioData(ring.get(), out, 1), 1u);
  EXPECT_EQ(ZelRingBuffer_WriteAudioData(ring.get(), values, 1), 1u);
  // The storage holds 3 to 9 and then the 1 written last, so a request for 10 delivers 8 and
  // starts the underrun state. The empty read further down stays in that state and adds no log
  // line.
  EXPECT_EQ(ZelRingBuffer_ReadAudioData(ring.get(), out, 10), 8u);
  const int16_t expected[8] = {3, 4, 5, 6, 7, 8, 9, 1};
  EXPECT_EQ(std::vector<int16_t>(out, out + 8), std::vector<int16_t>(expected, expected + 8));

  // Empty: a read zero-fills what it was asked for.
  int16_t zeroed[3] = {5, 5, 5};
  EXPECT_EQ(ZelRingBuffer_ReadAudioData(ring.get(), zeroed, 3), 0u);
  EXPECT_EQ(std::vector<int16_t>(zeroed, zeroed + 3), std::vector<int16_t>(3, 0));
  ASSERT_EQ(ZelRingBuffer_WriteAudioData(ring.get(), values, 1), 1u);
  EXPECT_EQ(ZelRingBuffer_ReadAudioData(ring.get(), out, 1), 1u);

  // Each state change is logged once.
  const std::vector<std::string> kExpectedLog = {
      "ringbuffer: data overrun state 0 -> 1", "ringbuffer: data overrun state 1 -> 0",
      "ringbuffer: data underrun state 0 -> 1", "ringbuffer: data underrun state 1 -> 0"};
  EXPECT_EQ(log_, kExpectedLog);
}

TEST_F(ZelRingBufferTest, MovesTheReadPositionWithinWhatIsThere) {
  RingPtr ring(ZelRingBuffer_Create(64, 1));
  std::vector<uint8_t> data(60);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i);
  ZelRingBuffer_WriteAudioData(ring.get(), data.data(), 60);
  ZelRingBuffer_MoveReadPosition(ring.get(), 20);
  // 40 stored: a move of +100 moves 40.
  EXPECT_EQ(ZelRingBuffer_MoveReadPosition(ring.get(), 100), 40);
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(ring.get()), 0u);
  // Backwards re-delivers; at most the free space (64 here), across the
  // start of the storage after another lap.
  ZelRingBuffer_WriteAudioData(ring.get(), data.data(), 10);  // wraps: write position 6
  ZelRingBuffer_MoveReadPosition(ring.get(), 10);
  // The read position is 6 after the move by 10. Going back by the whole capacity of 64 lands on 6
  // again, now with everything counted as stored; that slot still holds data[6] from the first
  // write.
  EXPECT_EQ(ZelRingBuffer_MoveReadPosition(ring.get(), -100), -64);
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(ring.get()), 64u);
  EXPECT_EQ(ZelRingBuffer_AvailableToWrite(ring.get()), 0u);
  uint8_t first = 0;
  ZelRingBuffer_ReadAudioData(ring.get(), &first, 1);
  EXPECT_EQ(first, 6u) << "the element that followed the last write";

  ZelRingBuffer_Reset(ring.get());
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(ring.get()), 0u);
  EXPECT_EQ(ZelRingBuffer_MoveReadPosition(ring.get(), -3), -3);
  uint8_t after_reset[3] = {9, 9, 9};
  // The three zeros show that the reset clears the storage too: before it only one slot held a
  // zero, so stepping back over old data could not give three.
  EXPECT_EQ(ZelRingBuffer_ReadAudioData(ring.get(), after_reset, 3), 3u);
  EXPECT_EQ(std::vector<uint8_t>(after_reset, after_reset + 3), std::vector<uint8_t>(3, 0));
}

TEST_F(ZelRingBufferTest, RefusesInvalidArguments) {
  EXPECT_EQ(ZelRingBuffer_Create(0, 4), nullptr);
  EXPECT_EQ(ZelRingBuffer_Create(4, 0), nullptr);
  // The byte size, SIZE_MAX / 2 times 4, does not fit in size_t.
  EXPECT_EQ(ZelRingBuffer_Create(SIZE_MAX / 2, 4), nullptr);
  uint8_t byte = 1;
  EXPECT_EQ(ZelRingBuffer_WriteAudioData(nullptr, &byte, 1), 0u);
  EXPECT_EQ(ZelRingBuffer_ReadAudioData(nullptr, &byte, 1), 0u);
  EXPECT_EQ(ZelRingBuffer_MoveReadPosition(nullptr, 1), 0);
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(nullptr), 0u);
  ZelRingBuffer_Reset(nullptr);
  ZelRingBuffer_Free(nullptr);
  RingPtr ring(ZelRingBuffer_Create(4, 1));
  EXPECT_EQ(ZelRingBuffer_WriteAudioData(ring.get(), nullptr, 2), 0u);
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(ring.get()), 0u);
}

}  // namespace
