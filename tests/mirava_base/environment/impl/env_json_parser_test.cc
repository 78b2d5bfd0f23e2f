/*
 * Checks how an environment JSON is parsed and laid over a set of tables. Most tests start from
 * the built-in tables of the custom type, apply one text through Applied and look at the result,
 * either by field or as the text that Dump makes of the whole set. Together they fix the merge
 * rules: a key of the right type replaces its field, a key of another type leaves it alone, and
 * disabling the built-in environment empties the tables before the other keys count.
 */
#include "mirava_base/environment/impl/env_json_parser.h"

#include <optional>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/environment/impl/builtin_env_tables.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every field, so that two table sets compare as text.
std::string Dump(const PlixEnvTables& t) {
  std::ostringstream out;
  // Generic, because the set holds lists of strings as well as lists of ports. The comma after
  // each item keeps neighbours apart: 1 and 2 print as "1,2,", not as "12".
  auto list = [&out](const char* name, const auto& items) {
    out << name << "=[";
    for (const auto& item : items)
      out << item << ",";
    out << "] ";
  };
  list("ips", t.access.access_ips);
  list("udp", t.access.access_udp_ports);
  list("tcp", t.access.access_tcp_ports);
  list("query", t.access.query_hosts);
  list("proxy_query", t.access.proxy_query_hosts);
  out << "key=" << t.access.access_public_key << " cudp=" << t.access.config_udp_port
      << " ctcp=" << t.access.config_tcp_port << " log=" << t.log.sign_url << "," << t.log.vlt_url
      << "," << t.log.report_url << " ";
  for (const auto& hosts : t.voice_servers.host_lists)
    list("voice", hosts);
  out << "proxy=" << t.proxy_env.domain << "/" << t.proxy_env.sdk_appid << " ";
  list("ping", t.ping_ips);
  out << "speed=" << t.speed_test_url << " end=" << t.end_report_url << " ntp=" << t.time_server
      << " im=" << t.im_server_url << " kibana=" << t.kibana_domain << " iot=" << t.iot_domain;
  return out.str();
}

// Takes the tables by value, so the caller's set can serve as the start of several cases. A text
// that does not parse is recorded as a failure and the tables come back unchanged, since an empty
// optional must not be dereferenced.
PlixEnvTables Applied(const std::string& json, PlixEnvTables tables) {
  std::optional<base::Value> root = EnvJsonParser::ParseObject(json);
  EXPECT_TRUE(root) << json;
  if (root)
    EnvJsonParser::Apply(*root, &tables);
  return tables;
}

// The custom type is the one a JSON text selects, so its built-in set is what the keys are laid
// over.
PlixEnvTables Builtin() {
  return BuildBuiltinPlixTables(kPlixEnvCustom);
}

// Other JSON values, such as a list, a string or a number, are refused at the top level even
// though they are valid JSON. Text after the first object is refused as well.
TEST(EnvJsonParserTest, OnlyJsonObjectsWithinTheNestingLimitParse) {
  EXPECT_TRUE(EnvJsonParser::ParseObject("{}"));
  EXPECT_TRUE(EnvJsonParser::ParseObject(R"({"plix_env": {"access_ip": []}})"));
  for (const char* text : {"", "[]", "\"GDPR\"", "GDPR", "42", "{", "{} {}", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(EnvJsonParser::ParseObject(text));
  }
  // Wraps the number 1 in |depth| objects: a depth of 2 gives {"a":{"a":1}}.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
      text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
  };
  // The two calls sit on both sides of the limit: 199 objects around a value still parse, one more
  // does not.
  EXPECT_TRUE(EnvJsonParser::ParseObject(nested(199)));
  EXPECT_FALSE(EnvJsonParser::ParseObject(nested(200)));
}

