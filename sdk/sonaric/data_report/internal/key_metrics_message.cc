/*
 * Lays out one SDK version's counters as a nested wire message: a header, then single values, then
 * pair lists, then the user. Each submessage is attached to its parent first and filled through
 * the returned handle. The result is not yet serialized; the caller sizes and encodes it.
 */
#include "sdk/sonaric/data_report/internal/key_metrics_message.h"

namespace mirava {
namespace {

// The header's report kind: key metrics.
constexpr uint32_t kKeyMetricsReportKind = 22;

}  // namespace

RefPtr<OutputProtoWireMessage> BuildKeyMetricsMessage(uint32_t sdk_version,
                                                      const StatusReportGroup& group,
                                                      const std::string& user_id) {
  RefPtr<OutputProtoWireMessage> message = MakeOutputProtoWireMessage();
  RefPtr<ProtoWireMessage> header = message->AddMessage(1);
  header->AddUint32(1, sdk_version);
  header->AddUint32(2, kKeyMetricsReportKind);
  // Values are int32 sums and counts; the wire carries their bits as uint32.
  for (const auto& [key, value] : group.values) {
    RefPtr<ProtoWireMessage> entry = message->AddMessage(2);
    entry->AddUint32(1, key);
    // The cast keeps the bits, so a sum of -1 travels as 4294967295 and a reader must convert it
    // back to int32.
    entry->AddUint32(2, static_cast<uint32_t>(value));
  }
  for (const auto& [key, pairs] : group.buckets) {
    RefPtr<ProtoWireMessage> entry = message->AddMessage(3);
    entry->AddUint32(1, key);
    // A key with an empty pair list still gets an entry, holding just the key.
    for (const auto& [first, second] : pairs) {
      RefPtr<ProtoWireMessage> pair = entry->AddMessage(2);
      pair->AddUint32(1, static_cast<uint32_t>(first));
      pair->AddUint32(2, static_cast<uint32_t>(second));
    }
  }
  RefPtr<ProtoWireMessage> user = message->AddMessage(6);
  user->AddString(1, user_id);
  user->AddUint64(2, 0);
  return message;
}

}  // namespace mirava
