// The custom environment JSON. Applying it to the built-in tables succeeds
// whatever it holds, and applying it a second time changes nothing: every
// key replaces what it names.
#include <optional>
#include <string>
#include <tuple>

#include "fuzz/fuzz_target.h"
#include "mirava_base/environment/env_type.h"
#include "mirava_base/environment/impl/builtin_env_tables.h"
#include "mirava_base/environment/impl/env_json_parser.h"

namespace {

auto Fields(const mirava::PlixEnvTables& t) {
  return std::tie(t.access.access_ips, t.access.access_udp_ports, t.access.access_tcp_ports,
                  t.access.query_hosts, t.access.proxy_query_hosts, t.access.access_public_key,
                  t.access.config_udp_port, t.access.config_tcp_port, t.log.sign_url, t.log.vlt_url,
                  t.log.report_url, t.voice_servers.host_lists, t.proxy_env.domain,
                  t.proxy_env.sdk_appid, t.ping_ips, t.speed_test_url, t.end_report_url,
                  t.time_server, t.im_server_url, t.kibana_domain, t.iot_domain);
}

}  // namespace

MIRAVA_FUZZ_TARGET(env_json) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<base::Value> root = mirava::EnvJsonParser::ParseObject(text);
  if (!root)
    return 0;
  FUZZ_CHECK(root->type() == base::Value::Type::kDictionary);
  mirava::PlixEnvTables once = mirava::BuildBuiltinPlixTables(mirava::kPlixEnvCustom);
  mirava::EnvJsonParser::Apply(*root, &once);
  mirava::PlixEnvTables twice = once;
  mirava::EnvJsonParser::Apply(*root, &twice);
  FUZZ_CHECK(Fields(once) == Fields(twice));
  return 0;
}
