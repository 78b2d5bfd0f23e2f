/*
 * Enciphers report payloads into packets and passes them to a single HTTPS channel that is made on
 * demand. Open and Send both obtain the channel through EnsureChannelLocked under the lock, then
 * work on their own shared_ptr after releasing it. Starting the channel, reading the key and
 * building the packet therefore never hold up other callers.
 */
#include "mirava_base/data_report/completion_reporter.h"

#include <string>

#include "mirava_base/config_center/config_center.h"
#include "mirava_base/data_report/https/reliable_report_channel_https.h"
#include "mirava_base/data_report/internal/completion_report_packet.h"
#include "mirava_base/environment/impl/builtin_env_tables.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

const char kCompletionReportKeySetting[] = "com.mirava.base.completion.report.cipher.key";

namespace {

constexpr char kChannelName[] = "completion_report";
constexpr uint16_t kChannelPort = 443;
// The key the report service deciphers with.
constexpr char kDefaultKeyHex[] = "5a1fc37709e4b26d8e31f04ca952d61b";

// Gives 0 to 15, so -1 can mark a character that is no hexadecimal digit; ParseKey relies on that.
int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Writes |key| while it reads, so a bad digit late in |hex| leaves the earlier bytes already
// changed. Use |key| only when this returns true.
bool ParseKey(const std::string& hex, uint8_t key[kTeaKeySize]) {
  if (hex.size() != 2 * kTeaKeySize)
    return false;
  for (size_t i = 0; i < kTeaKeySize; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0)
      return false;
    // The first digit is the high half: "3c" gives 3 << 4 | 12 = 60.
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

void ReadKey(uint8_t key[kTeaKeySize]) {
  const std::string setting =
      ConfigCenter::GetInstance()->GetString(kCompletionReportKeySetting, kDefaultKeyHex);
  if (ParseKey(setting, key))
    return;
  // The value itself stays out of the log.
  LogPrintfPlain(1, __FILE__, __LINE__,
                 "completion report: %s is not 32 hexadecimal digits, the built-in key is used",
                 kCompletionReportKeySetting);
  // Overwrites the whole key, including bytes a failed parse of the setting left behind.
  ParseKey(kDefaultKeyHex, key);
}

}  // namespace

// static
CompletionReporter* CompletionReporter::GetInstance() {
  // Never deleted, so no destructor runs at process exit while another thread may still be
  // reporting.
  static CompletionReporter* reporter = new CompletionReporter();
  return reporter;
}

CompletionReporter::CompletionReporter() = default;
CompletionReporter::~CompletionReporter() = default;

void CompletionReporter::Open() {
  std::shared_ptr<ReliableReportChannelHttps> channel;
  {
    base::AutoLock lock(lock_);
    ++open_count_;
    channel = EnsureChannelLocked();
  }
  if (channel)
    channel->Start();
}

std::shared_ptr<ReliableReportChannelHttps> CompletionReporter::EnsureChannelLocked() {
  // Once made, the channel keeps the URL it was created with; a later change of environment does
  // not reach it.
  if (channel_)
    return channel_;
  const std::string url = PlixEnvConfigImpl::GetInstance()->GetEndReportUrl();
  if (!IsConfiguredReportUrl(url)) {
    // Every Send after an Open comes through here while no host is configured, so the flag keeps
    // the log to one line per reporter.
    if (!told_unconfigured_) {
      told_unconfigured_ = true;
      LogPrintfPlain(0, __FILE__, __LINE__,
                     "completion report: no report host configured (end-report URL \"%s\"), "
                     "reports are not sent",
                     url.c_str());
    }
    return nullptr;
  }
  channel_ = ReliableReportChannelHttps::Create(kChannelName, url, kChannelPort,
                                                /*keep_alive=*/false, /*compress=*/false);
  return channel_;
}

void CompletionReporter::Send(int32_t report_type,
                              const base::ByteBuffer& payload,
                              uint32_t app_id,
                              uint64_t value,
                              uint32_t time_value,
                              uint32_t sequence) {
  std::shared_ptr<ReliableReportChannelHttps> channel;
  {
    base::AutoLock lock(lock_);
    // Opened while no report host was configured: the host may be known now.
    if (open_count_ > 0)
      channel = EnsureChannelLocked();
  }
  // Null both before the first Open and while no report host is configured.
  if (!channel)
    return;
  // Only the first start of a channel has an effect.
  channel->Start();
  CompletionReportFields fields;
  fields.report_type = report_type;
  fields.app_id = app_id;
  fields.value = value;
  fields.time_value = time_value;
  fields.sequence = sequence;
  uint8_t key[kTeaKeySize];
  ReadKey(key);
  const base::ByteBuffer packet = BuildCompletionReportPacket(fields, payload, key);
  if (packet.empty()) {
    LogPrintfPlain(2, __FILE__, __LINE__, "completion report: packet of type %d not built",
                   report_type);
    return;
  }
  // The channel fills a buffer of its own before it posts the work, so |packet| may end with this
  // function.
  channel->SendPacket(packet.data(), packet.size(), /*cached=*/true, /*urgent=*/false);
}

int32_t CompletionReporter::open_count() const {
  base::AutoLock lock(lock_);
  return open_count_;
}

std::shared_ptr<ReliableReportChannelHttps> CompletionReporter::channel() const {
  base::AutoLock lock(lock_);
  return channel_;
}

}  // namespace mirava
