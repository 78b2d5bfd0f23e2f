// HttpClientConfig: the settings of one HTTP client, copied by value into the
// client at creation and by HttpClient::UpdateConfig.
#ifndef MIRAVA_BASE_HTTP_HTTP_CLIENT_CONFIG_H_
#define MIRAVA_BASE_HTTP_HTTP_CLIENT_CONFIG_H_

#include <stdint.h>

#include <string>

namespace mirava {

// A plain value. Durations are milliseconds, speeds bytes per second.
struct HttpClientConfig {
  // Limit of the connection phase (TCP and TLS handshakes).
  int32_t connect_timeout_ms = 10000;
  // A transfer moving less than 1 byte per second for this long (in whole
  // seconds, rounded down) is aborted with 1004. Also the keep-alive idle
  // time when that is above 120 s.
  int32_t stall_timeout_ms = 10000;
  // Carried with the settings; no overall transfer limit is applied.
  int32_t transfer_timeout_ms = 10000;
  // TCP keep-alive probes on the connection.
  bool keep_alive = false;
  // Receive limit; 0 or less is unlimited.
  int32_t max_recv_speed = 0;
  // When not empty, every transfer of the client goes through this SOCKS5
  // proxy, which also resolves the host names.
  std::string socks5_host;
  uint16_t socks5_port = 0;
  // Given to the proxy only when the user is not empty.
  std::string socks5_user;
  std::string socks5_password;
  // Not 0: the transfer library's trace goes to the log at verbose level.
  // Also the network interface type asked of the platform.
  int32_t verbose = 0;
  // TLS trust: a PEM file of CA certificates that server (and HTTPS proxy)
  // certificates must chain to. Empty uses the system's trust store. Peers
  // and host names are always verified.
  std::string ca_bundle_path;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_HTTP_CLIENT_CONFIG_H_
