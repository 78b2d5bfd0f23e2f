/*
 * Overlays an application's JSON description on a set of server tables. ParseObject turns the text
 * into a dictionary, and Apply then walks its sections and writes the values it finds straight
 * into the tables passed in. The small finders return nothing for a missing key or a wrong type,
 * and the callers then leave the field alone, which is how built-in values survive a partial
 * description.
 */
#include "mirava_base/environment/impl/env_json_parser.h"

#include <stdint.h>

#include <vector>

#include "base/json/json_reader.h"
#include "mirava_base/environment/impl/builtin_env_tables.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int kEnvJsonNestingLimit = 200;

// A bool, or any integer kind (non-zero is true); nothing for other kinds.
std::optional<bool> FindFlag(const base::Value& dict, const char* key) {
  if (std::optional<bool> flag = dict.FindBoolKey(key))
    return flag;
  if (std::optional<int64_t> number = dict.FindInt64Key(key))
    return *number != 0;
  return std::nullopt;
}

// The string items of the list under |key|; nothing when there is no list.
std::optional<std::vector<std::string>> FindStrings(const base::Value& dict, const char* key) {
  // An empty list, or one without any string, still returns a vector, just an empty one. Callers
  // can thus tell "no list" from "a list with nothing usable".
  const base::Value* list = dict.FindListKey(key);
  if (!list)
    return std::nullopt;
  std::vector<std::string> strings;
  for (const base::Value& item : list->GetList()) {
    if (item.type() == base::Value::Type::kString)
      strings.push_back(item.GetString());
  }
  return strings;
}

// The int32 items of the list under |key|; nothing when there is no list.
std::optional<std::vector<int32_t>> FindInts(const base::Value& dict, const char* key) {
  const base::Value* list = dict.FindListKey(key);
  if (!list)
    return std::nullopt;
  std::vector<int32_t> ints;
  for (const base::Value& item : list->GetList()) {
    // Only items the reader stored as int32 count; a number written as a string or with a fraction
    // is skipped.
    if (item.type() == base::Value::Type::kInt32)
      ints.push_back(item.GetInt());
  }
  return ints;
}

// An empty string in the JSON does overwrite the field; only a missing or non-string value keeps
// the old one.
void AssignString(const base::Value& dict, const char* key, std::string* out) {
  if (const std::string* value = dict.FindStringKey(key))
    *out = *value;
}

// The access argument points into the same tables object. An empty list here replaces the built-in
// one, so "access_ip": [] leaves no access address.
void ApplyPlixEnv(const base::Value& plix_env, AccessConfig* access, PlixEnvTables* tables) {
  if (auto ips = FindStrings(plix_env, "access_ip"))
    access->access_ips = std::move(*ips);
  if (auto ports = FindInts(plix_env, "access_udp_ports"))
    access->access_udp_ports = std::move(*ports);
  if (auto ports = FindInts(plix_env, "access_tcp_ports"))
    access->access_tcp_ports = std::move(*ports);
  if (std::optional<int32_t> port = plix_env.FindIntKey("config_udp_port"))
    access->config_udp_port = *port;
  if (std::optional<int32_t> port = plix_env.FindIntKey("config_tcp_port"))
    access->config_tcp_port = *port;
  if (const std::string* host = plix_env.FindStringKey("access_host")) {
    // A single host takes the place of both query lists, so no built-in proxy host stays in use
    // beside it. An empty host leaves both lists empty.
    access->proxy_query_hosts.clear();
    access->query_hosts.clear();
    if (!host->empty())
      access->query_hosts.push_back(*host);
  }
  AssignString(plix_env, "access_public_key", &access->access_public_key);
  if (const base::Value* speed_test = plix_env.FindDictKey("speed_test"))
    AssignString(*speed_test, "req_url", &tables->speed_test_url);
  AssignString(plix_env, "end_report", &tables->end_report_url);
}

void ApplyProxyEnv(const base::Value& proxy_env, ProxyEnv* out) {
  AssignString(proxy_env, "domain", &out->domain);
  // Application ids are unsigned 32-bit: the reader keeps those above the
  // int32 range as uint32.
  const base::Value* app_id = proxy_env.FindKey("sdk_appid");
  // 1400000001 fits int32 and arrives here, while 3000000000 is above 2147483647 and takes the
  // uint32 branch. Otherwise the previous id stays, but the domain has already been replaced.
  if (app_id && app_id->type() == base::Value::Type::kInt32) {
    out->sdk_appid = static_cast<uint32_t>(app_id->GetInt());
  } else if (app_id && app_id->type() == base::Value::Type::kUint32) {
    out->sdk_appid = app_id->GetUint();
  } else {
    LogPrintfPlain(1, __FILE__, __LINE__,
                   "No valid sdk_appid in proxy_env, which must be int type.");
  }
}

}  // namespace

std::optional<base::Value> EnvJsonParser::ParseObject(const std::string& text) {
  std::optional<base::Value> root =
      base::JsonReader::Read(text.data(), text.size(), 0, kEnvJsonNestingLimit);
  // Valid JSON such as an array or a bare number is refused too, because Apply looks up keys in a
  // dictionary.
  if (!root || root->type() != base::Value::Type::kDictionary)
    return std::nullopt;
  return root;
}

void EnvJsonParser::Apply(const base::Value& root, PlixEnvTables* tables) {
  // Has to come first: run later, it would wipe the values taken from the other sections.
  if (FindFlag(root, "disable_buildin_env").value_or(false))
    *tables = EmptyPlixTables();

  if (const base::Value* plix_env = root.FindDictKey("plix_env"))
    ApplyPlixEnv(*plix_env, &tables->access, tables);

  if (const base::Value* log_env = root.FindDictKey("log_env")) {
    AssignString(*log_env, "sign_url", &tables->log.sign_url);
    AssignString(*log_env, "vlt_url", &tables->log.vlt_url);
    AssignString(*log_env, "report_url", &tables->log.report_url);
  }
  if (const base::Value* ping_env = root.FindDictKey("ping_env")) {
    auto ips = FindStrings(*ping_env, "ip_list");
    // Unlike the access lists, an empty ping list is ignored and the present addresses stay.
    if (ips && !ips->empty())
      tables->ping_ips = std::move(*ips);
  }
  if (const base::Value* kibana_env = root.FindDictKey("kibana_env"))
    AssignString(*kibana_env, "domain", &tables->kibana_domain);
  if (const base::Value* proxy_env = root.FindDictKey("proxy_env"))
    ApplyProxyEnv(*proxy_env, &tables->proxy_env);
  if (const base::Value* iot_env = root.FindDictKey("iot_env"))
    AssignString(*iot_env, "domain", &tables->iot_domain);
}

}  // namespace mirava
