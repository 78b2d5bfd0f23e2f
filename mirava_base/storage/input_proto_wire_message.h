// InputProtoWireMessage: the kind of ProtoWireMessage that parses wire bytes
// and reads them by field number. Nested messages stay raw bytes until a
// reader asks for them.
//
// Threads, ownership and errors as for ProtoWireMessage.
//
// Departure from the documented behaviour: bytes that end in the middle of
// a tag were described as reading that tag as 0, which ends the parse with
// success. Here a tag cut short (or longer than 32 bits) fails the parse;
// only a zero byte ends it. Why: a file or packet cut inside a tag would
// otherwise pass for a complete message, and the persist storage would load
// a truncated file as if it were whole.
#ifndef MIRAVA_BASE_STORAGE_INPUT_PROTO_WIRE_MESSAGE_H_
#define MIRAVA_BASE_STORAGE_INPUT_PROTO_WIRE_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include "mirava_base/storage/proto_wire_message.h"

namespace mirava {

class InputProtoWireMessage : public ProtoWireMessage {
 public:
  // Parses |length| bytes at |data|, appending to what the message already
  // holds. Varints are stored as kTypeUint64 scalars, 64-bit and 32-bit
  // fixed values as kTypeFixed64 and kTypeFixed32 scalars, and every
  // length-delimited value as raw bytes under kTypeMessage (a reader decides
  // whether it is a string or a nested message).
  //
  // Stops with true at the end of the bytes, at a zero tag byte or at an
  // end-group tag (the rest is left unread). Answers false for no bytes, a
  // tag or value cut short by the end of the bytes, a start-group or unknown
  // wire type, a field number of 0 or a negative length. Values parsed before
  // a failure stay; callers discard the message then.
  bool Parse(const void* data, size_t length) override;

  // A nested message of |field| (which must hold length-delimited values):
  // the first one stored, or else the first value parsed now, stored and
  // returned whether or not it parsed fully. Never null: an absent field or
  // another type gives a new empty message that is not stored.
  RefPtr<ProtoWireMessage> GetMessage(int32_t field) override;

  // With nested messages already stored, their number. Otherwise parses every
  // value of |field| and stores the ones that parse (a zero-length value does
  // not), answering how many. Because GetMessage stores the first message
  // alone, a count after GetMessage on the same field is 1: to read every
  // nested message, ask the count first, then use GetMessageAt.
  size_t GetMessageCount(int32_t field) override;

 private:
  friend RefPtr<InputProtoWireMessage> MakeInputProtoWireMessage();

  InputProtoWireMessage();
  ~InputProtoWireMessage() override;
};

// A new empty input message.
RefPtr<InputProtoWireMessage> MakeInputProtoWireMessage();

}  // namespace mirava

#endif  // MIRAVA_BASE_STORAGE_INPUT_PROTO_WIRE_MESSAGE_H_
