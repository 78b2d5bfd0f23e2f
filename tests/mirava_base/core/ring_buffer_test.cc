#include "mirava_base/core/ring_buffer.h"

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace mirava {
namespace {

std::string ReadString(RingBuffer* ring, int32_t count) {
  std::string bytes(static_cast<size_t>(count), '\0');
  const int32_t read = ring->Read(&bytes[0], count);
  bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
  return bytes;
}

TEST(RingBufferTest, WrapsAroundTheEnd) {
  RingBuffer ring(8, 1);
  EXPECT_EQ(ring.Write("abcdef", 6), 6);
  EXPECT_EQ(ReadString(&ring, 4), "abcd");
  // Two bytes at the end of the storage, four at its start.
  EXPECT_EQ(ring.Write("ghijkl", 6), 6);
  EXPECT_EQ(ring.ReadableSize(), 8);
  EXPECT_EQ(ReadString(&ring, 10), "efghijkl");
  EXPECT_EQ(ring.ReadableSize(), 0);
}

TEST(RingBufferTest, MovesNothingWhenItCannot) {
  RingBuffer ring(4, 1);
  char byte = 0;
  EXPECT_EQ(ring.Read(&byte, 1), 0);  // empty
  EXPECT_EQ(ring.Write("abcdef", 6), 4);
  EXPECT_EQ(ring.Write("x", 1), 0);  // full
  EXPECT_EQ(ring.Write(nullptr, 1), 0);
  EXPECT_EQ(ring.Write("x", 0), 0);
  EXPECT_EQ(ring.Write("x", -1), 0);
  EXPECT_EQ(ring.Read(nullptr, 1), 0);
  EXPECT_EQ(ring.Read(&byte, -3), 0);
  EXPECT_EQ(ReadString(&ring, 4), "abcd");

  ring.Write("ab", 2);
  ring.Clear();
  EXPECT_EQ(ring.ReadableSize(), 0);
  EXPECT_EQ(ring.Write("wxyz", 4), 4);
  EXPECT_EQ(ReadString(&ring, 4), "wxyz");

  RingBuffer no_storage(0, 1);
  EXPECT_EQ(no_storage.Capacity(), 0);
  EXPECT_EQ(no_storage.Write("a", 1), 0);
  EXPECT_EQ(no_storage.Read(&byte, 1), 0);
}

TEST(RingBufferTest, CreateCapsTheCapacity) {
  EXPECT_EQ(RingBuffer::Create(20 * 1024 * 1024)->Capacity(), 10485760);
  EXPECT_EQ(RingBuffer::Create(3000)->Capacity(), 3000);
}

TEST(RingBufferTest, CountsElementsOfLargerSize) {
  RingBuffer ring(3, 2);
  const int16_t samples[] = {1, 2, 3, 4};
  EXPECT_EQ(ring.Write(samples, 4), 3);
  int16_t out[4] = {};
  EXPECT_EQ(ring.Read(out, 2), 2);
  EXPECT_EQ(ring.Write(samples + 3, 1), 1);
  EXPECT_EQ(ring.Read(out, 4), 2);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
}

// Byte counts are 32-bit: a copy whose byte count does not fit fails with
// -882 before anything is copied or counted. Two elements of 1 GiB make the
// smallest such ring; its 2 GiB of storage are reserved, never touched.
TEST(RingBufferTest, AByteCountBeyond32BitsFailsBeforeCopying) {
  RingBuffer ring(2, 1 << 30);
  if (ring.Capacity() == 0)
    GTEST_SKIP() << "2 GiB of storage could not be reserved";
  const char small[2] = {'a', 'b'};
  EXPECT_EQ(ring.Write(small, 2), -882);
  EXPECT_EQ(ring.ReadableSize(), 0);
  char out[2] = {};
  EXPECT_EQ(ring.Read(out, 2), 0);  // nothing was counted
}

// One writer and one reader thread move a long sequence through a small ring
// in uneven pieces: every byte arrives once, in order.
TEST(RingBufferTest, PassesBytesBetweenTwoThreads) {
  constexpr size_t kTotal = 4 << 20;
  const auto byte_at = [](size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); };
  std::unique_ptr<RingBuffer> ring = RingBuffer::Create(4093);

  std::thread writer([&] {
    std::vector<uint8_t> chunk(1536);
    size_t sent = 0;
    size_t piece = 1;
    while (sent < kTotal) {
      const size_t count = std::min(kTotal - sent, piece);
      for (size_t i = 0; i < count; ++i)
        chunk[i] = byte_at(sent + i);
      const int32_t written = ring->Write(chunk.data(), static_cast<int32_t>(count));
      ASSERT_GE(written, 0);
      if (written == 0)
        std::this_thread::yield();
      sent += static_cast<size_t>(written);
      piece = piece % 1499 + 37;
    }
  });

  std::vector<uint8_t> chunk(2050);
  size_t received = 0;
  size_t mismatches = 0;
  size_t piece = 3;
  while (received < kTotal) {
    const int32_t read = ring->Read(chunk.data(), static_cast<int32_t>(piece));
    ASSERT_GE(read, 0);
    if (read == 0)
      std::this_thread::yield();
    for (int32_t i = 0; i < read; ++i)
      mismatches += chunk[static_cast<size_t>(i)] != byte_at(received + static_cast<size_t>(i));
    received += static_cast<size_t>(read);
    piece = piece % 1997 + 53;
  }
  writer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(ring->ReadableSize(), 0);
}

}  // namespace
}  // namespace mirava
