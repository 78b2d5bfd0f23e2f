/*
 * Remembers an environment text per application id and keeps the tables of the one currently
 * applied. SwitchEnvByAPI stores a text and applies it, while SelectEnvForSdkAppId only looks a
 * text up or derives a name; both end in ApplyEnvLocked, which replaces type, id and tables in one
 * locked step. The getters read whatever was applied last, for whichever application id that was.
 */
#include "mirava_base/environment/impl/plix_env_config_impl.h"

#include <optional>

#include "base/values.h"
#include "mirava_base/environment/impl/builtin_env_tables.h"
#include "mirava_base/environment/impl/env_json_parser.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// Application id ranges that imply an environment when none was stored.
constexpr uint32_t kIotAppIdFirst = 1590000000;
constexpr uint32_t kIotAppIdLast = 1599999999;
constexpr uint32_t kDomesticAppIdFirst = 1400000000;

// For example, 1595000000 gives the IoT name and 1300000000 the NewGdpr one, while 1400000000 and
// 1600000000 both give the default.
const char* EnvNameForAppId(uint32_t sdk_app_id) {
  if (sdk_app_id >= kIotAppIdFirst && sdk_app_id <= kIotAppIdLast)
    return EnvTypeName(kPlixEnvIot);
  if (sdk_app_id < kDomesticAppIdFirst)
    return EnvTypeName(kPlixEnvNewGdpr);
  return EnvTypeName(kPlixEnvDefault);
}

}  // namespace

PlixEnvConfigImpl* PlixEnvConfigImpl::GetInstance() {
  static PlixEnvConfigImpl* instance = new PlixEnvConfigImpl;
  return instance;
}

PlixEnvConfigImpl::PlixEnvConfigImpl() : tables_(BuildBuiltinPlixTables(kPlixEnvDefault)) {}

PlixEnvConfigImpl::~PlixEnvConfigImpl() = default;

PlixEnvType PlixEnvConfigImpl::GetEnvType() {
  base::AutoLock lock(lock_);
  return type_;
}

int32_t PlixEnvConfigImpl::SwitchEnvByAPI(uint32_t sdk_app_id, const char* env_config) {
  if (!env_config) {
    LogPrintfPlain(0, __FILE__, __LINE__, "SwitchEnv failed: env_config is null");
    return -1;
  }
  LogPrintfPlain(0, __FILE__, __LINE__, "SwitchEnvByAPI, sdkappid:%u, env_config:%s", sdk_app_id,
                 env_config);
  const std::string text(env_config);
  // A name outside the table is taken for JSON, so an unknown word fails here.
  if (ParseEnvType(text) == kPlixEnvCustom && !EnvJsonParser::ParseObject(text)) {
    LogPrintfPlain(1, __FILE__, __LINE__, "SwitchEnvByAPI failed, env_config is invalid.");
    return -1;
  }
  base::AutoLock lock(lock_);
  // Stored even when ApplyEnvLocked then returns early, so a later SelectEnvForSdkAppId, coming
  // back from another id, applies this newest text.
  env_configs_[sdk_app_id] = text;
  ApplyEnvLocked(sdk_app_id, text);
  return 0;
}

void PlixEnvConfigImpl::SelectEnvForSdkAppId(uint32_t sdk_app_id) {
  base::AutoLock lock(lock_);
  auto stored = env_configs_.find(sdk_app_id);
  if (stored == env_configs_.end())
    stored = env_configs_.find(0);
  // The implied environment is passed on as a name, so stored and implied choices take the same
  // path. It is not added to the map, so a text stored later for this id or for id 0 still takes
  // precedence.
  const std::string text =
      stored != env_configs_.end() ? stored->second : EnvNameForAppId(sdk_app_id);
  ApplyEnvLocked(sdk_app_id, text);
}

AccessConfig PlixEnvConfigImpl::GetAccessConfig() {
  base::AutoLock lock(lock_);
  return tables_.access;
}

LogConfig PlixEnvConfigImpl::GetLogConfig() {
  base::AutoLock lock(lock_);
  return tables_.log;
}

VoiceServers PlixEnvConfigImpl::GetVoiceServers() {
  base::AutoLock lock(lock_);
  return tables_.voice_servers;
}

ProxyEnv PlixEnvConfigImpl::GetProxyEnv() {
  base::AutoLock lock(lock_);
  return tables_.proxy_env;
}

std::vector<std::string> PlixEnvConfigImpl::GetPingIpList() {
  base::AutoLock lock(lock_);
  return tables_.ping_ips;
}

std::string PlixEnvConfigImpl::GetSpeedTestUrl() {
  base::AutoLock lock(lock_);
  return tables_.speed_test_url;
}

std::string PlixEnvConfigImpl::GetEndReportUrl() {
  base::AutoLock lock(lock_);
  return tables_.end_report_url;
}

std::string PlixEnvConfigImpl::GetTimeServer() {
  base::AutoLock lock(lock_);
  return tables_.time_server;
}

std::string PlixEnvConfigImpl::GetImServerUrl() {
  base::AutoLock lock(lock_);
  return tables_.im_server_url;
}

std::string PlixEnvConfigImpl::GetKibanaDomain() {
  base::AutoLock lock(lock_);
  return tables_.kibana_domain;
}

std::string PlixEnvConfigImpl::GetIotDomain() {
  base::AutoLock lock(lock_);
  return tables_.iot_domain;
}

// The caller holds the lock, since this reads and writes the guarded members without taking it.
void PlixEnvConfigImpl::ApplyEnvLocked(uint32_t sdk_app_id, const std::string& env_config) {
  const PlixEnvType type = ParseEnvType(env_config);
  // Both must match to skip the work: two ids may each have their own custom text, so an equal
  // type alone does not mean equal tables. Id 0 with the default type matches the initial state,
  // whose tables the constructor built.
  if (sdk_app_id == sdk_app_id_ && type == type_)
    return;
  // A stored custom text was checked when it was stored; one that no longer
  // parses (it cannot happen today) leaves everything as it is.
  std::optional<base::Value> custom;
  if (type == kPlixEnvCustom) {
    custom = EnvJsonParser::ParseObject(env_config);
    if (!custom)
      return;
  }
  // Logged before the assignment below, while type_ still names the old environment.
  LogPrintfPlain(0, __FILE__, __LINE__, "PlixEnvType Switch from %s to %s", EnvTypeName(type_),
                 EnvTypeName(type));
  type_ = type;
  sdk_app_id_ = sdk_app_id;
  // Custom keys are laid over a complete built-in set, so whatever the object leaves out keeps its
  // built-in value. The work is done on a local copy and moved in at the end.
  PlixEnvTables tables = BuildBuiltinPlixTables(type);
  if (custom)
    EnvJsonParser::Apply(*custom, &tables);
  tables_ = std::move(tables);
}

}  // namespace mirava
