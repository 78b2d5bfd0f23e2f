// The server tables of an environment: plain values that the environment
// objects hand out as copies.
#ifndef MIRAVA_BASE_ENVIRONMENT_ENV_TABLES_H_
#define MIRAVA_BASE_ENVIRONMENT_ENV_TABLES_H_

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace mirava {

constexpr int32_t kDefaultConfigUdpPort = 9000;
constexpr int32_t kDefaultConfigTcpPort = 37528;

// Where the access service is reached.
struct AccessConfig {
  std::vector<std::string> access_ips;
  std::vector<int32_t> access_udp_ports = {8000, 8080, 16285};
  std::vector<int32_t> access_tcp_ports = {443, 13275, 23275};
  std::vector<std::string> query_hosts;
  std::vector<std::string> proxy_query_hosts;
  std::string access_public_key;
  int32_t config_udp_port = kDefaultConfigUdpPort;
  int32_t config_tcp_port = kDefaultConfigTcpPort;
};

// The log service: signing, object storage and report URLs.
struct LogConfig {
  std::string sign_url;
  std::string vlt_url;
  std::string report_url;
};

// Three lists of voice server hosts, in order of preference.
struct VoiceServers {
  std::array<std::vector<std::string>, 3> host_lists;
};

// The proxy environment: while |sdk_appid| is not 0 and |domain| is set, HTTP
// requests are rewritten to go through |domain|.
struct ProxyEnv {
  std::string domain;
  uint32_t sdk_appid = 0;
};

// Every table of one environment.
struct PlixEnvTables {
  AccessConfig access;
  LogConfig log;
  VoiceServers voice_servers;
  ProxyEnv proxy_env;
  std::vector<std::string> ping_ips;
  std::string speed_test_url;
  std::string end_report_url;
  std::string time_server;
  std::string im_server_url;
  std::string kibana_domain;
  std::string iot_domain;
};

// The tables of a live environment; empty for the custom live type.
struct LiveEnvTables {
  std::vector<std::string> remote_config_urls;
  std::vector<std::string> streaming_urls;
  std::vector<std::string> webrtc_urls;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ENVIRONMENT_ENV_TABLES_H_
