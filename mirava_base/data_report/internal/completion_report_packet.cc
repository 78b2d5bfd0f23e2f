/*
 * Builds the packet from the inside out: the body message is serialised, framed behind the inner
 * header, enciphered, and placed after an 18-byte outer header. The outer header is written last
 * because its length depends on the cipher text. An empty body ends the work early with an empty
 * packet.
 */
#include "mirava_base/data_report/internal/completion_report_packet.h"

#include <string.h>

#include <vector>

#include "mirava_base/storage/output_proto_wire_message.h"

namespace mirava {
namespace {

constexpr char kServiceName[] = "AVQualityReportSvc.C2S";
// sizeof counts the terminating zero, which is not sent; 22 characters remain.
constexpr size_t kServiceNameSize = sizeof(kServiceName) - 1;
// The fixed part of the inner header; the six strings add their lengths.
constexpr uint32_t kInnerHeaderBase = 50;
constexpr uint32_t kInnerHeaderSize = kInnerHeaderBase + kServiceNameSize;  // 72
// Header length, then "body length + 4".
constexpr size_t kInnerPrefixSize = kInnerHeaderSize + 4;  // 76
constexpr size_t kPacketHeaderSize = 18;
// Room the packet reserves for the cipher text beyond the inner frame.
constexpr size_t kCipherSlack = 50;

// Advances through a buffer without checking its end, so the caller must size the buffer for
// everything it writes.
class BigEndianWriter {
 public:
  explicit BigEndianWriter(uint8_t* out) : out_(out) {}

  void U8(uint8_t value) { out_[pos_++] = value; }
  void U16(uint16_t value) {
    U8(static_cast<uint8_t>(value >> 8));
    U8(static_cast<uint8_t>(value));
  }
  void U32(uint32_t value) {
    U16(static_cast<uint16_t>(value >> 16));
    U16(static_cast<uint16_t>(value));
  }
  void Bytes(const void* data, size_t length) {
    if (length > 0)
      memcpy(out_ + pos_, data, length);
    pos_ += length;
  }
  void Zeros(size_t count) {
    memset(out_ + pos_, 0, count);
    pos_ += count;
  }
  size_t position() const { return pos_; }

 private:
  uint8_t* const out_;
  size_t pos_ = 0;
};

}  // namespace

// The nested message is attached first and filled afterwards, so ByteSize is asked only once every
// field is in place; the buffer is allocated from that answer.
base::ByteBuffer BuildCompletionReportBody(const CompletionReportFields& fields,
                                           const base::ByteBuffer& payload) {
  RefPtr<OutputProtoWireMessage> body = MakeOutputProtoWireMessage();
  body->AddUint32(1, fields.app_id);
  body->AddUint64(2, fields.value);
  body->AddUint32(3, fields.time_value);
  body->AddUint32(4, fields.sequence);
  RefPtr<ProtoWireMessage> report = body->AddMessage(6);
  report->AddUint32(1, static_cast<uint32_t>(fields.report_type));
  report->AddBytes(2, payload.data(), payload.size());

  const size_t size = body->ByteSize();
  base::ByteBuffer bytes(size);
  if (size == 0 || !body->Serialize(bytes.MutableData(), size))
    return base::ByteBuffer();
  return bytes;
}

base::ByteBuffer BuildCompletionReportPacket(const CompletionReportFields& fields,
                                             const base::ByteBuffer& payload,
                                             const uint8_t key[kTeaKeySize]) {
  const base::ByteBuffer body = BuildCompletionReportBody(fields, payload);
  if (body.empty())
    return base::ByteBuffer();

  // The writes below fill this buffer exactly: 72 header bytes, 4 for the body length, then the
  // body. A 100-byte body gives 176 bytes. A field added to the header must also be counted in
  // kInnerHeaderBase.
  std::vector<uint8_t> inner(kInnerPrefixSize + body.size());
  BigEndianWriter frame(inner.data());
  frame.U32(kInnerHeaderSize);
  frame.U32(fields.sequence & 0x7FFFFFFFu);
  frame.U32(fields.app_id);
  frame.U32(fields.app_id);
  frame.Zeros(12);
  // Length fields count their own bytes too, so an empty string is written as 0 + 4, the service
  // name as 22 + 4 = 26, and the field with a 16-bit length as 0 + 2.
  frame.U32(0 + 4);
  frame.U32(kServiceNameSize + 4);
  frame.Bytes(kServiceName, kServiceNameSize);
  frame.U32(0 + 4);
  frame.U32(0 + 4);
  frame.U32(0 + 4);
  frame.U16(0 + 2);
  frame.U32(static_cast<uint32_t>(body.size() + 4));
  frame.Bytes(body.data(), body.size());

  // TeaEncipher asks for 17 bytes beyond its input and answers 0 with less; the slack of 50 covers
  // that.
  const size_t cipher_capacity = inner.size() + kCipherSlack;
  base::ByteBuffer packet(kPacketHeaderSize + cipher_capacity);
  uint8_t* out = packet.MutableData();
  const size_t cipher_size =
      TeaEncipher(inner.data(), inner.size(), key, out + kPacketHeaderSize, cipher_capacity);

  BigEndianWriter header(out);
  header.U32(static_cast<uint32_t>(kPacketHeaderSize + cipher_size));
  header.U32(2000);
  header.U8(2);
  header.U32(0 + 4);
  header.U8(30);
  header.U32(0 + 4);
  // Cuts off the unused reserve. For a 176-byte inner frame, 18 + 226 = 244 bytes were allocated,
  // the cipher text takes 192, and 210 remain, the same total as in the header's first field.
  packet.Resize(kPacketHeaderSize + cipher_size);
  return packet;
}

}  // namespace mirava
