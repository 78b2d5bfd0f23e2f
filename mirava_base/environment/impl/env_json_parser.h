// EnvJsonParser: reads the custom environment that an application describes
// in JSON and applies it to a set of tables.
//
//   {"disable_buildin_env": true,
//    "plix_env": {"access_ip": ["..."], "access_udp_ports": [8000],
//                 "access_tcp_ports": [443], "config_udp_port": 9000,
//                 "config_tcp_port": 37528, "access_host": "...",
//                 "access_public_key": "...", "speed_test": {"req_url": "..."},
//                 "end_report": "..."},
//    "log_env": {"sign_url": "...", "vlt_url": "...", "report_url": "..."},
//    "ping_env": {"ip_list": ["..."]},
//    "kibana_env": {"domain": "..."},
//    "proxy_env": {"domain": "...", "sdk_appid": 1400000001},
//    "iot_env": {"domain": "..."}}
//
// Every key is optional. A key whose value has another JSON type is ignored,
// as are keys not listed; list items of the wrong type are skipped.
//
// Pure functions; any thread.
#ifndef MIRAVA_BASE_ENVIRONMENT_IMPL_ENV_JSON_PARSER_H_
#define MIRAVA_BASE_ENVIRONMENT_IMPL_ENV_JSON_PARSER_H_

#include <optional>
#include <string>

#include "base/values.h"
#include "mirava_base/environment/env_tables.h"

namespace mirava {

class EnvJsonParser {
 public:
  EnvJsonParser() = delete;

  // The JSON object |text| holds (nesting limit 200); nothing when the text
  // is not JSON or its top level is not an object.
  static std::optional<base::Value> ParseObject(const std::string& text);

  // Applies the custom environment |root| (an object) to |tables|, which hold
  // the built-in tables to start from: "disable_buildin_env" first empties
  // them (EmptyPlixTables), then the other keys replace what they name.
  static void Apply(const base::Value& root, PlixEnvTables* tables);
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ENVIRONMENT_IMPL_ENV_JSON_PARSER_H_
