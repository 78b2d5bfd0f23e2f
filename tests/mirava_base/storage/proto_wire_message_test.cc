/*
 * Checks the two kinds of ProtoWireMessage against the protobuf wire format: the input kind parses
 * bytes and answers getters, the output kind collects fields and turns them into bytes. Data takes
 * one path through each: Parse and then the getters, or the Add calls, then ByteSize to size a
 * buffer, then Serialize into it. The helpers Parsed and Serialize wrap these two sequences for
 * the tests. Tables of hand-written bytes fix the details, random messages send the output of one
 * kind through the other, and protoc and Python's protobuf runtime, which must be installed, act
 * as outside judges.
 */
#include "mirava_base/storage/proto_wire_message.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "mirava_base/storage/input_proto_wire_message.h"
#include "mirava_base/storage/output_proto_wire_message.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"

namespace mirava {
namespace {

using Message = ProtoWireMessage;

// Turns pairs of hex digits into bytes. Spaces between pairs are optional, so "08 01" and "0801"
// give the same result; a single digit left at the end is dropped.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      // With the loop's step of two this moves on by one character: from a space at index 2 back
      // to 1 and then to 3, the next digit.
      --i;
      continue;
    }
    bytes.push_back(static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

// The serialisation, checked to fill exactly ByteSize bytes.
std::string Serialize(const RefPtr<Message>& message) {
  const size_t size = message->ByteSize();
  // The two buffers start with opposite fillers. A byte that Serialize skips keeps its filler and
  // makes them differ, which a single buffer could not show.
  std::string zeros(size, '\0');
  std::string ones(size, '\xFF');
  EXPECT_TRUE(message->Serialize(zeros.data(), size));
  EXPECT_TRUE(message->Serialize(ones.data(), size));
  EXPECT_EQ(zeros, ones) << "bytes left unwritten";
  return zeros;
}

// Returns the message even when parsing failed, so that callers can look at the fields read before
// the bad spot. Without |ok| the outcome is not reported.
RefPtr<Message> Parsed(const std::string& bytes, bool* ok = nullptr) {
  RefPtr<Message> message = MakeInputProtoWireMessage();
  const bool parsed = message->Parse(bytes.data(), bytes.size());
  if (ok)
    *ok = parsed;
  return message;
}

TEST(ProtoWireMessageTest, ParseOutcomes) {
  struct Case {
    const char* hex;
    bool ok;
    size_t field1_scalars;
    uint64_t field1_first;
  };
  // A tag is the field number times 8 plus the wire type, so for field 1 a varint is 08, eight
  // fixed bytes 09, a length-delimited value 0A and four fixed bytes 0D. Varints carry seven bits
  // a byte, lowest first: 96 01 is 22 + 1 * 128 = 150. Fixed values are little-endian. The length
  // FF FF FF FF 0F is 0xFFFFFFFF, or -1 as a signed 32-bit number.
  const Case kCases[] = {
      {"08 96 01", true, 1, 150},
      {"08 01 08 02", true, 2, 1},
      {"0D 01 02 03 04", true, 1, 0x04030201},
      {"09 08 07 06 05 04 03 02 01", true, 1, 0x0102030405060708},
      {"08 FF FF FF FF FF FF FF FF FF 01", true, 1, UINT64_MAX},
      {"08 01 00 08 02", true, 1, 1},  // A zero tag byte ends the message.
      {"08 01 0C 08 02", true, 1, 1},  // So does an end-group tag.
      {"0C", true, 0, 0},
      {"08", false, 0, 0},        // Value missing.
      {"08 96", false, 0, 0},     // Varint cut short.
      {"88", false, 0, 0},        // Tag cut short.
      {"08 01 88", false, 1, 1},  // Tag cut short after a value; that value stays.
      {"08 01 F8 FF", false, 1, 1},
      {"80 80 80 80 80 80 08", false, 0, 0},  // Tag longer than 32 bits.
      {"0B 08 01 0C", false, 0, 0},           // Start group.
      {"0E 00", false, 0, 0},                 // Wire types 6 and 7.
      {"0F 00", false, 0, 0},
      {"01 00 00 00 00 00 00 00 00", false, 0, 0},  // Field 0.
      {"09 01 02 03", false, 0, 0},
      {"0D 01 02 03", false, 0, 0},
      {"0A 05 61 62", false, 0, 0},
      {"0A FF FF FF FF 0F", false, 0, 0},  // Negative length.
  };
  for (const Case& c : kCases) {
    bool ok = false;
    RefPtr<Message> message = Parsed(FromHex(c.hex), &ok);
    EXPECT_EQ(ok, c.ok) << c.hex;
    EXPECT_EQ(message->GetScalarCount(1), c.field1_scalars) << c.hex;
    // Without a stored value this reads 0, so the last column is 0 wherever the count is 0.
    EXPECT_EQ(message->GetUint64At(1, 0), c.field1_first) << c.hex;
  }
  // No input at all counts as a failure, unlike the lone end-group tag above, which gives an empty
  // message and succeeds.
  EXPECT_FALSE(MakeInputProtoWireMessage()->Parse("", 0));
  EXPECT_FALSE(MakeInputProtoWireMessage()->Parse(nullptr, 3));
}

TEST(ProtoWireMessageTest, ReadersOfParsedFields) {
  // Field 1: "abc"; field 63 and 64: varints; field 5: two strings; parsed
  // twice, which appends.
  const std::string bytes = FromHex("0A 03 61 62 63 F8 03 07 80 04 09 2A 00 2A 02 68 69");
  // The two-byte tags are F8 03 = 120 + 3 * 128 = 504 = 63 * 8 and 80 04 = 4 * 128 = 512 = 64 * 8,
  // so the varints belong to neighbouring fields on both sides of 64.
  RefPtr<Message> message = Parsed(bytes);
  ASSERT_TRUE(message->Parse(bytes.data(), bytes.size()));

  EXPECT_EQ(message->GetString(1), "abc");
  EXPECT_EQ(message->GetStringCount(1), 2u);
  // Indexes follow the order of arrival over both parses: the empty string sits at 0 and 2, "hi"
  // at 1 and 3.
  EXPECT_EQ(message->GetStringAt(5, 1), "hi");
  EXPECT_EQ(message->GetStringAt(5, 0), "");
  EXPECT_EQ(message->GetStringCount(5), 4u);
  EXPECT_EQ(message->GetInt32At(63, 1), 7);
  EXPECT_EQ(message->GetUint64At(64, 0), 9u);
  for (int32_t field : {1, 5, 63, 64})
    EXPECT_TRUE(message->Has(field)) << field;
  // Asking for the impossible numbers 0 and -1 answers false, whereas adding a field numbered 0
  // stops the program.
  for (int32_t field : {0, 2, 62, 65, -1})
    EXPECT_FALSE(message->Has(field)) << field;

  // Absent fields and indexes past the count read as empty.
  EXPECT_EQ(message->GetString(2), "");
  EXPECT_EQ(message->GetStringAt(1, 9), "");
  // Field 1 is present but holds strings, and scalars are counted apart from them.
  EXPECT_EQ(message->GetScalarCount(1), 0u);
  EXPECT_EQ(message->GetInt32At(2, 0), 0);
  EXPECT_EQ(message->GetUint64At(63, 5), 0u);
  EXPECT_EQ(message->GetMessageAt(1, 0), nullptr);
  EXPECT_EQ(message->GetMessageCount(2), 0u);
}

TEST(ProtoWireMessageTest, NestedMessagesParseOnDemand) {
  // Field 2 holds {1: 5}, an empty value and {1: 6}; field 3 a varint.
  const std::string bytes = FromHex("12 02 08 05 12 00 12 02 08 06 18 01");

  RefPtr<Message> counted = Parsed(bytes);
  // With nothing stored yet, the count parses the field's values and keeps the messages. Index 1
  // is therefore the second value that parsed, {1: 6}, and not the empty one between them.
  ASSERT_EQ(counted->GetMessageCount(2), 2u);  // The empty value does not parse.
  EXPECT_EQ(counted->GetMessageAt(2, 0)->GetUint64At(1, 0), 5u);
  EXPECT_EQ(counted->GetMessageAt(2, 1)->GetUint64At(1, 0), 6u);
  // GetMessage finds the stored first message and returns that same object, so the count does not
  // grow.
  EXPECT_EQ(counted->GetMessage(2), counted->GetMessageAt(2, 0));
  EXPECT_EQ(counted->GetMessageCount(2), 2u);

  // Here GetMessage comes first and parses just the first value. The later count finds a stored
  // message and parses no more, so the order of the calls decides between 1 and 2.
  RefPtr<Message> first = Parsed(bytes);
  RefPtr<Message> nested = first->GetMessage(2);
  EXPECT_EQ(nested->GetUint64At(1, 0), 5u);
  EXPECT_EQ(first->GetMessage(2), nested);
  EXPECT_EQ(first->GetMessageCount(2), 1u);  // Only the one GetMessage stored.

  // Never null for the input kind; nothing is stored for other fields.
  for (int32_t field : {3, 4}) {
    // Field 3 holds a varint and field 4 is absent. Both give an empty message, so a caller can
    // chain getters without a null check.
    RefPtr<Message> empty = first->GetMessage(field);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->Has(1));
    EXPECT_EQ(first->GetMessageAt(field, 0), nullptr);
  }
  // A field that is present with length 0 reads like an absent one here.
  RefPtr<Message> zero_length = Parsed(FromHex("12 00"));
  ASSERT_NE(zero_length->GetMessage(2), nullptr);
  EXPECT_FALSE(zero_length->GetMessage(2)->Has(1));
}

TEST(ProtoWireMessageTest, SerialisedBytes) {
  struct Case {
    const char* name;
    std::function<void(Message*)> build;
    const char* hex;
  };
  // For 0xFFFFFFFF, uint32 takes five bytes, while int32 extends the sign to 64 bits and takes
  // ten, as protobuf does. A bool is 1 for any non-zero scalar: 256 must not be cut to its low
  // byte, which is 0. A float uses only the low 32 bits, so the AA above 3FC00000 disappears.
  const Case kCases[] = {
      {"uint32", [](Message* m) { m->AddUint32(2, 0xFFFFFFFF); }, "10 FF FF FF FF 0F"},
      {"int32 sign-extended", [](Message* m) { m->AddScalar(2, 0xFFFFFFFF, Message::kTypeInt32); },
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"uint64", [](Message* m) { m->AddUint64(1, 300); }, "08 AC 02"},
      {"int64", [](Message* m) { m->AddScalar(1, uint64_t(-2), Message::kTypeInt64); },
       "08 FE FF FF FF FF FF FF FF FF 01"},
      {"bool", [](Message* m) { m->AddScalar(1, 256, Message::kTypeBool); }, "08 01"},
      {"double", [](Message* m) { m->AddScalar(1, 0x3FF8000000000000, Message::kTypeDouble); },
       "09 00 00 00 00 00 00 F8 3F"},
      {"fixed64", [](Message* m) { m->AddScalar(1, 0x0102030405060708, Message::kTypeFixed64); },
       "09 08 07 06 05 04 03 02 01"},
      {"float", [](Message* m) { m->AddScalar(1, 0xAA3FC00000, Message::kTypeFloat); },
       "0D 00 00 C0 3F"},
      {"fixed32", [](Message* m) { m->AddScalar(1, 0xDEADBEEF, Message::kTypeFixed32); },
       "0D EF BE AD DE"},
      {"group is not written", [](Message* m) { m->AddScalar(1, 1, Message::kTypeGroup); }, ""},
      {"empty bytes", [](Message* m) { m->AddBytes(3, "", 0); }, "1A 00"},
      {"empty nested", [](Message* m) { m->AddMessage(4); }, "22 00"},
      {"repeated, never packed",
       [](Message* m) {
         // Each value gets its own tag 08; the packed form would have been 0A 02 01 02.
         m->AddUint32(1, 1);
         m->AddUint32(1, 2);
       },
       "08 01 08 02"},
      {"fields in ascending number",
       [](Message* m) {
         // Added in descending order, yet field 1 is written first. Field 16 is the first whose
         // tag needs two bytes: 16 * 8 + 2 = 130, written as 82 01.
         m->AddString(16, "b");
         m->AddString(1, "a");
       },
       "0A 01 61 82 01 01 62"},
      {"nested",
       [](Message* m) {
         // The inner message is filled after it was attached, so its length can be settled only
         // when the outer one is sized or written. It holds 0A 01 78 and 12 02 18 04, seven bytes,
         // hence the 07.
         RefPtr<Message> inner = m->AddMessage(1);
         inner->AddMessage(2)->AddUint32(3, 4);
         inner->AddString(1, "x");
       },
       "0A 07 0A 01 78 12 02 18 04"},
      {"scalars under a string type are left out",
       [](Message* m) {
         // The later AddString makes field 1 a string field, and the 5 stored before it is not
         // written.
         m->AddUint32(1, 5);
         m->AddString(1, "x");
       },
       "0A 01 78"},
  };
  for (const Case& c : kCases) {
    RefPtr<Message> message = MakeOutputProtoWireMessage();
    c.build(message.get());
    EXPECT_EQ(base::HexEncode(Serialize(message)), base::HexEncode(FromHex(c.hex))) << c.name;
  }
}

TEST(ProtoWireMessageTest, TooSmallBufferFails) {
  RefPtr<Message> message = MakeOutputProtoWireMessage();
  // The string field takes 1 + 2 + 300 = 303 bytes and the nested message 2 + 11 = 13, together
  // 316. Half the size therefore ends inside the string, and one byte less than the size inside
  // the nested varint.
  message->AddString(1, std::string(300, 'x'));
  message->AddMessage(2)->AddUint64(1, UINT64_MAX);
  const size_t size = message->ByteSize();
  std::vector<uint8_t> buffer(size + 8, 0xEE);
  for (size_t smaller : {size_t{0}, size_t{1}, size / 2, size - 1})
    EXPECT_FALSE(message->Serialize(buffer.data(), smaller)) << smaller;
  // A buffer larger than needed is accepted, and the filler behind the message shows where writing
  // stopped.
  EXPECT_TRUE(message->Serialize(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer[size], 0xEE);  // Nothing past ByteSize.

  uint8_t untouched = 0xEE;
  // A message without fields needs no room, so a size of 0 is enough.
  EXPECT_TRUE(MakeOutputProtoWireMessage()->Serialize(&untouched, 0));
}

TEST(ProtoWireMessageTest, KindsAnswerOnlyTheirOwnOperations) {
  RefPtr<Message> input = MakeInputProtoWireMessage();
  // Adding to the input kind neither stops the program nor stores anything: the size stays 0
  // below.
  input->AddUint32(1, 1);
  EXPECT_EQ(input->AddMessage(2), nullptr);
  EXPECT_EQ(input->ByteSize(), 0u);
  uint8_t byte = 0;
  EXPECT_FALSE(input->Serialize(&byte, 1));

  RefPtr<Message> output = MakeOutputProtoWireMessage();
  EXPECT_FALSE(output->Parse("\x08\x01", 2));
  // The output kind gives null for a nested message that was not added, where the input kind would
  // give an empty one.
  EXPECT_EQ(output->GetMessage(1), nullptr);
  EXPECT_EQ(output->GetMessageCount(1), 0u);
  RefPtr<Message> nested = output->AddMessage(1);
  EXPECT_EQ(output->GetMessage(1), nested);
  EXPECT_EQ(output->GetMessageAt(1, 0), nested);
  EXPECT_EQ(output->GetMessageCount(1), 1u);
}

TEST(ProtoWireMessageDeathTest, FieldNumbersOutsideTheWireRangeStop) {
  RefPtr<Message> message = MakeOutputProtoWireMessage();
  // Numbers run from 1 to 2^29 - 1, because three of a tag's 32 bits hold the wire type.
  EXPECT_DEATH(message->AddUint32(0, 1), "");
  EXPECT_DEATH(message->AddString(1 << 29, "x"), "");
  // The calls above ran in child processes, so this message holds only the field added here. Its
  // tag is (2^29 - 1) * 8 = 0xFFFFFFF8, which takes the five bytes F8 FF FF FF 0F before the value
  // 01.
  message->AddUint32((1 << 29) - 1, 1);
  EXPECT_EQ(base::HexEncode(Serialize(message)), "F8FFFFFF0F01");
}

// Random mixes of every type, field numbers of every tag length and string
// lengths on both sides of the one-byte length limit: ByteSize is exactly what
// Serialize writes, and the bytes parse back.
TEST(ProtoWireMessageTest, ByteSizeMatchesForRandomMixes) {
  // The fixed seed gives the same mixes on every run, so a failing round can be repeated.
  std::mt19937_64 random(7);
  const int32_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13};
  for (int round = 0; round < 200; ++round) {
    RefPtr<Message> message = MakeOutputProtoWireMessage();
    for (int i = 0; i < 8; ++i) {
      // The remainder plus 1 spans 1 to 2^29 - 1, the valid numbers. The extra shift by 0 to 28
      // bits makes small numbers common as well; without it nearly all tags would take five bytes.
      const int32_t field =
          1 + static_cast<int32_t>((random() % ((1u << 29) - 1)) >> (random() % 29));
      const int32_t type = kTypes[random() % std::size(kTypes)];
      // The shift by 0 to 63 bits gives values of every bit length instead of mostly 64-bit ones.
      const uint64_t scalar = random() >> (random() % 64);
      // Two of the eight picks may land on the same field number with different types. ByteSize
      // and Serialize must agree on what is written then, too.
      for (uint64_t k = 0, count = 1 + random() % 3; k < count; ++k) {
        // Lengths run from 0 to 299; from 128 on the length itself takes two bytes.
        if (type == Message::kTypeString || type == Message::kTypeBytes)
          message->AddBytes(field, std::string(scalar % 300, 'q').data(), scalar % 300);
        else if (type == Message::kTypeMessage)
          message->AddMessage(field)->AddUint64(1, scalar);
        else
          message->AddScalar(field, scalar, type);
      }
    }
    const std::string bytes = Serialize(message);
    bool ok = false;
    // Only the outcome of the parse is checked here; the values are compared in the interop tests.
    Parsed(bytes, &ok);
    EXPECT_TRUE(ok) << base::HexEncode(bytes);
  }
}

// Independent references: protoc's raw decoder, and Python's protobuf
// runtime with a schema of every scalar kind, strings, bytes and nested
// messages, compiled at test time.
class ProtoWireInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string folder = test_support::TempPattern("proto_wire_test.");
    // mkdtemp replaces the end of the pattern in place, so the text holds the folder's real name
    // only after this call.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    // Set only once the folder exists; when it could not be made, the pointer stays null and
    // TearDownTestSuite removes nothing.
    folder_ = new std::string(folder);
    FILE* proto = fopen((*folder_ + "/wire_test.proto").c_str(), "w");
    ASSERT_NE(proto, nullptr);
    fputs(R"(syntax = "proto2";
package wire_test;
message Inner {
  optional string name = 1;
  optional uint64 count = 2;
}
message Sample {
  optional uint64 u64 = 1;
  optional int32 i32 = 2;
  optional int64 i64 = 3;
  optional uint32 u32 = 4;
  optional bool flag = 5;
  optional double real = 6;
  optional fixed64 f64 = 7;
  optional float single = 8;
  optional fixed32 f32 = 9;
  optional string text = 10;
  optional bytes blob = 11;
  optional Inner inner = 12;
  repeated Inner children = 13;
  repeated uint32 numbers = 14;
  optional uint64 far = 100000;
}
)",
          proto);
    // Closing flushes the schema to disk, which must happen before protoc reads it.
    fclose(proto);
    int exit_code = -1;
    // protoc writes the module wire_test_pb2.py into the folder, where the scripts run by Python()
    // import it.
    test_support::RunCommand("protoc --python_out=" + *folder_ + " --proto_path=" + *folder_ + " " +
                                 *folder_ + "/wire_test.proto",
                             "", &exit_code);
    ASSERT_EQ(exit_code, 0) << "protoc could not compile the test schema";
  }

  static void TearDownTestSuite() {
    if (folder_)
      test_support::RunCommand("rm -rf '" + *folder_ + "'");
    delete folder_;
    folder_ = nullptr;
  }

  // Runs |body| behind a prologue that makes the generated module importable. |input| arrives on
  // the script's standard input, and the result is what it prints.
  static std::string Python(const std::string& body, const std::string& input) {
    return test_support::RunPython(
        "import sys\nsys.path.insert(0, '" + *folder_ + "')\nimport wire_test_pb2\n" + body, input);
  }

  // The Sample message with every field set, built by hand.
  static RefPtr<Message> BuildSample() {
    RefPtr<Message> message = MakeOutputProtoWireMessage();
    const double real = 2.5;
    const float single = 1.5f;
    uint64_t real_bits = 0;
    uint32_t single_bits = 0;
    // AddScalar takes the bit pattern of a double or float. Passing 2.5 itself would convert it to
    // the integer 2 instead of 0x4004000000000000.
    memcpy(&real_bits, &real, sizeof(real));
    memcpy(&single_bits, &single, sizeof(single));
    message->AddUint64(1, UINT64_MAX);
    // The cast leaves 0xFFFFFFFB in the low 32 bits, and the int32 type extends the sign again
    // when it is written.
    message->AddScalar(2, static_cast<uint32_t>(-5), Message::kTypeInt32);
    message->AddScalar(3, static_cast<uint64_t>(-7), Message::kTypeInt64);
    message->AddUint32(4, 4000000000u);
    message->AddScalar(5, 1, Message::kTypeBool);
    message->AddScalar(6, real_bits, Message::kTypeDouble);
    message->AddScalar(7, 0x0102030405060708, Message::kTypeFixed64);
    message->AddScalar(8, single_bits, Message::kTypeFloat);
    message->AddScalar(9, 0xDEADBEEF, Message::kTypeFixed32);
    message->AddString(10, "h\xC3\xA9llo");
    // The length is passed because the data starts with a zero byte.
    message->AddBytes(11, "\0\xFF", 2);
    RefPtr<Message> inner = message->AddMessage(12);
    inner->AddString(1, "in");
    inner->AddUint64(2, 3);
    message->AddMessage(13)->AddString(1, "a");
    // At 200 characters both the string and the message around it need a two-byte length.
    message->AddMessage(13)->AddString(1, std::string(200, '.'));
    // A child without fields is still written, as a tag and a length of 0.
    message->AddMessage(13);
    // These take one, two and three varint bytes.
    for (uint32_t number : {1u, 300u, 70000u})
      message->AddUint32(14, number);
    message->AddUint64(100000, 42);
    return message;
  }

  static std::string* folder_;
};