TEST(EnvJsonParserTest, EveryKeyReplacesWhatItNames) {
  const PlixEnvTables tables = Applied(R"({
      "plix_env": {"access_ip": ["10.0.0.1", "10.0.0.2"], "access_udp_ports": [1, 2],
                   "access_tcp_ports": [3], "config_udp_port": 4, "config_tcp_port": 5,
                   "access_host": "access.custom", "access_public_key": "KEY",
                   "speed_test": {"req_url": "https://speed.custom"},
                   "end_report": "https://end.custom/report"},
      "log_env": {"sign_url": "https://sign.custom", "vlt_url": "https://vlt.custom",
                  "report_url": "https://report.custom"},
      "ping_env": {"ip_list": ["10.1.1.1"]},
      "kibana_env": {"domain": "https://kibana.custom/mirava"},
      "proxy_env": {"domain": "https://proxy.custom", "sdk_appid": 1400000001},
      "iot_env": {"domain": "iot.custom"},
      "unknown_env": {"domain": "ignored"}})",
                                       Builtin());
  EXPECT_THAT(tables.access.access_ips, ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_THAT(tables.access.access_udp_ports, ElementsAre(1, 2));
  EXPECT_THAT(tables.access.access_tcp_ports, ElementsAre(3));
  EXPECT_EQ(tables.access.config_udp_port, 4);
  EXPECT_EQ(tables.access.config_tcp_port, 5);
  // "access_host" is a single string but fills a list. It replaces the built-in query hosts with
  // one entry and also clears the proxy query hosts, so no built-in host is left beside the custom
  // one.
  EXPECT_THAT(tables.access.query_hosts, ElementsAre("access.custom"));
  EXPECT_THAT(tables.access.proxy_query_hosts, IsEmpty());
  EXPECT_EQ(tables.access.access_public_key, "KEY");
  EXPECT_EQ(tables.speed_test_url, "https://speed.custom");
  EXPECT_EQ(tables.end_report_url, "https://end.custom/report");
  EXPECT_EQ(tables.log.sign_url, "https://sign.custom");
  EXPECT_EQ(tables.log.vlt_url, "https://vlt.custom");
  EXPECT_EQ(tables.log.report_url, "https://report.custom");
  EXPECT_THAT(tables.ping_ips, ElementsAre("10.1.1.1"));
  EXPECT_EQ(tables.kibana_domain, "https://kibana.custom/mirava");
  EXPECT_EQ(tables.proxy_env.domain, "https://proxy.custom");
  EXPECT_EQ(tables.proxy_env.sdk_appid, 1400000001u);
  EXPECT_EQ(tables.iot_domain, "iot.custom");
  // What the JSON does not name stays built in.
  const PlixEnvTables builtin = Builtin();
  EXPECT_EQ(tables.time_server, builtin.time_server);
  EXPECT_EQ(tables.im_server_url, builtin.im_server_url);
  EXPECT_EQ(tables.voice_servers.host_lists, builtin.voice_servers.host_lists);
}

TEST(EnvJsonParserTest, KeysOfAnotherJsonTypeChangeNothing) {
  // Each text parses as an object, so Apply does run. Numbers with a fraction do not count as
  // integers, for the ports as for the disable switch. A ping list without a usable string, even
  // an empty one, leaves the built-in list in place; the port lists differ, as the next test shows
  // with an empty "access_tcp_ports".
  const char* const kJsons[] = {
      R"({"disable_buildin_env": "true"})",
      R"({"disable_buildin_env": 1.5})",
      R"({"plix_env": ["access_ip"]})",
      R"({"plix_env": {"access_ip": "10.0.0.1"}})",
      R"({"plix_env": {"access_udp_ports": 8000, "access_tcp_ports": {"a": 1}}})",
      R"({"plix_env": {"config_udp_port": "9001", "config_tcp_port": 1.5}})",
      R"({"plix_env": {"access_host": ["h"], "access_public_key": 7}})",
      R"({"plix_env": {"speed_test": "https://x", "end_report": true}})",
      R"({"plix_env": {"speed_test": {"req_url": 5}}})",
      R"({"log_env": {"sign_url": 1, "vlt_url": null, "report_url": ["x"]}})",
      R"({"log_env": "https://x"})",
      R"({"ping_env": {"ip_list": "10.0.0.1"}})",
      R"({"ping_env": {"ip_list": [1, 2, null]}})",
      R"({"ping_env": {"ip_list": []}})",
      R"({"kibana_env": {"domain": 5}, "iot_env": "iot.custom"})",
      R"({"proxy_env": "https://proxy.custom"})",
      R"({"other": {"domain": "x"}})",
  };
  // The whole set is compared as text, so a change in a field the case does not name fails too.
  const std::string builtin = Dump(Builtin());
  for (const char* json : kJsons) {
    SCOPED_TRACE(json);
    EXPECT_EQ(Dump(Applied(json, Builtin())), builtin);
  }
}

// A bad item is dropped and the rest of its list kept: [1, "2", 3.5, 4] gives 1 and 4, with no
// conversion of the string and no rounding of the fraction. An empty port list does replace the
// built-in one.
TEST(EnvJsonParserTest, ListItemsOfAnotherTypeAreSkipped) {
  const PlixEnvTables tables = Applied(R"({
      "plix_env": {"access_ip": ["a", 1, "b", null], "access_udp_ports": [1, "2", 3.5, 4],
                   "access_tcp_ports": []},
      "ping_env": {"ip_list": [false, "10.2.2.2"]}})",
                                       Builtin());
  EXPECT_THAT(tables.access.access_ips, ElementsAre("a", "b"));
  EXPECT_THAT(tables.access.access_udp_ports, ElementsAre(1, 4));
  EXPECT_THAT(tables.access.access_tcp_ports, IsEmpty());
  EXPECT_THAT(tables.ping_ips, ElementsAre("10.2.2.2"));
}

