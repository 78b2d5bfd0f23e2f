// BaseConfig: the base library's own configuration keys, in a fixed order,
// and how each is read from the ConfigCenter.
//
//   int32_t seconds = BaseConfig::GetInstance()->GetInt(BaseConfig::kNtpSyncIntervalSeconds);
//
// Threads: any thread (the table is immutable once built; reads go through
// the thread-safe ConfigCenter). Ownership: the instance lives for the
// process.
#ifndef MIRAVA_BASE_CONFIG_CENTER_BASE_CONFIG_H_
#define MIRAVA_BASE_CONFIG_CENTER_BASE_CONFIG_H_

#include <stdint.h>

#include <string>

namespace mirava {

class ConfigCenter;

class BaseConfig {
 public:
  // Indexes into the key table, in the table's order.
  enum Key : int32_t {
    kCrashReportEnabled = 0,                // no reader
    kVideoDecoderBeginReuseThreshold = 1,   // int, default 8
    kVideoRenderBeginReuseThreshold = 2,    // int, default -1
    kNetworkRemoteBeginReuseThreshold = 3,  // int, default 8
    kQualitySamplingInspectExtension = 4,   // no reader
    kHttpClientGlobalUserAgent = 5,         // string, default ""
    kReliableReportCacheOption = 6,         // int, default 2
    kNtpSyncIntervalSeconds = 7,            // int, default 3600
    kEnableOnlineLogReport = 8,             // int, default 0
    kDeviceCpuScore = 9,                    // no reader
    kDisableMonitorReport = 10,             // no reader
    kKeyCount = 11,
  };

  // Built on first call, over ConfigCenter::GetInstance().
  static BaseConfig* GetInstance();

  // A table read from |center| (tests and tools).
  explicit BaseConfig(ConfigCenter* center);

  BaseConfig(const BaseConfig&) = delete;
  BaseConfig& operator=(const BaseConfig&) = delete;

  // The dotted key text; "" for an index outside the table.
  const char* KeyName(Key key) const;
  // The key's integer with its built-in default (0 for keys that are not
  // read as integers).
  int32_t GetInt(Key key) const;
  // The key's string with its built-in default ("" for keys that are not
  // read as strings).
  std::string GetString(Key key) const;

 private:
  ConfigCenter* const center_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CONFIG_CENTER_BASE_CONFIG_H_
