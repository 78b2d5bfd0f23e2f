/*
 * Keeps the latest facts reported by the script side and serves them to native callers, next to
 * memory and CPU figures from two readers. Reports arrive through the Set functions: strings, API
 * level and bridge are kept under lock_, numbers in relaxed atomics. Questions in the other
 * direction take the bridge, pass the rate limit in ClaimQuery and then return whatever the atomic
 * holds; the memory answer arrives later by callback, the permission is waited for briefly.
 * SetScriptBridge has to come before ListenAppBackgroundState, which does nothing without a
 * bridge.
 */
#include "mirava_base/ohos/system_info.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/time/default_tick_clock.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"

namespace mirava {

namespace {

constexpr int64_t kMemoryQueryIntervalMs = 15000;
constexpr int64_t kPermissionQueryIntervalMs = 1000;
constexpr base::TimeDelta kPermissionQueryTimeout = base::TimeDelta::FromMilliseconds(20);
constexpr uint32_t kMaxNetworkType = 6;

}  // namespace

// static
SystemInfo* SystemInfo::GetInstance() {
  static SystemInfo* const instance = new SystemInfo();  // lives for the process
  return instance;
}

SystemInfo::SystemInfo(const base::TickClock* clock,
                       ohos_internal::CpuUsageReader::Sources cpu_sources,
                       std::string meminfo_path)
    : clock_(clock != nullptr ? clock : base::DefaultTickClock::GetInstance()),
      memory_reader_(std::move(meminfo_path), clock),
      cpu_reader_([&cpu_sources, clock] {
        // A clock already set in the sources wins over |clock|; the gap is filled before the
        // sources move into the reader.
        if (cpu_sources.clock == nullptr)
          cpu_sources.clock = clock;
        return std::move(cpu_sources);
      }()) {}

// A caller in the middle of a question holds its own reference from bridge(), so replacing the
// bridge here does not destroy the one in use.
void SystemInfo::SetScriptBridge(std::shared_ptr<ScriptBridge> bridge) {
  base::AutoLock hold(lock_);
  bridge_ = std::move(bridge);
}

void SystemInfo::SetDeviceInfo(const std::string& info0,
                               const std::string& info1,
                               const std::string& info2,
                               const std::string& info3,
                               int32_t api_level) {
  // One hold covers the five values, so no getter sees a half-written string. Two getter calls
  // lock separately and may straddle a new report.
  base::AutoLock hold(lock_);
  device_info_[0] = info0;
  device_info_[1] = info1;
  device_info_[2] = info2;
  device_info_[3] = info3;
  api_version_ = api_level;
}

void SystemInfo::SetApplicationInfo(const std::string& info0,
                                    const std::string& info1,
                                    const std::string& info2) {
  base::AutoLock hold(lock_);
  application_info_[0] = info0;
  application_info_[1] = info1;
  application_info_[2] = info2;
}

void SystemInfo::SetAppBackgroundState(uint32_t state) {
  // The state is bound into the task, so each notification carries the value of its own call even
  // if a later call has changed background_state_ by then.
  PostTaskToMainQueue(FROM_HERE, base::BindOnce(&NotifyEvent, 0, kEventAppBackgroundState,
                                                static_cast<uint64_t>(state)));
  background_state_.store(state, std::memory_order_relaxed);
}

void SystemInfo::SetNetworkType(uint32_t type) {
  network_type_.store(type >= 1 && type <= kMaxNetworkType ? type : 0, std::memory_order_relaxed);
}

void SystemInfo::ListenAppBackgroundState() {
  if (const std::shared_ptr<ScriptBridge> script = bridge())
    script->ListenAppBackgroundState();
}

uint32_t SystemInfo::GetAppBackgroundState() const {
  return background_state_.load(std::memory_order_relaxed);
}

uint32_t SystemInfo::GetNetworkType() const {
  return network_type_.load(std::memory_order_relaxed);
}

int32_t SystemInfo::GetApiVersion() const {
  base::AutoLock hold(lock_);
  return api_version_;
}

std::string SystemInfo::GetDeviceInfo2() const {
  base::AutoLock hold(lock_);
  return device_info_[2];
}

std::string SystemInfo::GetDeviceInfo3() const {
  base::AutoLock hold(lock_);
  return device_info_[3];
}

std::string SystemInfo::GetApplicationInfo1() const {
  base::AutoLock hold(lock_);
  return application_info_[1];
}

int32_t SystemInfo::GetAppMemoryUsage() {
  // The bridge is copied out first and called without lock_, so script code that reports back
  // through a Set function during the call does not deadlock.
  const std::shared_ptr<ScriptBridge> script = bridge();
  if (script && ClaimQuery(&memory_query_ms_, kMemoryQueryIntervalMs)) {
    // The instance lives for the process (tests keep theirs until the
    // bridge is gone), so the answer may refer to it directly.
    script->QueryAppMemoryUsage(base::BindOnce(
        [](SystemInfo* self, int32_t bytes) {
          self->app_memory_.store(bytes, std::memory_order_relaxed);
        },
        this));
  }
  return app_memory_.load(std::memory_order_relaxed);
}

uint32_t SystemInfo::GetAppMemoryUsageMB() {
  // The unsigned cast keeps the shift from copying a sign bit: 157286400 bytes give 150, and a
  // negative count reads as 2048 or more.
  return static_cast<uint32_t>(GetAppMemoryUsage()) >> 20;
}

int32_t SystemInfo::GetMicPermission() {
  const std::shared_ptr<ScriptBridge> script = bridge();
  // The claim is taken before the answer is known, so a question that times out also uses up its
  // interval and is not repeated at once.
  if (script && ClaimQuery(&permission_query_ms_, kPermissionQueryIntervalMs)) {
    int32_t permission = 0;
    if (script->QueryMicPermission(kPermissionQueryTimeout, &permission))
      mic_permission_.store(permission, std::memory_order_relaxed);
  }
  return mic_permission_.load(std::memory_order_relaxed);
}

uint64_t SystemInfo::GetSystemMemory() {
  return memory_reader_.GetSystemMemory();
}

uint32_t SystemInfo::GetSystemTotalMemoryMB() {
  // The cast keeps the low 32 bits, the total. Callers that need total and used from the same
  // sample should split one GetSystemMemory result, since two calls may straddle a refresh.
  return static_cast<uint32_t>(GetSystemMemory());
}

uint32_t SystemInfo::GetSystemUsedMemoryMB() {
  return static_cast<uint32_t>(GetSystemMemory() >> 32);
}

CpuUsage SystemInfo::GetCpuUsage() {
  return cpu_reader_.GetCpuUsage();
}

int64_t SystemInfo::NowMs() const {
  return clock_->NowTicks().ToInternalValue() / 1000;
}

std::shared_ptr<SystemInfo::ScriptBridge> SystemInfo::bridge() const {
  base::AutoLock hold(lock_);
  return bridge_;
}

// With an interval of 15000 and a last question at 20000, a call at 35000 is refused and one at
// 35001 claims. The strong exchange matters: a weak one may fail without a rival, and then nobody
// would ask.
bool SystemInfo::ClaimQuery(std::atomic<int64_t>* last_ms, int64_t interval_ms) {
  const int64_t now = NowMs();
  int64_t last = last_ms->load(std::memory_order_relaxed);
  if (now - last <= interval_ms)
    return false;
  return last_ms->compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace mirava
