// ProtoWireMessage: a schema-less message in the protobuf wire format, a map
// from field number to the values stored under it. There are no generated
// classes and no descriptors: readers ask for fields by number, writers add
// values by number with an explicit field type. It is the file format of the
// persist storage and the body of report packets.
//
// Two kinds exist: InputProtoWireMessage parses and reads
// (input_proto_wire_message.h), OutputProtoWireMessage builds and serialises
// (output_proto_wire_message.h). This base class holds the fields and the
// readers and writers common to both.
//
// Ownership: always held by RefPtr. Nested messages are owned by their field
// through RefPtr and live as long as the parent or any other holder.
//
// Threads: no locking. One thread at a time builds or reads a message; the
// reference count is atomic, so RefPtr copies may be released on any thread.
//
// Errors: readers answer absent fields and indexes past the count with empty
// values ("", 0, null). Parse and Serialize answer false (see the kinds).
// Field numbers given to the writers must be 1 to 2^29 - 1 (a programming
// error otherwise, which stops the process).
//
// Departures from the documented behaviour:
// - Field numbers outside the wire range. Described: writers take any field
//   number. Here a field number outside 1 to 2^29 - 1 stops the process. Why:
//   field 0 writes a 0 tag that ends every reader's parse there, and 2^29 or
//   more shifts out of the 32-bit tag and reads back as another field.
#ifndef MIRAVA_BASE_STORAGE_PROTO_WIRE_MESSAGE_H_
#define MIRAVA_BASE_STORAGE_PROTO_WIRE_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings/string_view.h"
#include "mirava_base/core/ref_ptr.h"

namespace mirava {

class ProtoWireMessage : public base::RefCountedThreadSafe<ProtoWireMessage> {
 public:
  // Field-type codes (the numbering of protobuf field descriptors) and how an
  // output message encodes each value of that type.
  enum FieldType : int32_t {
    kTypeDouble = 1,    // Wire type 1, 64 bits little-endian.
    kTypeFloat = 2,     // Wire type 5, the low 32 bits little-endian.
    kTypeInt64 = 3,     // Wire type 0, varint of the 64 bits (no zigzag).
    kTypeUint64 = 4,    // Wire type 0, varint of the 64 bits.
    kTypeInt32 = 5,     // Wire type 0, varint of the low 32 bits sign-extended.
    kTypeFixed64 = 6,   // Wire type 1, 64 bits little-endian.
    kTypeFixed32 = 7,   // Wire type 5, the low 32 bits little-endian.
    kTypeBool = 8,      // Wire type 0, 1 when the scalar is non-zero, else 0.
    kTypeString = 9,    // Wire type 2, length then bytes.
    kTypeGroup = 10,    // Never written.
    kTypeMessage = 11,  // Wire type 2, length then the nested serialisation.
    kTypeBytes = 12,    // Wire type 2, length then bytes.
    kTypeUint32 = 13,   // Wire type 0, varint of the low 32 bits.
  };

  // Everything stored under one field number.
  struct FieldEntry {
    int32_t field_number = 0;
    // The type code of the last value added or parsed. Parsed values get
    // kTypeUint64 (varint), kTypeFixed64, kTypeFixed32 or kTypeMessage (any
    // length-delimited value).
    int32_t type = 0;
    // Numeric values in the order added; narrower types use the low bits.
    std::vector<uint64_t> scalars;
    // String and bytes values, and the raw bytes of every parsed
    // length-delimited value.
    std::vector<std::string> strings;
    std::vector<RefPtr<ProtoWireMessage>> messages;
  };

  ProtoWireMessage(const ProtoWireMessage&) = delete;
  ProtoWireMessage& operator=(const ProtoWireMessage&) = delete;

  // Readers. None changes the message, except the on-demand parsing of
  // nested messages by the input kind.

  // The first nested message of |field|. The input kind parses it from the
  // field's first length-delimited value on first use (see there); the other
  // kinds answer null when the field holds no nested message.
  virtual RefPtr<ProtoWireMessage> GetMessage(int32_t field);
  // A copy of the first string value; "" when there is none.
  virtual std::string GetString(int32_t field) const;
  // The number of nested messages; the input kind parses them on demand.
  virtual size_t GetMessageCount(int32_t field);

  bool Has(int32_t field) const;
  std::string GetStringAt(int32_t field, size_t index) const;
  size_t GetStringCount(int32_t field) const;
  size_t GetScalarCount(int32_t field) const;
  // The low 32 bits of scalar |index|.
  int32_t GetInt32At(int32_t field, size_t index) const;
  uint64_t GetUint64At(int32_t field, size_t index) const;
  // Nested message |index| as stored, never parsed here.
  RefPtr<ProtoWireMessage> GetMessageAt(int32_t field, size_t index) const;

  // Writers, meant for output messages. Each appends one value, marks the
  // field present and sets the field's type code.

  // Output kind: appends a new empty nested output message and returns it
  // for the caller to fill. Other kinds: null.
  virtual RefPtr<ProtoWireMessage> AddMessage(int32_t field);
  void AddScalar(int32_t field, uint64_t value, int32_t type);
  void AddUint32(int32_t field, uint32_t value);                  // kTypeUint32
  void AddUint64(int32_t field, uint64_t value);                  // kTypeUint64
  void AddString(int32_t field, base::StringView text);           // kTypeString
  void AddBytes(int32_t field, const void* data, size_t length);  // kTypeBytes

  // Input kind: parses wire bytes, appending to what the message holds.
  // Other kinds: false.
  virtual bool Parse(const void* data, size_t length);
  // Output kind: the exact number of bytes Serialize writes. Other kinds: 0.
  virtual size_t ByteSize() const;
  // Output kind: writes the encoding into |buffer| of |size| bytes. Other
  // kinds: false.
  virtual bool Serialize(void* buffer, size_t size) const;

 protected:
  friend class base::RefCountedThreadSafe<ProtoWireMessage>;

  ProtoWireMessage();
  virtual ~ProtoWireMessage();

  // Entries in ascending field number.
  const std::map<int32_t, FieldEntry>& fields() const { return fields_; }
  const FieldEntry* FindEntry(int32_t field) const;
  FieldEntry* FindEntry(int32_t field);
  // The entry of |field|, created on first use.
  FieldEntry& EntryFor(int32_t field);
  void MarkPresent(int32_t field);
  // The writers' common step: checks the field number, marks it present and
  // sets the entry's type.
  FieldEntry& EntryForWrite(int32_t field, int32_t type);

 private:
  std::map<int32_t, FieldEntry> fields_;
  // Bit n: field n (below 64) received a value. Larger fields are answered
  // from |fields_|.
  uint64_t has_bits_ = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STORAGE_PROTO_WIRE_MESSAGE_H_
