/*
 * Checks the completion report packet from the inside out: first the plain body, then the
 * enciphered frame around it, then the cipher's check of its output size. The body is decoded
 * without a schema and the frame is taken apart by a separate decipher helper, so an error shared
 * by the builder and its own cipher can't hide. Fields supplies the same input to the body and
 * frame tests.
 */
#include "mirava_base/data_report/internal/completion_report_packet.h"

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "mirava_base/data_report/internal/tea_cipher.h"
#include "tests/support/report_test_server.h"

namespace mirava {
namespace {

using test_support::DecipherCompletionPacket;
using test_support::HexEncode;

constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff";

std::string Text(const base::ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

CompletionReportFields Fields() {
  CompletionReportFields fields;
  fields.report_type = 1004;
  fields.app_id = 1400000001;
  // Needs more than 32 bits, so a builder that narrows it fails the body test; the two fields
  // below have their top bit set and must be written as unsigned.
  fields.value = 0x123456789ull;
  fields.time_value = 0xDEADBEEF;
  fields.sequence = 0x80000005;  // The frame header clears the top bit.
  return fields;
}

TEST(CompletionReportPacketTest, BodyDecodesAsTheReportMessage) {
  const std::string body =
      Text(BuildCompletionReportBody(Fields(), base::ByteBuffer(std::string("abc"))));
  EXPECT_EQ(test_support::DecodeRaw(body),
            "1: 1400000001\n"
            "2: 4886718345\n"
            "3: 3735928559\n"
            "4: 2147483653\n"
            "6 {\n"
            "  1: 1004\n"
            "  2: \"abc\"\n"
            "}\n");
}

// Payload sizes that give every fill length of the cipher (0 to 7 bytes).
TEST(CompletionReportPacketTest, FrameDeciphersWithAnIndependentImplementation) {
  uint8_t key[kTeaKeySize];
  // Two hex digits make one key byte: i = 1 reads "11" and gives 0x11. The string must hold two
  // digits for each of the kTeaKeySize bytes.
  for (size_t i = 0; i < kTeaKeySize; ++i)
    key[i] = static_cast<uint8_t>(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
  // A payload of 300 bytes is over 127, so its length prefix in the body takes two bytes instead
  // of one.
  for (size_t payload_size : {0, 1, 2, 3, 4, 5, 6, 7, 300}) {
    SCOPED_TRACE(payload_size);
    const base::ByteBuffer payload(std::string(payload_size, 'p'));
    const std::string body = Text(BuildCompletionReportBody(Fields(), payload));
    const std::string packet = Text(BuildCompletionReportPacket(Fields(), payload, key));
    // The 72-byte header and a four-byte length field precede the body inside the cipher text; 18
    // more bytes stay outside it.
    const size_t inner_size = 76 + body.size();
    EXPECT_EQ(packet.size(), 18 + TeaCipherTextSize(inner_size));
    EXPECT_EQ((packet.size() - 18) % 8, 0u);

    // A field missing from the map reads as an empty string and so fails its comparison.
    std::map<std::string, std::string> frame = DecipherCompletionPacket(packet, kKeyHex);
    EXPECT_EQ(frame["length_ok"], "1");
    EXPECT_EQ(frame["header"], "2000 2 4 30 4");
    EXPECT_EQ(frame["pad_ok"], "1");
    EXPECT_EQ(frame["zero_tail"], "1");
    EXPECT_EQ(frame["header_length"], "72");
    EXPECT_EQ(frame["sequence"], "5");
    EXPECT_EQ(frame["app_id"], "1400000001");
    // The app id as four big-endian bytes, then twelve zero bytes.
    EXPECT_EQ(frame["app_id_block"], "53724e01" + std::string(24, '0'));
    // Lengths count their own field: the service name has 22 characters and is listed as 26, an
    // empty string as 4.
    EXPECT_EQ(frame["strings"], "4 26 4 4 4 2");
    EXPECT_EQ(frame["service"], "AVQualityReportSvc.C2S");
    EXPECT_EQ(frame["body_length_field"], std::to_string(body.size() + 4));
    EXPECT_EQ(frame["body"], HexEncode(body));
  }
}

TEST(CompletionReportPacketTest, CipherNeedsRoomForTheLongestText) {
  const uint8_t key[kTeaKeySize] = {};
  const uint8_t plain[10] = {};
  uint8_t out[27];
  // Ten plain bytes need room for 27, though this text takes only 24. The room is judged by the
  // longest possible fill, so 26 is refused with 0 even if the actual text would fit.
  EXPECT_EQ(TeaEncipher(plain, sizeof(plain), key, out, 26), 0u);
  EXPECT_EQ(TeaEncipher(plain, sizeof(plain), key, out, 27), 24u);
}

}  // namespace
}  // namespace mirava
