// OutputProtoWireMessage: the kind of ProtoWireMessage that is built with the
// writers and serialised to wire bytes.
//
// Threads, ownership and errors as for ProtoWireMessage.
//
// Departures from the documented behaviour:
// - A buffer smaller than ByteSize. Described: it receives only what fits
//   and Serialize answers true. Here Serialize answers false. Why: the
//   bytes that fit are a cut message, which a reader cannot tell from a
//   whole one; the caller must know it has no message.
// - kTypeFixed64. Described: values of this type are left out of ByteSize
//   and Serialize. Here they are written as wire type 1, 64 bits
//   little-endian, as the wire format encodes them (and as a parsed 64-bit
//   fixed value is typed). Why: a value added under that type vanished
//   from the output without a word.
// - Sizes past 2 GiB. Described: ByteSize answers int32 in unsigned arithmetic,
//   Serialize does not fail, and a nested message is written when its own
//   serialising succeeds. Here ByteSize answers size_t, Serialize refuses more
//   than INT_MAX bytes, and a nested message that fails fails the whole call.
//   Why: an int32 size wraps above 2 GiB, and the library's streams take int
//   sizes: the documented sizes were wrong there.
#ifndef MIRAVA_BASE_STORAGE_OUTPUT_PROTO_WIRE_MESSAGE_H_
#define MIRAVA_BASE_STORAGE_OUTPUT_PROTO_WIRE_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include "mirava_base/storage/proto_wire_message.h"

namespace mirava {

class OutputProtoWireMessage : public ProtoWireMessage {
 public:
  // Appends a new empty nested output message to |field| (kTypeMessage) and
  // returns it; the caller fills it afterwards.
  RefPtr<ProtoWireMessage> AddMessage(int32_t field) override;

  // The number of bytes Serialize writes.
  size_t ByteSize() const override;

  // Writes the fields in ascending number, the values of a field in the order
  // added, each with its own tag (never packed), encoded by the field's type
  // code; a field's values of other storage (scalars under a string type,
  // say) and fields of kTypeGroup or unknown codes are left out. Answers
  // false, having written nothing useful, when |size| is below ByteSize();
  // size the buffer with ByteSize. A message with no fields writes nothing.
  bool Serialize(void* buffer, size_t size) const override;

 private:
  friend RefPtr<OutputProtoWireMessage> MakeOutputProtoWireMessage();

  OutputProtoWireMessage();
  ~OutputProtoWireMessage() override;
};

// A new empty output message.
RefPtr<OutputProtoWireMessage> MakeOutputProtoWireMessage();

}  // namespace mirava

#endif  // MIRAVA_BASE_STORAGE_OUTPUT_PROTO_WIRE_MESSAGE_H_
