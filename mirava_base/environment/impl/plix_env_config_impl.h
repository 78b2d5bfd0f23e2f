// PlixEnvConfigImpl: the process-wide environment and the server tables the
// running system reads: the proxy environment for the HTTP request decorator,
// the end-report URL for the completion report, the NTP time server and the
// environment type for the model downloader.
//
//   PlixEnvConfigImpl::GetInstance()->SwitchEnvByAPI(app_id, "GDPR");
//   std::string ntp_host = PlixEnvConfigImpl::GetInstance()->GetTimeServer();
//
// An environment is chosen by name ("default", "Development", "Experience",
// "PSTN", "default_old", "GDPR", "NewGDPR", "IoT") or described by a custom
// JSON object (EnvJsonParser) that starts from the domestic tables.
#ifndef MIRAVA_BASE_ENVIRONMENT_IMPL_PLIX_ENV_CONFIG_IMPL_H_
#define MIRAVA_BASE_ENVIRONMENT_IMPL_PLIX_ENV_CONFIG_IMPL_H_

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/synchronization/lock.h"
#include "mirava_base/environment/env_tables.h"
#include "mirava_base/environment/env_type.h"

namespace mirava {

// Lives for the process (never destroyed). Starts with the tables of
// "default", type 0 and application id 0.
//
// Threads: every operation may be called from any thread. One lock guards
// the state: getters return copies taken under it, and a switch replaces the
// type and all tables at once, so a reader never sees half of a switch.
//
// Errors: SwitchEnvByAPI answers -1 (and changes nothing) for a missing text
// or one that is neither a known name nor a JSON object; a valid JSON object
// whose keys have the wrong JSON types changes only its well-typed keys.
class PlixEnvConfigImpl {
 public:
  static PlixEnvConfigImpl* GetInstance();

  virtual PlixEnvType GetEnvType();
  // Stores |env_config| (a name or a custom JSON text) for |sdk_app_id| and
  // switches to it; 0 on success, -1 for an invalid text. Switching the same
  // application id to the type it already has changes nothing, so a second
  // custom JSON for it is stored but not applied.
  virtual int32_t SwitchEnvByAPI(uint32_t sdk_app_id, const char* env_config);
  // Switches to the config stored for |sdk_app_id|, else the one stored for
  // application id 0, else the environment its range implies
  // (1590000000..1599999999 "IoT", below 1400000000 "NewGDPR", else
  // "default").
  virtual void SelectEnvForSdkAppId(uint32_t sdk_app_id);
  virtual AccessConfig GetAccessConfig();
  virtual LogConfig GetLogConfig();
  virtual VoiceServers GetVoiceServers();
  virtual ProxyEnv GetProxyEnv();
  virtual std::vector<std::string> GetPingIpList();
  virtual std::string GetSpeedTestUrl();
  virtual std::string GetEndReportUrl();
  virtual std::string GetTimeServer();
  virtual std::string GetImServerUrl();
  virtual std::string GetKibanaDomain();
  virtual std::string GetIotDomain();
  virtual ~PlixEnvConfigImpl();

 protected:
  // Tests make their own instances.
  PlixEnvConfigImpl();

 private:
  PlixEnvConfigImpl(const PlixEnvConfigImpl&) = delete;
  PlixEnvConfigImpl& operator=(const PlixEnvConfigImpl&) = delete;

  void ApplyEnvLocked(uint32_t sdk_app_id, const std::string& env_config);

  base::Lock lock_;
  PlixEnvType type_ = kPlixEnvDefault;                     // guarded by |lock_|
  uint32_t sdk_app_id_ = 0;                                // guarded by |lock_|
  std::unordered_map<uint32_t, std::string> env_configs_;  // guarded by |lock_|
  PlixEnvTables tables_;                                   // guarded by |lock_|
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ENVIRONMENT_IMPL_PLIX_ENV_CONFIG_IMPL_H_
