/*
 * Turns the typed fields gathered by the base class into protobuf wire bytes. ByteSize walks the
 * fields to count the bytes, and Serialize walks them again to write them through a coded stream
 * over the caller's buffer. Both switch on the same type codes, so a change to how one type is
 * encoded has to be made in both. Nested messages are measured and serialised through the same two
 * methods, level by level.
 */
#include "mirava_base/storage/output_proto_wire_message.h"

#include <limits.h>

#include <string>
#include <vector>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace mirava {

namespace {

using google::protobuf::io::ArrayOutputStream;
using google::protobuf::io::CodedOutputStream;

// The low three bits of a tag, which tell a reader how the value after it is laid out. The values
// are fixed by the protobuf wire format.
enum WireType : uint32_t {
  kWireVarint = 0,
  kWireFixed64 = 1,
  kWireLengthDelimited = 2,
  kWireFixed32 = 5,
};

// The field number sits above the three wire type bits: field 2 with a length-delimited value
// gives (2 << 3) | 2 = 18.
uint32_t MakeTag(int32_t field, WireType wire_type) {
  return (static_cast<uint32_t>(field) << 3) | wire_type;
}

// Protobuf writes a negative int32 as a 64-bit varint. A scalar holding 0xFFFFFFFF is -1 here and
// becomes 0xFFFFFFFFFFFFFFFF, which takes ten bytes, while 5 stays 5 and takes one.
uint64_t SignExtended32(uint64_t scalar) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(scalar)));
}

// Tag, length varint and payload: 300 bytes under a one-byte tag take 1 + 2 + 300 = 303.
size_t LengthDelimitedSize(size_t tag_size, size_t length) {
  return tag_size + CodedOutputStream::VarintSize64(length) + length;
}

}  // namespace

OutputProtoWireMessage::OutputProtoWireMessage() = default;
OutputProtoWireMessage::~OutputProtoWireMessage() = default;

RefPtr<OutputProtoWireMessage> MakeOutputProtoWireMessage() {
  return RefPtr<OutputProtoWireMessage>(new OutputProtoWireMessage());
}

// The field and the caller share the returned message, so what the caller adds later is still part
// of this message when it is measured and serialised.
RefPtr<ProtoWireMessage> OutputProtoWireMessage::AddMessage(int32_t field) {
  RefPtr<ProtoWireMessage> message = MakeOutputProtoWireMessage();
  EntryForWrite(field, kTypeMessage).messages.push_back(message);
  return message;
}

// Nothing is cached: each call walks the whole tree again, nested messages included, and so
// reflects the fields as they are now.
size_t OutputProtoWireMessage::ByteSize() const {
  size_t total = 0;
  for (const auto& [field, entry] : fields()) {
    // Wire types only reach 5, which never changes a tag's varint length.
    const size_t tag_size = CodedOutputStream::VarintSize32(MakeTag(field, kWireFixed64));
    switch (entry.type) {
      case kTypeDouble:
      case kTypeFixed64:
        total += entry.scalars.size() * (tag_size + 8);
        break;
      case kTypeFloat:
      case kTypeFixed32:
        total += entry.scalars.size() * (tag_size + 4);
        break;
      case kTypeInt64:
      case kTypeUint64:
        for (uint64_t scalar : entry.scalars)
          total += tag_size + CodedOutputStream::VarintSize64(scalar);
        break;
      case kTypeInt32:
        for (uint64_t scalar : entry.scalars)
          total += tag_size + CodedOutputStream::VarintSize64(SignExtended32(scalar));
        break;
      // One byte each, because Serialize writes 0 or 1 whatever the scalar holds.
      case kTypeBool:
        total += entry.scalars.size() * (tag_size + 1);
        break;
      // Cut to 32 bits before measuring, just as Serialize cuts the value before writing it.
      case kTypeUint32:
        for (uint64_t scalar : entry.scalars)
          total += tag_size + CodedOutputStream::VarintSize32(static_cast<uint32_t>(scalar));
        break;
      case kTypeString:
      case kTypeBytes:
        for (const std::string& bytes : entry.strings)
          total += LengthDelimitedSize(tag_size, bytes.size());
        break;
      case kTypeMessage:
        for (const RefPtr<ProtoWireMessage>& message : entry.messages)
          total += LengthDelimitedSize(tag_size, message->ByteSize());
        break;
      default:  // Groups and unknown codes are not written.
        break;
    }
  }
  return total;
}

// The buffer is not touched when there is nothing to write, so an empty message succeeds even with
// a size of 0.
bool OutputProtoWireMessage::Serialize(void* buffer, size_t size) const {
  if (fields().empty())
    return true;
  const size_t needed = ByteSize();
  // The stream classes take int sizes, so a larger total could not be passed on to them.
  if (needed > size || needed > INT_MAX)
    return false;
  if (needed == 0)
    return true;  // Only fields that are never written.

  // The stream covers exactly the needed bytes rather than the whole buffer: anything beyond them
  // stays as it was, and writing more than ByteSize counted shows up as a stream error.
  ArrayOutputStream array(buffer, static_cast<int>(needed));
  CodedOutputStream output(&array);
  for (const auto& [field, entry] : fields()) {
    switch (entry.type) {
      case kTypeDouble:
      case kTypeFixed64:
        for (uint64_t scalar : entry.scalars) {
          output.WriteTag(MakeTag(field, kWireFixed64));
          output.WriteLittleEndian64(scalar);
        }
        break;
      case kTypeFloat:
      case kTypeFixed32:
        for (uint64_t scalar : entry.scalars) {
          output.WriteTag(MakeTag(field, kWireFixed32));
          output.WriteLittleEndian32(static_cast<uint32_t>(scalar));
        }
        break;
      case kTypeInt64:
      case kTypeUint64:
      case kTypeInt32:
      case kTypeBool:
      case kTypeUint32:
        for (uint64_t scalar : entry.scalars) {
          output.WriteTag(MakeTag(field, kWireVarint));
          if (entry.type == kTypeInt32)
            output.WriteVarint64(SignExtended32(scalar));
          else if (entry.type == kTypeBool)
            output.WriteVarint32(scalar != 0 ? 1 : 0);
          else if (entry.type == kTypeUint32)
            output.WriteVarint32(static_cast<uint32_t>(scalar));
          else
            output.WriteVarint64(scalar);
        }
        break;
      case kTypeString:
      case kTypeBytes:
        for (const std::string& bytes : entry.strings) {
          output.WriteTag(MakeTag(field, kWireLengthDelimited));
          output.WriteVarint32(static_cast<uint32_t>(bytes.size()));
          output.WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
        }
        break;
      case kTypeMessage:
        for (const RefPtr<ProtoWireMessage>& message : entry.messages) {
          // The length has to precede the payload, so the nested message is measured first and
          // serialised into a buffer of its own, then copied. Each level of nesting copies its
          // bytes once more.
          const size_t nested_size = message->ByteSize();
          std::vector<uint8_t> nested(nested_size);
          if (!message->Serialize(nested.data(), nested.size()))
            return false;
          output.WriteTag(MakeTag(field, kWireLengthDelimited));
          output.WriteVarint32(static_cast<uint32_t>(nested_size));
          if (nested_size != 0)  // An empty vector's data() may be null.
            output.WriteRaw(nested.data(), static_cast<int>(nested_size));
        }
        break;
      default:
        break;
    }
  }
  // Trim settles what the coded stream still holds, so the error check comes after it.
  output.Trim();
  return !output.HadError();
}

}  // namespace mirava
