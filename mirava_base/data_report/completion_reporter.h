// CompletionReporter: wraps typed report payloads into completion-report
// packets (internal/completion_report_packet.h) and sends them over the one
// report channel "completion_report", whose URL is the end-report URL of the
// current environment (PlixEnvConfigImpl::GetEndReportUrl). Until that URL
// names a configured report host (IsConfiguredReportUrl: not a built-in URL,
// not in the placeholder domain "mirava.example"; a custom environment's
// "plix_env"."end_report" sets it) no channel is made and nothing is sent;
// one info line says so.
//
//   CompletionReporter* reporter = CompletionReporter::GetInstance();
//   reporter->Open();
//   reporter->Send(1004, payload, sdk_app_id, 0, report_time_ms, sequence);
//
// The inner frame is enciphered with a 16-byte key that the report service
// shares. It is read from the setting kCompletionReportKeySetting (32
// hexadecimal digits) at every Send; the built-in default is the service's
// key, so the setting only matters where the service uses another one.
//
// Departure from the documented behaviour: the first Open was described as
// creating the channel with the environment's end-report URL as it is.
// Here no channel is made while that URL names no configured report host
// (above): Open only counts and Send drops its report, until a call finds a
// configured host and makes the channel then. Why: the built-in URLs are
// placeholders on this platform; a channel to them failed every post,
// logged errors and retried them from its cache at every start.
#ifndef MIRAVA_BASE_DATA_REPORT_COMPLETION_REPORTER_H_
#define MIRAVA_BASE_DATA_REPORT_COMPLETION_REPORTER_H_

#include <stdint.h>

#include <memory>

#include "base/memory/byte_buffer.h"
#include "base/synchronization/lock.h"

namespace mirava {

class ReliableReportChannelHttps;

// Config-centre string key of the report cipher key, as 32 hexadecimal
// digits. A value of another form is ignored (logged at warning level) and
// the built-in key is used.
extern const char kCompletionReportKeySetting[];

// Threads: every operation may be called from any thread (the key-metrics
// report calls them on the main queue); the open count and the channel sit
// behind a lock, and the channel posts its work to its own thread.
//
// Ownership: GetInstance's reporter lives for the process and keeps its
// channel open for good once opened; nothing closes it.
//
// Errors: none come back. Send before Open does nothing; a packet that
// cannot be built is logged and dropped; delivery failures are the
// channel's (retries, cache).
class CompletionReporter {
 public:
  static CompletionReporter* GetInstance();

  // GetInstance's is the one the system uses; tests make their own.
  CompletionReporter();
  ~CompletionReporter();
  CompletionReporter(const CompletionReporter&) = delete;
  CompletionReporter& operator=(const CompletionReporter&) = delete;

  // Counts every call; creates the channel on the first call that finds a
  // configured report host (URL read then; keep-alive and compression off)
  // and starts it (only its first start has an effect).
  void Open();

  // Builds the packet of |payload| and hands it to the channel as a cached,
  // not urgent packet. |value| goes into body field 2, |time_value| into
  // field 3 and |sequence| into field 4 and the frame header. After an Open
  // that found no report host, the channel is made here once one is
  // configured; until then the payload is dropped.
  void Send(int32_t report_type,
            const base::ByteBuffer& payload,
            uint32_t app_id,
            uint64_t value,
            uint32_t time_value,
            uint32_t sequence);

  int32_t open_count() const;
  // The channel; null before the first Open that found a report host.
  std::shared_ptr<ReliableReportChannelHttps> channel() const;

 private:
  // The channel, made now when the report host is configured; else null.
  std::shared_ptr<ReliableReportChannelHttps> EnsureChannelLocked();

  mutable base::Lock lock_;
  int32_t open_count_ = 0;                               // guarded by |lock_|
  std::shared_ptr<ReliableReportChannelHttps> channel_;  // guarded by |lock_|
  bool told_unconfigured_ = false;                       // guarded by |lock_|
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DATA_REPORT_COMPLETION_REPORTER_H_
