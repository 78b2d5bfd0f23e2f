/*
 * Measures how fast a stream delivers audio compared with the clock. Start registers the monitor
 * with the timer, OnData adds up delivered milliseconds, and every tick divides what arrived since
 * the last measured tick by the time that passed. The counters are atomics, so the data path holds
 * lock_ just for the started check. A first-data time of 0 means that nothing has arrived yet.
 */
#include "audio/engine2/statistics/device_health_monitor.h"

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_properties.h"
#include "base/time/time.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/statistics/status_center_data_processing_timer.h"

namespace mirava {

namespace {

constexpr int kLogInfo = 0;
// Ticks within this time of the first data measure too little audio.
constexpr int64_t kMinMeasureMs = 500;
// A stream that delivered nothing this long after Start publishes 0.
constexpr int64_t kNoDataGraceMs = 5000;

void PublishByKind(int32_t kind, int32_t health) {
  switch (kind) {
    case DeviceHealthMonitor::kCapture:
      GetAudioIOProperties()->capture_health.Set(health);
      break;
    case DeviceHealthMonitor::kPreprocessor:
      GetAudioIOProperties()->preprocessor_health.Set(health);
      break;
    case DeviceHealthMonitor::kPlayout:
      GetAudioDeviceProperties()->playout_health.Set(health);
      break;
    default:
      break;
  }
}

}  // namespace

const char* DeviceHealthMonitorKindToString(int32_t kind) {
  switch (kind) {
    case DeviceHealthMonitor::kCapture:
      return "capture";
    case DeviceHealthMonitor::kPlayout:
      return "playout";
    case DeviceHealthMonitor::kPreprocessor:
      return "preprocessor";
    default:
      return "unknown";
  }
}

DeviceHealthMonitor::DeviceHealthMonitor(int32_t kind) : DeviceHealthMonitor(kind, Environment()) {}

DeviceHealthMonitor::DeviceHealthMonitor(int32_t kind, Environment environment)
    : kind_(kind), environment_(std::move(environment)) {
  if (!environment_.now_ms)
    environment_.now_ms = [] { return base::MonotonicTime::NowInMilliseconds(); };
  // Captures the kind by value and not the monitor, so the function does not depend on the
  // monitor's address.
  if (!environment_.publish)
    environment_.publish = [kind](int32_t health) { PublishByKind(kind, health); };
}

DeviceHealthMonitor::~DeviceHealthMonitor() = default;

StatusCenterDataProcessingTimer* DeviceHealthMonitor::timer() const {
  return environment_.timer ? environment_.timer : StatusCenterDataProcessingTimer::GetInstance();
}

void DeviceHealthMonitor::Start() {
  {
    base::AutoLock hold(lock_);
    if (started_)
      return;
    started_ = true;
    health_ = kHealthy;
    start_ms_ = environment_.now_ms();
  }
  LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "Start %s health monitoring.",
                 DeviceHealthMonitorKindToString(kind_));
  produced_ms_ = 0;
  produced_at_last_tick_ = 0;
  first_data_ms_ = 0;
  // weak_from_this is empty unless a shared_ptr owns the monitor, so it has to be created through
  // one before Start.
  timer()->AddSource(weak_from_this(), kTickMs);
}

void DeviceHealthMonitor::Stop() {
  {
    base::AutoLock hold(lock_);
    if (!started_)
      return;
    started_ = false;
    health_ = kHealthy;
  }
  LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "Stop %s health monitoring.",
                 DeviceHealthMonitorKindToString(kind_));
  timer()->RemoveSource(this);
  produced_ms_ = 0;
  produced_at_last_tick_ = 0;
  first_data_ms_ = 0;
}

void DeviceHealthMonitor::OnData(int32_t ms) {
  {
    base::AutoLock hold(lock_);
    if (!started_)
      return;
  }
  int64_t none = 0;
  // The exchange succeeds only while the value is still 0, so later blocks leave the time of the
  // first one in place.
  first_data_ms_.compare_exchange_strong(none, environment_.now_ms());
  produced_ms_ += ms;
}

int32_t DeviceHealthMonitor::health() const {
  base::AutoLock hold(lock_);
  return health_;
}

void DeviceHealthMonitor::OnDataProcessing(int32_t /*interval_ms*/) {
  const int64_t now = environment_.now_ms();
  const int64_t first = first_data_ms_.load();
  // Returning here leaves the last-tick figures untouched, so this audio counts in the next tick.
  // Before any data first is 0 and the difference is the clock value itself, which lets the
  // no-data case go on.
  if (now - first < kMinMeasureMs)
    return;
  // The first measurement runs from the first block and not from Start. With first data at 10200,
  // a tick at 12000 and 1800 ms produced, health is 1800 / 1800 * 2000 = 2000; at a later tick,
  // 1900 ms within 2000 ms gives 1900. The last-tick time outlives a restart, and the maximum then
  // picks the newer first block.
  const int64_t from = std::max(first, last_tick_ms_.load());
  const int64_t produced = produced_ms_.load();
  int32_t health = 0;
  if (from < now) {
    health = static_cast<int32_t>(static_cast<double>(produced - produced_at_last_tick_.load()) /
                                  static_cast<double>(now - from) * kHealthy);
  }
  last_tick_ms_ = now;
  produced_at_last_tick_ = produced;
  std::optional<int32_t> publish;
  {
    base::AutoLock hold(lock_);
    health_ = health;
    if (!started_)
      return;
    if (first != 0)
      publish = health;
    else if (now - start_ms_ > kNoDataGraceMs)
      publish = 0;
  }
  // Called without lock_, so a publish function may call health().
  if (publish)
    environment_.publish(*publish);
}

}  // namespace mirava
