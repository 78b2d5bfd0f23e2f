// Wire messages, both ways.
//
// Parsing: any bytes parse or fail without harm, and the fields read out
// (nested messages parsed on demand, a few levels deep) stay consistent.
// Writing: a message built from the input (each field number with one type)
// serialises to exactly ByteSize bytes, and those parse back to the same
// values, with the narrowing each type's encoding implies.
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "mirava_base/storage/input_proto_wire_message.h"
#include "mirava_base/storage/output_proto_wire_message.h"

namespace {

using mirava::ProtoWireMessage;
using mirava::RefPtr;

// Highest field number probed in a parsed message. The probing repeats for each nested message, so
// raising this multiplies the work at every level.
constexpr int32_t kMaxField = 24;

// Reads fields 1 to kMaxField and descends into nested messages. Each level passes depth - 1 and a
// message at depth 0 opens no children, which bounds the recursion whatever the input nests.
void ReadEverything(const RefPtr<ProtoWireMessage>& message, int depth) {
  for (int32_t field = 1; field <= kMaxField; ++field) {
    const size_t scalars = message->GetScalarCount(field);
    const size_t strings = message->GetStringCount(field);
    // A field with any value must be reported as present. The reverse is not demanded: Has may be
    // true while both counts are 0.
    FUZZ_CHECK(message->Has(field) || (scalars == 0 && strings == 0));
    for (size_t i = 0; i < scalars; ++i)
      message->GetUint64At(field, i);
    // The index equals the count, one past the last string, so this checks that an out-of-range
    // read gives an empty string.
    FUZZ_CHECK(message->GetStringAt(field, strings) == "");
    if (depth == 0 || strings == 0)
      continue;
    const size_t nested = message->GetMessageCount(field);
    // Nested messages are read from the same length-delimited values that are counted as strings,
    // so there cannot be more of them.
    FUZZ_CHECK(nested <= strings);
    for (size_t i = 0; i < nested; ++i) {
      const RefPtr<ProtoWireMessage> child = message->GetMessageAt(field, i);
      FUZZ_CHECK(child);
      ReadEverything(child, depth - 1);
    }
  }
}

// What parsing gives back for each value of a field of |type|.
struct Expected {
  int32_t type = 0;
  std::vector<uint64_t> scalars;
  std::vector<std::string> strings;
};

// Models the narrowing on the wire. An int32 of 0xFFFFFFFF becomes -1 and is sign-extended to
// 0xFFFFFFFFFFFFFFFF, a fixed32 of 0x100000005 keeps its low half, 5, and a bool of 7 becomes 1.
// The other types keep all 64 bits.
uint64_t AsParsed(int32_t type, uint64_t value) {
  switch (type) {
    case ProtoWireMessage::kTypeInt32:
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
    case ProtoWireMessage::kTypeUint32:
    case ProtoWireMessage::kTypeFixed32:
    case ProtoWireMessage::kTypeFloat:
      return value & 0xFFFFFFFFu;
    case ProtoWireMessage::kTypeBool:
      return value != 0;
    default:
      return value;
  }
}

// Serialises into a buffer of exactly ByteSize bytes, which must succeed, then offers one byte
// less, which must be refused.
std::string Serialized(const RefPtr<ProtoWireMessage>& message) {
  std::string bytes(message->ByteSize(), '\0');
  FUZZ_CHECK(message->Serialize(bytes.data(), bytes.size()));
  if (!bytes.empty())
    FUZZ_CHECK(!message->Serialize(bytes.data(), bytes.size() - 1));
  return bytes;
}

void CheckWriteAndParse(mirava_fuzz::InputReader& input) {
  static const int32_t kTypes[] = {
      ProtoWireMessage::kTypeDouble,  ProtoWireMessage::kTypeFloat, ProtoWireMessage::kTypeInt64,
      ProtoWireMessage::kTypeUint64,  ProtoWireMessage::kTypeInt32, ProtoWireMessage::kTypeFixed64,
      ProtoWireMessage::kTypeFixed32, ProtoWireMessage::kTypeBool,  ProtoWireMessage::kTypeString,
      ProtoWireMessage::kTypeMessage, ProtoWireMessage::kTypeBytes, ProtoWireMessage::kTypeUint32,
  };
  constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);
  const RefPtr<ProtoWireMessage> message = mirava::MakeOutputProtoWireMessage();
  std::map<int32_t, Expected> expected;
  // The first nested message of each field: its one number and one text.
  struct Child {
    int32_t field;
    uint64_t value;
    std::string text;
  };
  std::map<int32_t, Child> first_children;
  for (int values = 0; values < 64 && input.remaining() > 0; ++values) {
    // Field numbers up to 2^29 - 1 from a byte: small ones and large ones.
    const uint8_t pick = input.Byte();
    // A byte of 0x05 gives field 6 and 0x7F gives 128; 0x80 gives 536870911, the highest number,
    // and 0xFF gives 536870784.
    const int32_t field =
        (pick & 0x80) ? (int32_t{1} << 29) - 1 - (pick & 0x7F) : 1 + (pick & 0x7F);
    // The type depends on the field number alone, so a field picked again gets the same type and
    // its values collect in one slot. With twelve types, field 12 takes entry 0 and field 1 takes
    // entry 1.
    const int32_t type = kTypes[static_cast<uint32_t>(field) % kTypeCount];
    Expected& slot = expected[field];
    slot.type = type;
    if (type == ProtoWireMessage::kTypeString || type == ProtoWireMessage::kTypeBytes) {
      const std::string text = input.String(40);
      if (type == ProtoWireMessage::kTypeString)
        message->AddString(field, text);
      else
        message->AddBytes(field, text.data(), text.size());
      slot.strings.push_back(text);
    } else if (type == ProtoWireMessage::kTypeMessage) {
      const RefPtr<ProtoWireMessage> child = message->AddMessage(field);
      FUZZ_CHECK(child);
      // The number goes into a field from 1 to 8, so it never meets the text in field 9. Braces
      // evaluate their items from left to right, which fixes the order in which the input is
      // consumed.
      const Child values = {1 + input.Byte() % 8, input.Integer<uint64_t>(), input.String(8)};
      child->AddUint64(values.field, values.value);
      child->AddString(9, values.text);
      // emplace leaves an existing entry alone, so a repeated field keeps its first child, the one
      // GetMessage is expected to return below.
      first_children.emplace(field, values);
      // Taken after the child is filled: the parent must give back these same bytes as the field's
      // string.
      slot.strings.push_back(Serialized(child));
    } else {
      const uint64_t value = input.Integer<uint64_t>();
      message->AddScalar(field, value, type);
      slot.scalars.push_back(AsParsed(type, value));
    }
  }

