// The completion-report packet: a length-prefixed frame addressed to the
// service "AVQualityReportSvc.C2S" whose inner frame, carrying the body
// message, is enciphered with the report key.
//
// Packet (big-endian):
//   0  u32  total length, 18 + cipher text length
//   4  u32  2000
//   8  u8   2
//   9  u32  4 (an empty field: its length 0 plus 4)
//   13 u8   30
//   14 u32  4 (an empty string)
//   18 ...  the cipher text of the inner frame (tea_cipher.h)
//
// Inner frame (big-endian): u32 header length 72, u32 sequence (top bit
// cleared), u32 application id, 16 bytes (the application id, then 12
// zeros), u32 4, u32 26 and the 22 bytes of the service name, three u32 4,
// u16 2, u32 body length + 4, then the body.
//
// Body message (protobuf wire format): 1 uint32 application id, 2 uint64
// value, 3 uint32 time value, 4 uint32 sequence, 6 message {1 uint32 report
// type, 2 bytes payload}.
//
// Pure function; any thread.
#ifndef MIRAVA_BASE_DATA_REPORT_INTERNAL_COMPLETION_REPORT_PACKET_H_
#define MIRAVA_BASE_DATA_REPORT_INTERNAL_COMPLETION_REPORT_PACKET_H_

#include <stdint.h>

#include "base/memory/byte_buffer.h"
#include "mirava_base/data_report/internal/tea_cipher.h"

namespace mirava {

struct CompletionReportFields {
  int32_t report_type = 0;
  uint32_t app_id = 0;
  uint64_t value = 0;
  // The key-metrics report passes the low 32 bits of its report time in ms.
  uint32_t time_value = 0;
  // A random number; the frame header carries it with its top bit cleared.
  uint32_t sequence = 0;
};

// The serialised body message; empty when it cannot be serialised.
base::ByteBuffer BuildCompletionReportBody(const CompletionReportFields& fields,
                                           const base::ByteBuffer& payload);

// The whole packet for |payload|, enciphered with |key|; empty when the body
// cannot be serialised.
base::ByteBuffer BuildCompletionReportPacket(const CompletionReportFields& fields,
                                             const base::ByteBuffer& payload,
                                             const uint8_t key[kTeaKeySize]);

}  // namespace mirava

#endif  // MIRAVA_BASE_DATA_REPORT_INTERNAL_COMPLETION_REPORT_PACKET_H_
