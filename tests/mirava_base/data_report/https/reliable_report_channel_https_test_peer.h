// Test access to a ReliableReportChannelHttps: shorter delays, a look at
// its state on its own thread, a gate that holds its thread, and the test
// CA for its HTTP clients. Test-only.
#ifndef TESTS_MIRAVA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_TEST_PEER_H_
#define TESTS_MIRAVA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_TEST_PEER_H_

#include <stdint.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/data_report/https/reliable_report_channel_https.h"

namespace mirava {

class ReliableReportChannelHttpsTestPeer {
 public:
  struct Snapshot {
    // Packet bodies, the queue from its front; in flight by request id.
    std::vector<std::string> queue;
    std::map<int64_t, std::string> in_flight;
    uint32_t server_send_interval_ms = 0;
    uint32_t current_interval_ms = 0;
    uint32_t consecutive_failures = 0;
    uint32_t max_resend_count = 0;
    uint32_t dropped = 0;
    uint32_t needed = 0;
    uint32_t actual = 0;
    uint32_t successful = 0;
    uint32_t failed = 0;
    bool send_timer_running = false;
    bool has_http_client = false;
    bool cache_loaded = false;
  };

  // Every channel's HTTP clients trust |ca_path|. Call before channels send.
  static void TrustCa(const std::string& ca_path) {
    ReliableReportChannelHttps::ca_bundle_path_for_testing() = ca_path;
  }

  // Send, backoff and idle delays take |us| microseconds per millisecond.
  // Before Start.
  static void SetDelayUnit(ReliableReportChannelHttps* channel, int64_t us) {
    channel->delay_unit_us_ = us;
  }

  // |observer| gets a snapshot on the channel's thread after every response.
  // Before Start.
  static void ObserveResponses(ReliableReportChannelHttps* channel,
                               std::function<void(const Snapshot&)> observer) {
    channel->response_observer_ = base::BindRepeating(
        [](ReliableReportChannelHttps* channel,
           const std::function<void(const Snapshot&)>& observer) { observer(Read(*channel)); },
        channel, std::move(observer));
  }

  // A snapshot taken on the channel's thread after the tasks posted so far.
  static Snapshot Take(const std::shared_ptr<ReliableReportChannelHttps>& channel) {
    return TakeLater(channel).get();
  }

  // The same, without waiting: posted while the thread is held (Hold), it
  // shows the state right after the tasks posted before it.
  static std::future<Snapshot> TakeLater(
      const std::shared_ptr<ReliableReportChannelHttps>& channel) {
    std::promise<Snapshot> taken;
    std::future<Snapshot> result = taken.get_future();
    channel->channel_queue_->PostTaskDirect(
        FROM_HERE,
        base::BindOnce([](ReliableReportChannelHttps* channel,
                          std::promise<Snapshot> taken) { taken.set_value(Read(*channel)); },
                       channel.get(), std::move(taken)));
    return result;
  }

  // Holds the channel's thread until the returned promise is set, so that
  // tasks posted meanwhile run back to back. Waits until the thread is held.
  static std::promise<void> Hold(const std::shared_ptr<ReliableReportChannelHttps>& channel) {
    std::promise<void> release;
    std::promise<void> held;
    std::future<void> held_future = held.get_future();
    channel->channel_queue_->PostTaskDirect(
        FROM_HERE, base::BindOnce(
                       [](std::shared_future<void> release, std::promise<void> held) {
                         held.set_value();
                         release.wait();
                       },
                       release.get_future().share(), std::move(held)));
    held_future.wait();
    return release;
  }

  static Snapshot Read(const ReliableReportChannelHttps& channel) {
    Snapshot snapshot;
    for (const ReportPacket& packet : channel.queue_)
      snapshot.queue.push_back(Text(packet));
    for (const auto& [id, packet] : channel.in_flight_)
      snapshot.in_flight[id] = Text(packet);
    snapshot.server_send_interval_ms = channel.server_send_interval_ms_;
    snapshot.current_interval_ms = channel.current_interval_ms_;
    snapshot.consecutive_failures = channel.consecutive_failures_;
    snapshot.max_resend_count = channel.max_resend_count_;
    snapshot.dropped = channel.statistics_.dropped;
    snapshot.needed = channel.statistics_.needed;
    snapshot.actual = channel.statistics_.actual;
    snapshot.successful = channel.statistics_.successful;
    snapshot.failed = channel.statistics_.failed;
    snapshot.send_timer_running = channel.send_timer_.IsRunning();
    snapshot.has_http_client = channel.http_client_ != nullptr;
    snapshot.cache_loaded = channel.cache_loaded_;
    return snapshot;
  }

 private:
  static std::string Text(const ReportPacket& packet) {
    return std::string(reinterpret_cast<const char*>(packet.data.data()), packet.data.size());
  }
};

}  // namespace mirava

#endif  // TESTS_MIRAVA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_TEST_PEER_H_
