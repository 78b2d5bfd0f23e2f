// The key-metrics message: the counters of one SDK version in protobuf wire
// format, the payload of completion reports of type 1004.
//
//   1 message header: 1 uint32 SDK version number, 2 uint32 22
//   2 message, repeated, one per single-value key in key order:
//       1 uint32 key, 2 uint32 value
//   3 message, repeated, one per key with a pair list in key order:
//       1 uint32 key, 2 message, repeated: 1 uint32 first, 2 uint32 second
//   6 message user: 1 string user id, 2 uint64 0
//
// Pure function; any thread.
#ifndef SDK_SONARIC_DATA_REPORT_INTERNAL_KEY_METRICS_MESSAGE_H_
#define SDK_SONARIC_DATA_REPORT_INTERNAL_KEY_METRICS_MESSAGE_H_

#include <stdint.h>

#include <string>

#include "mirava_base/core/ref_ptr.h"
#include "mirava_base/statistics/status_center.h"
#include "mirava_base/storage/output_proto_wire_message.h"

namespace mirava {

RefPtr<OutputProtoWireMessage> BuildKeyMetricsMessage(uint32_t sdk_version,
                                                      const StatusReportGroup& group,
                                                      const std::string& user_id);

}  // namespace mirava

#endif  // SDK_SONARIC_DATA_REPORT_INTERNAL_KEY_METRICS_MESSAGE_H_
