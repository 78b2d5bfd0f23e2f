/*
 * Holds one set of live server tables and replaces it whole, under one lock. A switch by text
 * checks the text and builds its tables before it touches any member, so a refused text leaves the
 * state alone. Once a switch has stored its text, SetEnvType has no more effect, so the order in
 * which the two are called decides which one wins.
 */
#include "mirava_base/environment/impl/live_env_config_impl.h"

#include "mirava_base/environment/impl/builtin_env_tables.h"
#include "mirava_base/environment/impl/env_json_parser.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

LiveEnvConfigImpl* LiveEnvConfigImpl::GetInstance() {
  static LiveEnvConfigImpl* instance = new LiveEnvConfigImpl;
  return instance;
}

LiveEnvConfigImpl::LiveEnvConfigImpl() : tables_(BuildBuiltinLiveTables(kLiveEnvDefault)) {}

LiveEnvConfigImpl::~LiveEnvConfigImpl() = default;

int32_t LiveEnvConfigImpl::GetEnvType() {
  base::AutoLock lock(lock_);
  return live_type_;
}

void LiveEnvConfigImpl::SetEnvType(int32_t live_type) {
  base::AutoLock lock(lock_);
  // The stored text doubles as the "switched" flag; SwitchEnvByAPI refuses an empty text, so
  // non-empty means that a switch succeeded.
  if (!env_config_.empty())
    return;
  tables_ = BuildBuiltinLiveTables(live_type);
  live_type_ = live_type;
}

int32_t LiveEnvConfigImpl::SwitchEnvByAPI(const char* env_config) {
  if (!env_config || !*env_config) {
    LogPrintfPlain(0, __FILE__, __LINE__, "SwitchEnv failed: env_config is null");
    return -1;
  }
  LogPrintfPlain(0, __FILE__, __LINE__, "SwitchEnvByAPI env_config:%s", env_config);
  const std::string text(env_config);
  const int32_t live_type = ToLiveEnvType(ParseEnvType(text));
  // The parse is only a check: nothing from the object is carried into the tables.
  if (live_type == kLiveEnvCustom && !EnvJsonParser::ParseObject(text)) {
    LogPrintfPlain(1, __FILE__, __LINE__, "SwitchEnvByAPI failed, env_config is invalid.");
    return -1;
  }
  // Built before the lock is taken, so readers wait only for the assignments.
  LiveEnvTables tables = BuildBuiltinLiveTables(live_type);
  base::AutoLock lock(lock_);
  env_config_ = text;
  tables_ = std::move(tables);
  live_type_ = live_type;
  return 0;
}

std::vector<std::string> LiveEnvConfigImpl::GetRemoteConfigTable() {
  base::AutoLock lock(lock_);
  return tables_.remote_config_urls;
}

std::vector<std::string> LiveEnvConfigImpl::GetStreamingServerTable() {
  base::AutoLock lock(lock_);
  return tables_.streaming_urls;
}

std::vector<std::string> LiveEnvConfigImpl::GetWebrtcServerTable() {
  base::AutoLock lock(lock_);
  return tables_.webrtc_urls;
}

}  // namespace mirava