TEST(EnvJsonParserTest, AnEmptyAccessHostEmptiesBothHostLists) {
  const PlixEnvTables tables = Applied(R"({"plix_env": {"access_host": ""}})", Builtin());
  EXPECT_THAT(tables.access.query_hosts, IsEmpty());
  EXPECT_THAT(tables.access.proxy_query_hosts, IsEmpty());
}

TEST(EnvJsonParserTest, ProxyEnvNeedsAnIntegerAppIdButKeepsItsDomain) {
  PlixEnvTables start = Builtin();
  // 7 stands out from the 0 that one case sets, so a kept id can be told from an overwritten one.
  start.proxy_env.sdk_appid = 7;
  struct Case {
    const char* json;
    const char* domain;
    uint32_t app_id;
    bool warned;
  };
  // The domain and the id are handled separately: a missing or mistyped id logs a warning and
  // keeps 7, while the domain beside it is still taken. 0 is a valid id and gives no warning. The
  // pointers from c_str() point into |start|, which must stay unchanged while the table is used.
  const Case kCases[] = {
      {R"({"proxy_env": {"domain": "https://p.custom"}})", "https://p.custom", 7, true},
      {R"({"proxy_env": {"domain": "https://p.custom", "sdk_appid": "1400000001"}})",
       "https://p.custom", 7, true},
      {R"({"proxy_env": {"sdk_appid": 1.5}})", start.proxy_env.domain.c_str(), 7, true},
      {R"({"proxy_env": {"sdk_appid": 0}})", start.proxy_env.domain.c_str(), 0, false},
      // Application ids are unsigned: those above the int32 range count too.
      {R"({"proxy_env": {"sdk_appid": 3000000000}})", start.proxy_env.domain.c_str(), 3000000000u,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    logger_test::HilogLines lines;
    const PlixEnvTables tables = Applied(c.json, start);
    EXPECT_EQ(tables.proxy_env.domain, c.domain);
    EXPECT_EQ(tables.proxy_env.sdk_appid, c.app_id);
    const std::vector<logger_test::HilogLine> warnings = lines.With("No valid sdk_appid");
    // An assertion rather than an expectation, because warnings[0] is read below.
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_THAT(lines.TextsWith("No valid sdk_appid"),
                  ElementsAre("No valid sdk_appid in proxy_env, which must be int type."));
      EXPECT_EQ(warnings[0].level, 5);  // hilog's warning level
    }
  }
}

TEST(EnvJsonParserTest, DisablingTheBuiltinEnvEmptiesEveryTableBeforeTheKeysApply) {
  const std::string empty = Dump(EmptyPlixTables());
  // An integer works as a switch too, and any value but 0 turns it on, as 1 and -3 show.
  for (const char* json : {R"({"disable_buildin_env": true})", R"({"disable_buildin_env": 1})",
                           R"({"disable_buildin_env": -3})"}) {
    SCOPED_TRACE(json);
    const PlixEnvTables tables = Applied(json, Builtin());
    EXPECT_EQ(Dump(tables), empty);
    EXPECT_THAT(tables.access.access_udp_ports, IsEmpty());
    EXPECT_THAT(tables.access.access_tcp_ports, IsEmpty());
    // The two config ports are not emptied: the empty set itself carries 9000 and 37528.
    EXPECT_EQ(tables.access.config_udp_port, 9000);
    EXPECT_EQ(tables.access.config_tcp_port, 37528);
    EXPECT_EQ(tables.time_server, "");
    EXPECT_THAT(tables.voice_servers.host_lists[0], IsEmpty());
  }
  for (const char* json : {R"({"disable_buildin_env": false})", R"({"disable_buildin_env": 0})"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(Dump(Applied(json, Builtin())), Dump(Builtin()));
  }
  // The switch stands last in the text, yet the end-report URL survives. The tables must be
  // emptied before the other keys are applied, whatever their order in the JSON.
  const PlixEnvTables tables =
      Applied(R"({"plix_env": {"end_report": "https://end.custom"}, "disable_buildin_env": true})",
              Builtin());
  EXPECT_EQ(tables.end_report_url, "https://end.custom");
  EXPECT_EQ(tables.speed_test_url, "");
}

}  // namespace
}  // namespace mirava
