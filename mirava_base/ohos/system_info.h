// SystemInfo: what the application's script side reports about the device
// and the application (descriptions, background state, network type), the
// bridge for what native code asks the script side (application memory,
// microphone permission), and readers of /proc for system memory and CPU use.
//
// The script side's object "MiravaSystemInfo" calls the Set... functions
// (through the script binding, on the JS thread) right after start-up;
// readers that run before see empty strings and zeros. Questions to the
// script side go through the ScriptBridge that the binding installs; without
// one they are not asked and the stored values (0 at first) are answered.
//
// Threads: every function may be called from any thread. Strings and the API
// level are guarded by the instance's lock; the numbers are atomics. No call
// blocks longer than GetMicPermission's 20 ms.
#ifndef MIRAVA_BASE_OHOS_SYSTEM_INFO_H_
#define MIRAVA_BASE_OHOS_SYSTEM_INFO_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "mirava_base/ohos/internal/cpu_usage_reader.h"
#include "mirava_base/ohos/internal/system_memory_reader.h"

namespace mirava {

using CpuUsage = ohos_internal::CpuUsage;

class SystemInfo {
 public:
  // The script side of the questions, installed by the script binding; calls
  // into script code always run on the JS thread.
  class ScriptBridge {
   public:
    virtual ~ScriptBridge() = default;
    // Posts a call of "nativeListenAppBackgroundState" to the JS thread.
    virtual void ListenAppBackgroundState() = 0;
    // Posts a call of "nativeGetAppMemoryUsage" to the JS thread and gives its
    // answer (bytes) to |on_answer| there. Never blocks.
    virtual void QueryAppMemoryUsage(base::OneShotCallback<void(int32_t)> on_answer) = 0;
    // Runs "nativeGetMicPermission" on the JS thread (inline when called
    // there), waiting at most |timeout|; false on time-out.
    virtual bool QueryMicPermission(base::TimeDelta timeout, int32_t* permission) = 0;
  };

  static constexpr char kPlatformName[] = "virazavi";
  static constexpr int32_t kPlatformCode = 22;

  // Created on first use, never destroyed.
  static SystemInfo* GetInstance();

  // Instances other than the process's one are for tests: |clock| (not
  // owned, null = the monotonic clock) times the queries, and the readers
  // read |cpu_sources| and |meminfo_path|.
  explicit SystemInfo(
      const base::TickClock* clock = nullptr,
      ohos_internal::CpuUsageReader::Sources cpu_sources = ohos_internal::CpuUsageReader::Sources(),
      std::string meminfo_path = "/proc/meminfo");

  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  void SetScriptBridge(std::shared_ptr<ScriptBridge> bridge);

  // What the script side reports ("nativeSetDeviceInfo",
  // "nativeSetApplicationInfo", "nativeSetAppBackgroundState",
  // "nativeSetNetworkType").
  void SetDeviceInfo(const std::string& info0,
                     const std::string& info1,
                     const std::string& info2,
                     const std::string& info3,
                     int32_t api_level);
  void SetApplicationInfo(const std::string& info0,
                          const std::string& info1,
                          const std::string& info2);
  // Stores the state and announces it on the main queue: event 5 of family 0
  // of the EventNotifier, with the state as value.
  void SetAppBackgroundState(uint32_t state);
  // 1 to 6; anything else is stored as 0.
  void SetNetworkType(uint32_t type);

  // Asks the script side to report background changes (once, at start-up).
  void ListenAppBackgroundState();

  uint32_t GetAppBackgroundState() const;
  uint32_t GetNetworkType() const;
  // The device's API version (0 until the script side sets it); the audio
  // devices use their fast mode from 17 on.
  int32_t GetApiVersion() const;
  std::string GetDeviceInfo2() const;
  std::string GetDeviceInfo3() const;
  std::string GetApplicationInfo1() const;

  // The application's memory use in bytes as last reported; asks the script
  // side again (without waiting) when the last question is more than 15 s
  // old, so the first call answers 0.
  int32_t GetAppMemoryUsage();
  uint32_t GetAppMemoryUsageMB();

  // The microphone permission as last answered; asked again, waiting at most
  // 20 ms, when the last question is more than 1 s old. A question that
  // times out leaves the stored answer.
  int32_t GetMicPermission();

  static const char* GetPlatformName() { return kPlatformName; }
  static int32_t GetPlatformCode() { return kPlatformCode; }
  // The platform gives no thread count of the application.
  static int32_t GetAppThreadCount() { return -1; }

  // (used MB << 32) | total MB of the system, read at most every 2 s.
  uint64_t GetSystemMemory();
  uint32_t GetSystemTotalMemoryMB();
  uint32_t GetSystemUsedMemoryMB();

  // System and process CPU use since the previous sample (see
  // CpuUsageReader).
  CpuUsage GetCpuUsage();

 private:
  int64_t NowMs() const;
  std::shared_ptr<ScriptBridge> bridge() const;
  // True when more than |interval_ms| passed since |*last_ms|, which then
  // becomes now; one caller wins when several race.
  bool ClaimQuery(std::atomic<int64_t>* last_ms, int64_t interval_ms);

  const base::TickClock* const clock_;

  mutable base::Lock lock_;
  // Guarded by |lock_|.
  std::string application_info_[3];
  std::string device_info_[4];
  int32_t api_version_ = 0;
  std::shared_ptr<ScriptBridge> bridge_;

  std::atomic<int32_t> mic_permission_{0};
  std::atomic<int64_t> permission_query_ms_{0};
  std::atomic<int32_t> app_memory_{0};
  std::atomic<uint32_t> background_state_{0};
  std::atomic<int64_t> memory_query_ms_{0};
  std::atomic<uint32_t> network_type_{0};

  ohos_internal::SystemMemoryReader memory_reader_;
  ohos_internal::CpuUsageReader cpu_reader_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_OHOS_SYSTEM_INFO_H_