std::string* ProtoWireInteropTest::folder_ = nullptr;

TEST_F(ProtoWireInteropTest, RawDecoderReadsWhatWeWrite) {
  int exit_code = -1;
  const std::string decoded =
      test_support::RunCommand("protoc --decode_raw", Serialize(BuildSample()), &exit_code);
  ASSERT_EQ(exit_code, 0);
  // Without a schema varints print as unsigned, so -5 shows as 2^64 - 5 = 18446744073709551611,
  // and fixed values print as hex. The empty child shows as "", since zero bytes do not tell a
  // message from a string.
  EXPECT_EQ(decoded,
            "1: 18446744073709551615\n"
            "2: 18446744073709551611\n"
            "3: 18446744073709551609\n"
            "4: 4000000000\n"
            "5: 1\n"
            "6: 0x4004000000000000\n"
            "7: 0x0102030405060708\n"
            "8: 0x3fc00000\n"
            "9: 0xdeadbeef\n"
            "10: \"h\\303\\251llo\"\n"
            "11: \"\\000\\377\"\n"
            "12 {\n  1: \"in\"\n  2: 3\n}\n"
            "13 {\n  1: \"a\"\n}\n"
            "13 {\n  1: \"" +
                std::string(200, '.') +
                "\"\n}\n"
                "13: \"\"\n"
                "14: 1\n14: 300\n14: 70000\n"
                "100000: 42\n");
}

