// ReliableReportChannelHttps: delivers small report packets to one HTTPS
// endpoint with POST, from a bounded queue, optionally compressed (raw
// deflate), retrying failed posts with backoff and keeping the packets
// marked for caching on disk so that they are sent again after a restart of
// the process.
//
//   std::shared_ptr<ReliableReportChannelHttps> channel =
//       ReliableReportChannelHttps::Create("completion_report", url, 443, false, false);
//   channel->Start();
//   channel->SendPacket(bytes, size, /*cached=*/true, /*urgent=*/false);
//
// Delivery: every send-timer tick (100 ms, or the interval the server asks
// for, or the backoff after failures: 1, 2, 4, 8 s) posts the packet at the
// front of the queue; several posts may be in flight. A post succeeds on
// result 2 with code 200; a failed packet goes back to the front until it
// was posted the max resend count of times (5, or the server's value). The
// queue keeps at most 200 packets: the next one first drops the oldest down
// to 150. A packet whose compression fails is dropped.
//
// Server answer (JSON): {"bytes_errinfo": "success", "uint32_send_interval":
// ms, "uint32_max_resend_count": n, "uint32_report_duration": s}; the
// numbers apply when present and above 0, nothing applies unless
// "bytes_errinfo" is "success".
//
// Cache (config key "com.mirava.base.reliable.report.cache.option", read
// once per process): 2 a memory-mapped record file <name>.mmap, 1 a record
// file <name>.cache (ReportCacheFile), anything else none; in the folder
// "mirava_report" of base::DIR_RELIABLE_REPORT. It holds the cached packets
// in flight and queued, rewritten after every change; the start reads it
// back (with the files of channels of dead processes) and sends it again.
// Without a reliable-report folder the channel works without a cache.
//
// Departures from the documented behaviour:
// - Compression. Described: an output buffer of the input's size, failing
//   (and dropping the packet) when the deflate output does not fit. Here
//   the buffer is deflateBound's worst case, so a packet is sent compressed
//   even when that makes it larger. Why: raw deflate adds a few bytes to
//   data it cannot shrink, so small and incompressible reports were
//   dropped without a word.
// - Packets loaded at start. Described: the start task loads the cache and
//   starts the statistics timer only. Here it also starts the send timer
//   when the cache held packets. Why: loaded packets waited for the next new
//   packet, which may never come, so the cached ones were never sent.
// - The idle timer. Described: when it fires the HTTP client is destroyed.
//   Here the client is kept while posts are in flight. Why: a destroyed
//   client gives its running transfers no end event, so their packets
//   stayed in flight for good, neither resent nor dropped.
#ifndef MIRAVA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_H_
#define MIRAVA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/byte_buffer.h"
#include "base/synchronization/lock.h"
#include "base/timer/one_shot_timer.h"
#include "base/timer/periodic_timer.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/interval_limiter.h"
#include "mirava_base/http/http_client.h"

namespace mirava {

class MultiProcessSafetyMmapFile;
class ReportCacheFile;

struct ReportPacket {
  base::ByteBuffer data;
  // POSTs made for the packet so far.
  int32_t send_count = 0;
  // Written to the cache while queued or in flight.
  bool cached = false;
};

// Ownership: always held by std::shared_ptr (Create). Every task the channel
// posts and every HTTP completion it registers holds a reference, so the
// channel lives until they have run. It is destroyed on its own thread: the
// last reference, wherever it is released, hands the destruction to the
// channel's queue. Packets in flight then stay in the cache written last.
//
// Threads: Create, Start and SendPacket may be called from any thread.
// Everything else runs on the channel's own worker thread (purpose 709,
// named after the channel); HTTP completions arrive on the HTTP client's
// callback thread and are posted over.
//
// Errors: none come back. Packets are dropped (and counted) when the channel
// is not running, the url is empty, the queue overflows, compression fails
// or the resend limit is reached. Delivery statistics are logged every ten
// minutes.
class ReliableReportChannelHttps : public std::enable_shared_from_this<ReliableReportChannelHttps> {
 public:
  // |port| is accepted and not used (the url carries it). |keep_alive| is the
  // HTTP client's TCP keep-alive; |compress| deflates every packet before it
  // is queued. An empty |url| makes the channel drop everything silently.
  static std::shared_ptr<ReliableReportChannelHttps> Create(const std::string& channel_name,
                                                            const std::string& url,
                                                            uint16_t port,
                                                            bool keep_alive,
                                                            bool compress);

