// NtpSettings: the NTP server host and port that a synchronisation starts
// from when no hosts were added: the current environment's time server
// (PlixEnvConfigImpl::GetTimeServer) and port 123. Only tests set others (a
// local server), through SetNtpSettingsForTesting; production never does.
#ifndef MIRAVA_BASE_NTP_NTP_SETTINGS_H_
#define MIRAVA_BASE_NTP_NTP_SETTINGS_H_

#include <stdint.h>

#include <string>

namespace mirava {

// The standard NTP port.
constexpr uint16_t kNtpServerPort = 123;
// The empty host: follow the environment's time server.
extern const char kDefaultNtpServerHost[];

struct NtpSettings {
  // A host name or an IP literal; empty for the environment's time server,
  // which GetNtpSettings fills in.
  std::string host = kDefaultNtpServerHost;
  // The UDP port of every NTP host, this one and the added ones.
  uint16_t port = kNtpServerPort;
};

// Threads: both may be called from any thread; readers get a copy taken under
// a lock. The time manager reads the host when a sync starts while it knows
// no host yet, and keeps the host once it resolved; the port applies to every
// host resolved after the change.
NtpSettings GetNtpSettings();
// For tests only.
void SetNtpSettingsForTesting(const NtpSettings& settings);

}  // namespace mirava

#endif  // MIRAVA_BASE_NTP_NTP_SETTINGS_H_
