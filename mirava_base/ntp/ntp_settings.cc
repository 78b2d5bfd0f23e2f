#include "mirava_base/ntp/ntp_settings.h"

#include "base/synchronization/lock.h"

namespace mirava {

const char kDefaultNtpServerHost[] = "pool.ntp.org";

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
  SettingsHolder& holder = Holder();
  base::AutoLock lock(holder.lock);
  return holder.settings;
}

void SetNtpSettings(const NtpSettings& settings) {
  SettingsHolder& holder = Holder();
  base::AutoLock lock(holder.lock);
  holder.settings = settings;
}

}  // namespace mirava