TEST_F(ProtoWireInteropTest, ProtobufRuntimeReadsWhatWeWrite) {
  const std::string ours = Serialize(BuildSample());
  // The script first prints the runtime's own encoding of what it read, which must equal our
  // bytes, and then the decoded values. The message travels as hex because it contains zero and
  // 0xFF bytes.
  const std::string read = Python(R"(
m = wire_test_pb2.Sample.FromString(bytes.fromhex(sys.stdin.read()))
print(m.SerializeToString().hex().upper())
print(m.u64, m.i32, m.i64, m.u32, m.flag, m.real, hex(m.f64), m.single, hex(m.f32), ascii(m.text),
      m.blob.hex(), m.inner.name, m.inner.count, [len(c.name) for c in m.children],
      list(m.numbers), m.far)
)",
                                  base::HexEncode(ours));
  // The list [1, 200, 0] holds the name lengths of the three children, so the empty one did
  // arrive.
  EXPECT_EQ(read, base::HexEncode(ours) + "\n" +
                      "18446744073709551615 -5 -7 4000000000 True 2.5 0x102030405060708 1.5 "
                      "0xdeadbeef 'h\\xe9llo' 00ff in 3 [1, 200, 0] [1, 300, 70000] 42\n");
}

TEST_F(ProtoWireInteropTest, WeReadWhatTheProtobufRuntimeWrites) {
  // The empty end keeps print from adding a newline, as the text is compared exactly. In proto2
  // repeated numbers are unpacked by default, which matches how our side writes them.
  const std::string hex = Python(R"(
m = wire_test_pb2.Sample(u64=2**64 - 1, i32=-5, i64=-7, u32=4000000000, flag=True, real=2.5,
                         f64=0x0102030405060708, single=1.5, f32=0xdeadbeef, text='h\u00e9llo',
                         blob=b'\x00\xff', numbers=[1, 300, 70000], far=42)
m.inner.name = 'in'
m.inner.count = 3
m.children.add(name='a')
m.children.add(name='.' * 200)
m.children.add()
print(m.SerializeToString().hex().upper(), end='')
)",
                                 "");
  // The runtime writes exactly our encoding of the same content.
  EXPECT_EQ(hex, base::HexEncode(Serialize(BuildSample())));

  bool ok = false;
  RefPtr<Message> message = Parsed(FromHex(hex), &ok);
  ASSERT_TRUE(ok);
  double real = 0;
  float single = 0;
  // Fields 6 and 8 come back as bit patterns, the float's in the low 32 bits, so they are copied
  // into place and not converted.
  const uint64_t real_bits = message->GetUint64At(6, 0);
  const uint32_t single_bits = static_cast<uint32_t>(message->GetUint64At(8, 0));
  memcpy(&real, &real_bits, sizeof(real));
  memcpy(&single, &single_bits, sizeof(single));
  EXPECT_EQ(message->GetUint64At(1, 0), UINT64_MAX);
  // The ten-byte varint is cut to its low 32 bits, which gives -5 again.
  EXPECT_EQ(message->GetInt32At(2, 0), -5);
  EXPECT_EQ(static_cast<int64_t>(message->GetUint64At(3, 0)), -7);
  // 4000000000 does not fit an int32_t and comes back negative; the cast restores it from the same
  // bits.
  EXPECT_EQ(static_cast<uint32_t>(message->GetInt32At(4, 0)), 4000000000u);
  EXPECT_EQ(message->GetUint64At(5, 0), 1u);
  EXPECT_EQ(real, 2.5);
  EXPECT_EQ(message->GetUint64At(7, 0), 0x0102030405060708u);
  EXPECT_EQ(single, 1.5f);
  EXPECT_EQ(message->GetUint64At(9, 0), 0xDEADBEEFu);
  EXPECT_EQ(message->GetString(10), "h\xC3\xA9llo");
  EXPECT_EQ(message->GetString(11), std::string("\0\xFF", 2));
  EXPECT_EQ(message->GetMessage(12)->GetString(1), "in");
  EXPECT_EQ(message->GetMessage(12)->GetUint64At(2, 0), 3u);
  // The empty third child has no bytes to parse and is not counted.
  ASSERT_EQ(message->GetMessageCount(13), 2u);
  EXPECT_EQ(message->GetMessageAt(13, 0)->GetString(1), "a");
  EXPECT_EQ(message->GetMessageAt(13, 1)->GetString(1), std::string(200, '.'));
  EXPECT_EQ(message->GetScalarCount(14), 3u);
  EXPECT_EQ(message->GetUint64At(14, 2), 70000u);
  EXPECT_EQ(message->GetUint64At(100000, 0), 42u);
  EXPECT_TRUE(message->Has(100000));
}

}  // namespace
}  // namespace mirava
