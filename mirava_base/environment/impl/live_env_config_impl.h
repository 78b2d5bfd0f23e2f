// LiveEnvConfigImpl: the process-wide live environment type and its tables
// (remote configuration, live streaming, WebRTC signalling). It follows the
// SDK's environment (SetEnvType) until an application switches it itself.
#ifndef MIRAVA_BASE_ENVIRONMENT_IMPL_LIVE_ENV_CONFIG_IMPL_H_
#define MIRAVA_BASE_ENVIRONMENT_IMPL_LIVE_ENV_CONFIG_IMPL_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "mirava_base/environment/env_tables.h"
#include "mirava_base/environment/env_type.h"

namespace mirava {

// Lives for the process (never destroyed); starts with live type 0 and its
// tables.
//
// Threads: every operation may be called from any thread; the state is
// guarded by one lock and getters return copies.
//
// Errors: SwitchEnvByAPI answers -1 (and changes nothing) for a missing or
// empty text and for one that is neither an environment name nor a JSON
// object.
class LiveEnvConfigImpl {
 public:
  static LiveEnvConfigImpl* GetInstance();

  // The current live type (kLiveEnv... of env_type.h).
  virtual int32_t GetEnvType();
  // Makes |live_type| current with its built-in tables, unless an
  // application has switched the environment (SwitchEnvByAPI); then nothing.
  virtual void SetEnvType(int32_t live_type);
  // Switches to the live type of |env_config| (ToLiveEnvType of the name; a
  // custom JSON object gives the custom type, whose tables are empty) and
  // keeps the text, which stops SetEnvType from changing it. 0 or -1.
  virtual int32_t SwitchEnvByAPI(const char* env_config);
  virtual std::vector<std::string> GetRemoteConfigTable();
  virtual std::vector<std::string> GetStreamingServerTable();
  virtual std::vector<std::string> GetWebrtcServerTable();
  virtual ~LiveEnvConfigImpl();

 protected:
  // Tests make their own instances.
  LiveEnvConfigImpl();

 private:
  LiveEnvConfigImpl(const LiveEnvConfigImpl&) = delete;
  LiveEnvConfigImpl& operator=(const LiveEnvConfigImpl&) = delete;

  base::Lock lock_;
  int32_t live_type_ = kLiveEnvDefault;  // guarded by |lock_|
  std::string env_config_;               // guarded by |lock_|; empty until a switch
  LiveEnvTables tables_;                 // guarded by |lock_|
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ENVIRONMENT_IMPL_LIVE_ENV_CONFIG_IMPL_H_
