/*
 * Queues report packets and posts them over HTTP, one per timer tick, retrying failures with a
 * growing delay. SendPacket only posts to the channel's queue; there UpdateCacheAndSend enqueues,
 * DoSend moves a packet to in_flight_ once the client accepts it, and DoOnResponse removes it or
 * puts it back. Queue, timers, client and cache are touched on that queue alone, while the atomic
 * state_ tells other threads whether it exists. Start must come first, as packets sent earlier are
 * dropped. When a disk cache is in use, SaveCache rewrites it after a packet is added or answered,
 * so unanswered cached packets survive a restart.
 */
#include "mirava_base/data_report/https/reliable_report_channel_https.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/base_paths.h"
#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/files/memory_mapped_file.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/path_service.h"
#include "base/values.h"
#include "mirava_base/config_center/base_config.h"
#include "mirava_base/data_report/https/pooled_byte_array.h"
#include "mirava_base/data_report/https/report_cache_file.h"
#include "mirava_base/file/multi_process_safety_mmap_file.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/udp_async_channel.h"

namespace mirava {
namespace {

constexpr size_t kQueueLimit = 200;
constexpr size_t kQueueTrimmedSize = 150;
// Floor for the send timer, which also gives the pace while no interval is set (0).
constexpr uint32_t kMinSendIntervalMs = 100;
constexpr uint32_t kBackoffBaseMs = 1000;
// Failures in a row after which the backoff stops growing (8 s).
constexpr uint32_t kBackoffMaxSteps = 3;
constexpr uint32_t kDefaultMaxResendCount = 5;
constexpr int64_t kIdleTimeoutMs = 60000;
constexpr int64_t kStatisticsPeriodSeconds = 600;
constexpr int64_t kNotRunningLogIntervalMs = 60000;
constexpr char kCacheFolderName[] = "mirava_report";

// Values of the cache setting. With any other value LoadCache opens nothing and packets live in
// memory only.
enum CacheOption : int32_t {
  kCacheFile = 1,
  kCacheMmap = 2,
};

// Read once per process: a channel never switches its cache form while
// packets of the other form may sit on disk.
int32_t ReportCacheOption() {
  static const int32_t option =
      BaseConfig::GetInstance()->GetInt(BaseConfig::kReliableReportCacheOption);
  return option;
}

// Reads 64 bits so that a number too large for uint32_t is rejected rather than wrapped. Missing,
// zero, negative or larger than 4294967295 gives nullopt, and the caller keeps its former value.
std::optional<uint32_t> PositiveUint32(const base::Value& answer, const char* key) {
  const std::optional<int64_t> value = answer.FindInt64Key(key);
  if (!value || *value <= 0 || *value > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

// Held by pointer because zlib's internal state refers back to its z_stream, which must not move
// once initialised.
struct ReliableReportChannelHttps::DeflateState {
  // Zeroed allocator fields make zlib use its default allocation functions.
  DeflateState() { memset(&stream, 0, sizeof(stream)); }
  ~DeflateState() {
    if (initialised)
      deflateEnd(&stream);
  }

  z_stream stream;
  // Set only after deflateInit2 succeeds, so that the destructor does not end a stream that never
  // began.
  bool initialised = false;
};

// static
std::shared_ptr<ReliableReportChannelHttps> ReliableReportChannelHttps::Create(
    const std::string& channel_name,
    const std::string& url,
    uint16_t /*port*/,
    bool keep_alive,
    bool compress) {
  // The custom deleter sends the last release through Destroy instead of a plain delete. The port
  // argument is not used; requests go to |url| as it stands.
  return std::shared_ptr<ReliableReportChannelHttps>(
      new ReliableReportChannelHttps(channel_name, url, keep_alive, compress), &Destroy);
}

ReliableReportChannelHttps::ReliableReportChannelHttps(const std::string& channel_name,
                                                       const std::string& url,
                                                       bool keep_alive,
                                                       bool compress)
    : channel_name_(channel_name),
      url_(url),
      keep_alive_(keep_alive),
      compress_(compress),
      not_running_limiter_(kNotRunningLogIntervalMs),
      max_resend_count_(kDefaultMaxResendCount) {}

ReliableReportChannelHttps::~ReliableReportChannelHttps() = default;

// static
void ReliableReportChannelHttps::Destroy(ReliableReportChannelHttps* channel) {
  // Timers, the HTTP client and the caches belong to the channel's thread, so
  // a started channel is destroyed there, whichever thread let it go (the
  // HTTP callback thread, a task of the channel, the owner).
  std::shared_ptr<DispatchQueue> queue;
  if (channel->state_.load(std::memory_order_acquire) == kRunning)
    queue = channel->channel_queue_;
  if (!queue) {
    delete channel;
    return;
  }
  // The delete happens when the bound unique_ptr goes away, hence the empty body; a task discarded
  // without running frees the channel too. The local |queue| holds the queue while the channel
  // gives up its own reference.
  queue->PostTaskDirect(FROM_HERE,
                        base::BindOnce([](std::unique_ptr<ReliableReportChannelHttps>) {},
                                       std::unique_ptr<ReliableReportChannelHttps>(channel)));
}

// static
std::string& ReliableReportChannelHttps::ca_bundle_path_for_testing() {
  static std::string* path = new std::string();
  return *path;
}

void ReliableReportChannelHttps::Start() {
  int32_t expected = kNotStarted;
  // Of several concurrent callers only one gets past this exchange. The others return at once,
  // possibly before the channel is running.
  if (!state_.compare_exchange_strong(expected, kStarting))
    return;
  std::shared_ptr<DispatchQueue> queue =
      CreateDispatchQueueWithOptions(kThreadBizIdStatsReport, channel_name_);
  if (!queue) {
    // Back to the initial state, so that a later Start can try again.
    state_.store(kNotStarted);
    return;
  }
  channel_queue_ = std::move(queue);
  // Posted before the state becomes kRunning, so no SendPacket can get its task in ahead of
  // DoStart.
  channel_queue_->PostTaskDirect(
      FROM_HERE, base::BindOnce(&ReliableReportChannelHttps::DoStart, shared_from_this()));
  // The release store pairs with the acquire loads elsewhere: a thread that sees kRunning also
  // sees channel_queue_ set.
  state_.store(kRunning, std::memory_order_release);
}

void ReliableReportChannelHttps::SendPacket(const void* data,
                                            size_t length,
                                            bool cached,
                                            bool urgent) {
  if (state_.load(std::memory_order_acquire) != kRunning) {
    LogNotRunning("SendPacket, channel is not initialized");
    return;
  }
  // The task runs after this call has returned, when the caller's memory may be gone, so the bytes
  // need a buffer of their own.
  base::ByteBuffer bytes(static_cast<const uint8_t*>(data), length);
  channel_queue_->PostTaskDirect(
      FROM_HERE, base::BindOnce(&ReliableReportChannelHttps::UpdateCacheAndSend, shared_from_this(),
                                std::move(bytes), cached, urgent));
}

void ReliableReportChannelHttps::LogNotRunning(const char* line) {
  // Reached from callers' threads, the HTTP thread and the channel's queue, so the shared limiter
  // needs a lock. One limiter serves all these messages, whichever step logs them.
  base::AutoLock lock(limiter_lock_);
  if (not_running_limiter_.Check())
    LogPrintfPlain(0, __FILE__, __LINE__, "%s", line);
}

void ReliableReportChannelHttps::DoStart() {
  if (started_)
    return;
  const base::scoped_refptr<base::SequencedTaskRunner> runner = channel_queue_->GetTaskRunner();
  // The timers need their runner before anything below starts them, so that they fire on the
  // channel's queue.
  send_timer_.SetTaskRunner(runner);
  statistics_timer_.SetTaskRunner(runner);
  idle_timer_.SetTaskRunner(runner);
  // Loaded before started_ is set, so packets from the last run stand in the queue ahead of new
  // ones.
  if (!cache_loaded_)
    LoadCache();
  started_ = true;
  if (!statistics_timer_.IsRunning()) {
    // The channel owns this repeating timer. A strong pointer in the callback would form a cycle
    // and the channel would never be destroyed.
    statistics_timer_.Start(FROM_HERE, base::TimeDelta::FromSeconds(kStatisticsPeriodSeconds),
                            base::BindRepeating(
                                [](const std::weak_ptr<ReliableReportChannelHttps>& weak) {
                                  if (auto channel = weak.lock())
                                    channel->LogStatistics();
                                },
                                weak_from_this()));
  }
  // Packets read back from the cache go out now rather than behind the next
  // new packet, which may never come.
  if (!queue_.empty())
    EnsureSendTimer();
}

void ReliableReportChannelHttps::UpdateCacheAndSend(base::ByteBuffer data,
                                                    bool cached,
                                                    bool urgent) {
  if (!started_) {
    LogNotRunning("UpdateCacheAndSend, channel is not running");
    return;
  }
  if (url_.empty())
    return;
  ++statistics_.needed;
  // Trims in one go rather than packet by packet: at 200 waiting packets the 50 at the front are
  // dropped, and the new one makes 151. Packets in flight are not counted.
  if (queue_.size() >= kQueueLimit) {
    while (queue_.size() > kQueueTrimmedSize) {
      queue_.pop_front();
      ++statistics_.dropped;
    }
  }
  ReportPacket packet;
  packet.cached = cached;
  if (compress_) {
    if (!Compress(data, &packet.data))
      return;
  } else {
    packet.data = std::move(data);
  }
  // An urgent packet overtakes the others only while the server has set no interval. Once it has,
  // urgent packets queue at the back so that the server's pace holds.
  if (urgent && server_send_interval_ms_ == 0) {
    queue_.push_front(std::move(packet));
    DoSend();
  } else {
    queue_.push_back(std::move(packet));
  }
  // Runs after a possible DoSend; a packet that just went in flight is still saved, because
  // SaveCache covers in_flight_ too.
  SaveCache();
  EnsureSendTimer();
}

bool ReliableReportChannelHttps::Compress(const base::ByteBuffer& input, base::ByteBuffer* output) {
  // zlib counts in uInt. Refusing inputs above half its range leaves room for the larger
  // deflateBound result to fit avail_out as well.
  if (input.size() > std::numeric_limits<uInt>::max() / 2)
    return false;
  // The stream is set up once and then only reset, which spares allocating zlib's state for every
  // packet.
  if (!deflate_) {
    auto state = std::make_unique<DeflateState>();
    // Window bits of -15 select raw deflate with a 32 KB window, without zlib header or checksum;
    // the receiver must inflate it as raw data.
    if (deflateInit2(&state->stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    state->initialised = true;
    // Stored only after successful initialisation. After a failure deflate_ stays null and the
    // next packet tries afresh.
    deflate_ = std::move(state);
  } else if (deflateReset(&deflate_->stream) != Z_OK) {
    return false;
  }
  z_stream& stream = deflate_->stream;
  // deflateBound covers the worst case, so small and incompressible packets
  // (whose raw deflate output exceeds their size) are sent, not dropped.
  PooledByteArray compressed(deflateBound(&stream, static_cast<uLong>(input.size())));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = compressed.data();
  stream.avail_out = static_cast<uInt>(compressed.size());
  // All input is given in one call, so Z_STREAM_END is the only complete result; Z_OK would mean
  // the output space ran out.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
    return false;
  // avail_out is now the unused rest: with 120 bytes of space and 70 left, the packet is 50 bytes.
  output->SetData(compressed.data(), compressed.size() - stream.avail_out);
  return true;
}

// Sends at most one packet per call, so the timer's period sets the rate.
void ReliableReportChannelHttps::DoSend() {
  if (!started_) {
    LogNotRunning("DoSend, channel is not running");
    return;
  }
  if (queue_.empty()) {
    // Ends the repeating ticks while there is nothing to send. The next new packet or failed post
    // starts the timer again.
    send_timer_.Stop();
    return;
  }
  if (url_.empty())
    return;
  // The client is about to be used, so a pending idle timeout must not destroy it.
  idle_timer_.Stop();

  // Works on a copy: if the client refuses the request, the queued original stays in front with
  // its old count. Only accepted posts therefore count towards the resend limit.
  ReportPacket packet = queue_.front();
  ++packet.send_count;
  HttpRequest request;
  request.url = url_;
  request.method = "POST";
  request.body = packet.data;

  // Made on the first post and again after an idle timeout. Proxy settings are read only here, so
  // a change takes effect with the next client.
  if (!http_client_) {
    HttpClientConfig config;
    config.keep_alive = keep_alive_;
    const Socks5ProxySettings proxy = Socks5ProxySettings::Get();
    if (proxy.apply_to_http && !proxy.host.empty() && proxy.port != 0) {
      config.socks5_host = proxy.host;
      config.socks5_port = proxy.port;
      config.socks5_user = proxy.user;
      config.socks5_password = proxy.password;
    }
    config.ca_bundle_path = ca_bundle_path_for_testing();
    http_client_ = CreateHttpClient(config);
    if (!http_client_)
      return;  // The packet stays queued; the next tick tries again.
  }
  // The bound shared_ptr keeps the channel alive until the answer comes. OnResponse merely posts
  // to this queue, so DoOnResponse cannot look up |id| before the lines below have stored it.
  const int64_t id = http_client_->Send(
      request, base::BindOnce(&ReliableReportChannelHttps::OnResponse, shared_from_this()));
  if (id > 0) {
    in_flight_[id] = std::move(packet);
    queue_.pop_front();
    ++statistics_.actual;
  }
}

void ReliableReportChannelHttps::OnResponse(HttpRequestResult result,
                                            const HttpRequest& request,
                                            std::unique_ptr<HttpResponse> response) {
  if (state_.load(std::memory_order_acquire) != kRunning) {
    LogNotRunning("OnResponse, channel is not initialized");
    return;
  }
  // Leaves the HTTP callback thread, as in_flight_ and the timers may be touched only on the
  // channel's queue.
  channel_queue_->PostTaskDirect(
      FROM_HERE, base::BindOnce(&ReliableReportChannelHttps::DoOnResponse, shared_from_this(),
                                request.id, result, std::move(response)));
}

void ReliableReportChannelHttps::DoOnResponse(int64_t id,
                                              HttpRequestResult result,
                                              std::unique_ptr<HttpResponse> response) {
  if (!started_) {
    LogNotRunning("DoOnResponse, channel is not running");
    return;
  }
  // Checked before a failed packet may return to the queue. That does no harm: DoSend stops the
  // timer before the next post, or makes a new client if it has already fired.
  if (queue_.empty()) {
    idle_timer_.Start(FROM_HERE, Milliseconds(kIdleTimeoutMs),
                      base::BindOnce(
                          [](const std::weak_ptr<ReliableReportChannelHttps>& weak) {
                            if (auto channel = weak.lock())
                              channel->OnIdleTimeout();
                          },
                          weak_from_this()));
  }
  auto found = in_flight_.find(id);
  if (found == in_flight_.end())
    return;
  ReportPacket packet = std::move(found->second);
  in_flight_.erase(found);

  // Any status other than 200 counts as a failure. With 200 the packet counts as delivered
  // whatever the body says, since ApplyResponseBody only adjusts settings.
  if (result == kHttpRequestSucceeded && response && response->code == 200) {
    ApplyResponseBody(*response);
    // Ends a backoff: after a 4000 ms delay with no server interval, the value returns to 0 and
    // the timer to its 100 ms floor. If the body just brought a new interval, both are already
    // equal and the timer is not restarted twice.
    if (server_send_interval_ms_ != current_interval_ms_) {
      current_interval_ms_ = server_send_interval_ms_;
      RestartSendTimer();
    }
    consecutive_failures_ = 0;
    ++statistics_.successful;
  } else {
    ++statistics_.failed;
    // send_count already includes the post that failed. With the default limit of 5, a count of 4
    // goes back to the front and a count of 5 is dropped.
    if (static_cast<uint32_t>(packet.send_count) < max_resend_count_) {
      queue_.push_front(std::move(packet));
    } else {
      ++statistics_.dropped;
    }
    // A server interval replaces the backoff altogether. Past the last step the timer keeps the
    // 8000 ms already set, and the shift below never exceeds 3.
    if (server_send_interval_ms_ != 0 || consecutive_failures_ > kBackoffMaxSteps) {
      EnsureSendTimer();
    } else {
      // Doubles from failure to failure: earlier failures of 0, 1, 2 and 3 give 1000, 2000, 4000
      // and 8000 ms.
      current_interval_ms_ = kBackoffBaseMs << consecutive_failures_;
      RestartSendTimer();
    }
    ++consecutive_failures_;
  }
  // Takes a delivered or given-up packet out of the cache; otherwise it would be sent again after
  // a restart.
  SaveCache();
  if (response_observer_)
    response_observer_.Run();
}

void ReliableReportChannelHttps::ApplyResponseBody(const HttpResponse& response) {
  if (response.body.empty()) {
    LogPrintfPlain(1, __FILE__, __LINE__, "body is empty");
    return;
  }
  const char* text = reinterpret_cast<const char*>(response.body.data());
  // The body is handled by its length, here and in the log line below, and needs no terminating
  // zero.
  const std::optional<base::Value> answer =
      base::JsonReader::Read(text, response.body.size(), 0, base::kJsonNestingLimit);
  const std::string* errinfo = nullptr;
  if (answer && answer->type() == base::Value::Type::kDictionary)
    errinfo = answer->FindStringKey("bytes_errinfo");
  // A non-null errinfo implies that |answer| holds a dictionary, so the code after this check may
  // dereference it.
  if (!errinfo || *errinfo != "success") {
    LogPrintfPlain(1, __FILE__, __LINE__, "response_errinfo is not success, response_msg:%.*s",
                   static_cast<int>(response.body.size()), text);
    return;
  }
  if (const std::optional<uint32_t> interval = PositiveUint32(*answer, "uint32_send_interval")) {
    // Restarts only on a change, because a restart begins the period anew; doing so at every
    // answer could keep pushing the next tick back.
    if (*interval != server_send_interval_ms_) {
      server_send_interval_ms_ = *interval;
      current_interval_ms_ = *interval;
      RestartSendTimer();
    }
  }
  if (const std::optional<uint32_t> count = PositiveUint32(*answer, "uint32_max_resend_count"))
    max_resend_count_ = *count;
  if (const std::optional<uint32_t> seconds = PositiveUint32(*answer, "uint32_report_duration")) {
    // Multiplies in 64 bits and caps the result: 3000000 seconds would be 3000000000 ms and
    // becomes 2147483647.
    report_duration_ms_ = static_cast<int32_t>(
        std::min<int64_t>(int64_t{*seconds} * 1000, std::numeric_limits<int32_t>::max()));
  }
}

void ReliableReportChannelHttps::OnIdleTimeout() {
  // Destroying the client cancels its transfers without a completion, which
  // would leave the posts in flight unanswered for good. Keep it until they
  // are answered: the last answer re-arms this timer when the queue is empty,
  // and otherwise the next post uses the client.
  if (!in_flight_.empty())
    return;
  http_client_.reset();
}

// Leaves a running timer alone, so a steady stream of new packets cannot postpone the next tick.
void ReliableReportChannelHttps::EnsureSendTimer() {
  if (!send_timer_.IsRunning())
    RestartSendTimer();
}

void ReliableReportChannelHttps::RestartSendTimer() {
  send_timer_.Start(FROM_HERE, Milliseconds(std::max(current_interval_ms_, kMinSendIntervalMs)),
                    base::BindRepeating(
                        [](const std::weak_ptr<ReliableReportChannelHttps>& weak) {
                          if (auto channel = weak.lock())
                            channel->DoSend();
                        },
                        weak_from_this()));
}

// |delay_unit_us_| is the length of one "millisecond" in microseconds: at 1000, 100 becomes
// 100000. The 64-bit parameter lets even the largest uint32_t interval be multiplied by 1000
// without overflow.
base::TimeDelta ReliableReportChannelHttps::Milliseconds(int64_t ms) const {
  return base::TimeDelta::FromMicroseconds(ms * delay_unit_us_);
}

// Each early return leaves cache_loaded_ false. The channel then still sends, but SaveCache writes
// nothing.
void ReliableReportChannelHttps::LoadCache() {
  const int32_t option = ReportCacheOption();
  if (option != kCacheFile && option != kCacheMmap)
    return;
  base::FilePath folder;
  if (!base::PathService::Get(base::DIR_RELIABLE_REPORT, &folder)) {
    LogPrintfPlain(1, __FILE__, __LINE__, "PathService::Get base::DIR_RELIABLE_REPORT failed!");
    return;
  }
  folder = folder.Append(kCacheFolderName);
  if (!base::PathExists(folder) && !base::CreateDirectory(folder)) {
    LogPrintfPlain(1, __FILE__, __LINE__, "CreateDirectory failed! path=%s",
                   folder.value().c_str());
    return;
  }

  uint64_t loaded_bytes = 0;
  // Records were saved in the form in which they are posted, so they go straight into the queue
  // and are not compressed a second time. Marking them cached makes the next SaveCache write them
  // again.
  auto load = [this, &loaded_bytes](const uint8_t* data, size_t size) {
    ReportPacket packet;
    packet.data = base::ByteBuffer(data, size);
    packet.cached = true;
    queue_.push_back(std::move(packet));
    ++statistics_.needed;
    loaded_bytes += size;
  };
  if (option == kCacheMmap) {
    auto file = std::make_unique<MultiProcessSafetyMmapFile>();
    if (!file->Open(folder.Append(channel_name_ + ".mmap"),
                    base::MemoryMappedFile::kReadWriteExtend, 0)) {
      LogPrintfPlain(1, __FILE__, __LINE__, "open mmap file failed!");
      return;
    }
    for (MultiProcessSafetyMmapFile::Record record = file->ReadNext(); record.data;
         record = file->ReadNext()) {
      load(record.data, record.size);
    }
    // Kept open after reading, since SaveCache rewrites this same file.
    mmap_cache_ = std::move(file);
  } else {
    auto file = std::make_unique<ReportCacheFile>();
    if (!file->Open(folder.Append(channel_name_ + ".cache"))) {
      LogPrintfPlain(1, __FILE__, __LINE__, "open mmap file failed!");
      return;
    }
    base::ByteBuffer record;
    while (file->ReadNextRecord(&record))
      load(record.data(), record.size());
    cache_file_ = std::move(file);
  }
  cache_loaded_ = true;
  LogPrintfPlain(0, __FILE__, __LINE__,
                 option == kCacheMmap ? "load %s.mmap successfully, data size is %u"
                                      : "load %s.cache successfully, data size is %u",
                 channel_name_.c_str(), static_cast<unsigned>(loaded_bytes));
}

// Rewrites the whole cache instead of editing it, so the file always mirrors the cached packets in
// memory.
void ReliableReportChannelHttps::SaveCache() {
  if (!cache_loaded_)
    return;
  // In flight first (by request id), then the queue from its front: the
  // order in which they would be sent again.
  std::vector<const ReportPacket*> cached;
  // Counts 4 bytes beyond the data of each packet: packets of 100 and 50 bytes need 158. Only the
  // mmap form uses the total.
  uint64_t need = 0;
  for (const auto& [id, packet] : in_flight_) {
    if (packet.cached) {
      cached.push_back(&packet);
      need += packet.data.size() + 4;
    }
  }
  for (const ReportPacket& packet : queue_) {
    if (packet.cached) {
      cached.push_back(&packet);
      need += packet.data.size() + 4;
    }
  }
  if (mmap_cache_) {
    mmap_cache_->Clear(need);
    for (const ReportPacket* packet : cached)
      mmap_cache_->Append(packet->data.data(), packet->data.size());
  } else if (cache_file_) {
    cache_file_->Reset();
    for (const ReportPacket* packet : cached)
      cache_file_->AppendRecord(packet->data.data(), packet->data.size());
  }
}

void ReliableReportChannelHttps::LogStatistics() {
  if (statistics_.needed == 0)
    return;
  LogPrintfPlain(0, __FILE__, __LINE__,
                 "report channel statistical results: channel_name is %s, url is %s, sending "
                 "message needed count is %u, sending message actual count is %u, "
                 "sending_message successful count is %u, sending message failed count is %u, "
                 "dropping message count is %u",
                 channel_name_.c_str(), url_.c_str(), statistics_.needed, statistics_.actual,
                 statistics_.successful, statistics_.failed, statistics_.dropped);
  // Each line covers the time since the previous one. A packet may be queued in one period and
  // answered in the next, so the counts of a single line need not add up.
  statistics_ = Statistics();
}

}  // namespace mirava
