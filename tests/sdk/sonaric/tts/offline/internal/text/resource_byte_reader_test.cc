/*
 * Checks a reader that takes little-endian numbers and strings from a range of a shared byte
 * buffer. Init sets the range and can be called again on the same reader; each read then moves the
 * position on, or returns false when too few bytes are left.
 */
#include "sdk/sonaric/tts/offline/internal/text/resource_byte_reader.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace sonaric {
namespace {

std::shared_ptr<const ResourceBytes> Bytes(const ResourceBytes& bytes) {
  return std::make_shared<const ResourceBytes>(bytes);
}

TEST(ResourceByteReaderTest, ReadsLittleEndianWithinItsRange) {
  ResourceByteReader reader;
  // The range is a start and a length, here bytes 1 to 8; the 0xEE on either side must never be
  // read.
  reader.Init(Bytes({0xEE, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xEE}), 1, 8);
  ASSERT_TRUE(reader.valid());
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint8_t u8 = 0;
  ASSERT_TRUE(reader.ReadU16(&u16));
  EXPECT_EQ(0x0302, u16);
  ASSERT_TRUE(reader.ReadU32(&u32));
  EXPECT_EQ(0x07060504u, u32);
  ASSERT_TRUE(reader.ReadU8(&u8));
  EXPECT_EQ(0x08, u8);
  // One byte is left: a two-byte read fails and moves nothing.
  EXPECT_FALSE(reader.ReadU16(&u16));
  // The position counts from the start of the buffer: 1 plus the 7 bytes read.
  EXPECT_EQ(8u, reader.position());
  EXPECT_FALSE(reader.AtEnd());
  ASSERT_TRUE(reader.ReadU8(&u8));
  EXPECT_EQ(0xFF, u8);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.ReadU8(&u8));

  reader.Init(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0,
              12);
  int32_t i32 = 0;
  int64_t i64 = 0;
  ASSERT_TRUE(reader.ReadI32(&i32));
  EXPECT_EQ(-1, i32);
  ASSERT_TRUE(reader.ReadI64(&i64));
  EXPECT_EQ(-2, i64);
}

TEST(ResourceByteReaderTest, OneBytePastTheBufferIsInvalid) {
  ResourceByteReader reader;
  // Start 1 plus length 4 is 5, one more than the buffer holds.
  reader.Init(Bytes({1, 2, 3, 4}), 1, 4);
  EXPECT_FALSE(reader.valid());
  uint8_t u8;
  uint64_t u64;
  std::string text;
  EXPECT_FALSE(reader.ReadU8(&u8));
  EXPECT_FALSE(reader.ReadU64(&u64));
  EXPECT_FALSE(reader.ReadString(0, &text));
  // An invalid reader is not at its end, so a loop that waits for AtEnd must check valid() first.
  EXPECT_FALSE(reader.AtEnd());
  reader.Init(nullptr, 0, 0);
  EXPECT_FALSE(reader.valid());
  reader.Init(Bytes({1, 2, 3, 4}), 4, 0);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(ResourceByteReaderTest, Strings) {
  ResourceByteReader reader;
  reader.Init(Bytes({2, 0, 0, 0, 'h', 'i', 0, 0, 0, 0, 5, 0, 0, 0, 'x'}), 0, 15);
  std::string text = "old";
  ASSERT_TRUE(reader.ReadString(0, &text));
  EXPECT_EQ("", text);
  ASSERT_TRUE(reader.ReadLengthPrefixedString(&text));
  EXPECT_EQ("hi", text);
  // A zero length fails after the length was consumed.
  EXPECT_FALSE(reader.ReadLengthPrefixedString(&text));
  // Four length bytes, two of text and four of the zero length make 10.
  EXPECT_EQ(10u, reader.position());
  // A length beyond the end fails.
  EXPECT_FALSE(reader.ReadLengthPrefixedString(&text));
}

}  // namespace
}  // namespace sonaric
