/*
 * Decodes protocol buffer wire bytes into per-field entries without a schema. Parse reads a tag
 * and its value in turn and appends numbers to the entry's scalars and length-delimited data to
 * its strings. Those strings stay raw until GetMessage or GetMessageCount parses them as nested
 * messages, which are then kept in the entry. Fields read before a malformed one stay stored even
 * though Parse returns false.
 */
#include "mirava_base/storage/input_proto_wire_message.h"

#include <limits.h>

#include <string>

#include "google/protobuf/io/coded_stream.h"

namespace mirava {

namespace {

using google::protobuf::io::CodedInputStream;

enum WireType : uint32_t {
  kWireVarint = 0,
  kWireFixed64 = 1,
  kWireLengthDelimited = 2,
  kWireStartGroup = 3,
  kWireEndGroup = 4,
  kWireFixed32 = 5,
};

}  // namespace

InputProtoWireMessage::InputProtoWireMessage() = default;
InputProtoWireMessage::~InputProtoWireMessage() = default;

RefPtr<InputProtoWireMessage> MakeInputProtoWireMessage() {
  return RefPtr<InputProtoWireMessage>(new InputProtoWireMessage());
}

bool InputProtoWireMessage::Parse(const void* data, size_t length) {
  if (!data || length == 0 || length > INT_MAX)
    return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  CodedInputStream input(bytes, static_cast<int>(length));
  input.SetTotalBytesLimit(INT_MAX);

  for (;;) {
    // ReadTag returns 0 at the end of the data as well as for a bad tag, so the regular end is
    // detected here first, and the position is kept for looking at the tag's first byte.
    const size_t position = static_cast<size_t>(input.CurrentPosition());
    if (position == length)
      return true;
    const uint32_t tag = input.ReadTag();
    if (tag == 0) {
      // A zero byte ends the message. Any other tag that reads as 0 was cut
      // off by the end of the bytes or is longer than 32 bits: malformed.
      return bytes[position] == 0;
    }
    // The low three bits are the wire type and the rest the field number: tag 18 is type 2, field
    // 2.
    const uint32_t wire_type = tag & 7;
    if (wire_type == kWireEndGroup)
      return true;
    const int32_t field = static_cast<int32_t>(tag >> 3);
    if (field == 0)
      return false;

    switch (wire_type) {
      case kWireVarint: {
        // Each case reads its value before it touches the entry, so a cut-off value adds nothing
        // to it. The entry's type is that of the field's latest occurrence.
        uint64_t value;
        if (!input.ReadVarint64(&value))
          return false;
        FieldEntry& entry = EntryFor(field);
        entry.scalars.push_back(value);
        entry.type = kTypeUint64;
        break;
      }
      case kWireFixed64: {
        uint64_t value;
        if (!input.ReadLittleEndian64(&value))
          return false;
        FieldEntry& entry = EntryFor(field);
        entry.scalars.push_back(value);
        entry.type = kTypeFixed64;
        break;
      }
      case kWireLengthDelimited: {
        uint32_t size;
        // ReadString takes an int, so sizes from 2^31 up are refused.
        if (!input.ReadVarint32(&size) || static_cast<int32_t>(size) < 0)
          return false;
        std::string value;
        if (!input.ReadString(&value, static_cast<int>(size)))
          return false;
        FieldEntry& entry = EntryFor(field);
        entry.strings.push_back(std::move(value));
        entry.type = kTypeMessage;
        break;
      }
      case kWireFixed32: {
        uint32_t value;
        if (!input.ReadLittleEndian32(&value))
          return false;
        FieldEntry& entry = EntryFor(field);
        entry.scalars.push_back(value);
        entry.type = kTypeFixed32;
        break;
      }
      default:  // Start group and the unused wire types 6 and 7.
        return false;
    }
    MarkPresent(field);
  }
}

RefPtr<ProtoWireMessage> InputProtoWireMessage::GetMessage(int32_t field) {
  // Returned empty when the field is absent or is not length-delimited, so callers get an object
  // rather than null.
  RefPtr<ProtoWireMessage> message = MakeInputProtoWireMessage();
  FieldEntry* entry = FindEntry(field);
  if (!entry || entry->type != kTypeMessage)
    return message;
  if (!entry->messages.empty())
    return entry->messages.front();
  if (entry->strings.empty())
    return message;
  // Only the field's first occurrence is parsed here; the result is stored, so the next call
  // returns the same object.
  const std::string& bytes = entry->strings.front();
  message->Parse(bytes.data(), bytes.size());  // A partial parse is still served.
  entry->messages.push_back(message);
  return message;
}

size_t InputProtoWireMessage::GetMessageCount(int32_t field) {
  FieldEntry* entry = FindEntry(field);
  if (!entry)
    return 0;
  if (!entry->messages.empty())
    return entry->messages.size();
  size_t parsed = 0;
  for (const std::string& bytes : entry->strings) {
    RefPtr<ProtoWireMessage> message = MakeInputProtoWireMessage();
    if (message->Parse(bytes.data(), bytes.size())) {
      entry->messages.push_back(std::move(message));
      ++parsed;
    }
  }
  return parsed;
}

}  // namespace mirava