  ReliableReportChannelHttps(const ReliableReportChannelHttps&) = delete;
  ReliableReportChannelHttps& operator=(const ReliableReportChannelHttps&) = delete;
  // Runs on the channel's thread once it started (see Ownership).
  ~ReliableReportChannelHttps();

  // Starts the channel's thread and reads the cache there. Only the first
  // call has an effect; SendPacket drops packets until it has returned.
  void Start();

  // Copies |length| bytes of |data| and queues them on the channel's thread.
  // |cached|: keep the packet in the cache until it is delivered or dropped.
  // |urgent|: post it at once, ahead of older packets, unless the server set
  // a send interval. Before Start the packet is dropped (logged at most once
  // a minute).
  void SendPacket(const void* data, size_t length, bool cached, bool urgent);

  const std::string& channel_name() const { return channel_name_; }
  const std::string& url() const { return url_; }

 private:
  friend class ReliableReportChannelHttpsTestPeer;
  struct DeflateState;

  enum State : int32_t {
    kNotStarted = 0,
    kStarting = 1,
    kRunning = 2,
  };

  struct Statistics {
    uint32_t dropped = 0;
    uint32_t needed = 0;
    uint32_t actual = 0;
    uint32_t successful = 0;
    uint32_t failed = 0;
  };

  ReliableReportChannelHttps(const std::string& channel_name,
                             const std::string& url,
                             bool keep_alive,
                             bool compress);

  // The deleter of Create's pointers.
  static void Destroy(ReliableReportChannelHttps* channel);

  // Channel thread.
  void DoStart();
  void UpdateCacheAndSend(base::ByteBuffer data, bool cached, bool urgent);
  void DoSend();
  void DoOnResponse(int64_t id, HttpRequestResult result, std::unique_ptr<HttpResponse> response);
  void ApplyResponseBody(const HttpResponse& response);
  void OnIdleTimeout();
  void LoadCache();
  void SaveCache();
  void LogStatistics();
  bool Compress(const base::ByteBuffer& input, base::ByteBuffer* output);
  // Starts the send timer with the current interval (at least 100 ms) unless
  // it runs.
  void EnsureSendTimer();
  // (Re)starts it with the current interval (at least 100 ms).
  void RestartSendTimer();
  base::TimeDelta Milliseconds(int64_t ms) const;

  // HTTP client's callback thread.
  void OnResponse(HttpRequestResult result,
                  const HttpRequest& request,
                  std::unique_ptr<HttpResponse> response);

  // Any thread.
  void LogNotRunning(const char* line);

  // Tests: the PEM bundle of CA certificates that the channels' HTTP clients
  // trust instead of the system's store. Set before any channel sends.
  static std::string& ca_bundle_path_for_testing();

  const std::string channel_name_;
  const std::string url_;
  const bool keep_alive_;
  const bool compress_;

  std::atomic<int32_t> state_{kNotStarted};
  // Set by Start before |state_| becomes kRunning, constant afterwards.
  std::shared_ptr<DispatchQueue> channel_queue_;

  base::Lock limiter_lock_;
  // Limits the "not running" lines to one a minute; guarded by
  // |limiter_lock_|.
  IntervalLimiter not_running_limiter_;

  // Everything below belongs to the channel's thread.
  bool started_ = false;
  std::deque<ReportPacket> queue_;
  std::map<int64_t, ReportPacket> in_flight_;
  std::unique_ptr<MultiProcessSafetyMmapFile> mmap_cache_;
  std::unique_ptr<ReportCacheFile> cache_file_;
  bool cache_loaded_ = false;
  // Milliseconds; 0 = the server set none.
  uint32_t server_send_interval_ms_ = 0;
  // The send timer's period in milliseconds (at least 100 ms is used).
  uint32_t current_interval_ms_ = 0;
  uint32_t consecutive_failures_ = 0;
  uint32_t max_resend_count_ = 5;
  // Milliseconds; kept from the server's answer, nothing reads it.
  int32_t report_duration_ms_ = 10000;
  std::unique_ptr<HttpClient> http_client_;
  base::PeriodicTimer send_timer_;
  base::PeriodicTimer statistics_timer_;
  base::OneShotTimer idle_timer_;
  Statistics statistics_;
  std::unique_ptr<DeflateState> deflate_;

  // Tests shorten the send, backoff and idle delays: microseconds per
  // millisecond of those delays. Set before Start.
  int64_t delay_unit_us_ = 1000;
  // Tests: run on the channel thread at the end of every response.
  base::RepeatableClosure response_observer_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_H_