  const std::string bytes = Serialized(message);
  const RefPtr<ProtoWireMessage> parsed = mirava::MakeInputProtoWireMessage();
  // Any added value, even an empty string, must take up bytes, so empty output is accepted only if
  // nothing was added.
  if (bytes.empty()) {
    FUZZ_CHECK(expected.empty());
    return;
  }
  FUZZ_CHECK(parsed->Parse(bytes.data(), bytes.size()));
  for (const auto& [field, slot] : expected) {
    FUZZ_CHECK(parsed->Has(field));
    FUZZ_CHECK(parsed->GetScalarCount(field) == slot.scalars.size());
    for (size_t i = 0; i < slot.scalars.size(); ++i)
      FUZZ_CHECK(parsed->GetUint64At(field, i) == slot.scalars[i]);
    FUZZ_CHECK(parsed->GetStringCount(field) == slot.strings.size());
    for (size_t i = 0; i < slot.strings.size(); ++i)
      FUZZ_CHECK(parsed->GetStringAt(field, i) == slot.strings[i]);
  }
  for (const auto& [field, child] : first_children) {
    const RefPtr<ProtoWireMessage> first = parsed->GetMessage(field);
    FUZZ_CHECK(first->GetUint64At(child.field, 0) == child.value);
    FUZZ_CHECK(first->GetString(9) == child.text);
  }
}

}  // namespace

MIRAVA_FUZZ_TARGET(wire_message) {
  const RefPtr<ProtoWireMessage> message = mirava::MakeInputProtoWireMessage();
  // The result is not looked at, because the fields must read consistently after a failed parse as
  // well.
  message->Parse(data, size);
  ReadEverything(message, 3);

  // The second half starts again from the first byte and reads the same input as instructions for
  // building a message.
  mirava_fuzz::InputReader input(data, size);
  CheckWriteAndParse(input);
  return 0;
}
