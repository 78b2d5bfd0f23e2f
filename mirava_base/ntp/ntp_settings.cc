#include "mirava_base/ntp/ntp_settings.h"

#include "base/synchronization/lock.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"

namespace mirava {

const char kDefaultNtpServerHost[] = "";

namespace {

struct SettingsHolder {
  base::Lock lock;
  NtpSettings settings;  // guarded by |lock|
};

// Built on first use and kept for the process, so that readers on any thread
// never see it destroyed.
SettingsHolder& Holder() {
  static SettingsHolder* holder = new SettingsHolder;
  return *holder;
}

}  // namespace

NtpSettings GetNtpSettings() {
  NtpSettings settings;
  {
    SettingsHolder& holder = Holder();
    base::AutoLock lock(holder.lock);
    settings = holder.settings;
  }
  if (settings.host.empty())
    settings.host = PlixEnvConfigImpl::GetInstance()->GetTimeServer();
  return settings;
}

void SetNtpSettingsForTesting(const NtpSettings& settings) {
  SettingsHolder& holder = Holder();
  base::AutoLock lock(holder.lock);
  holder.settings = settings;
}

}  // namespace mirava
