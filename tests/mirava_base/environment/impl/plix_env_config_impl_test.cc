/*
 * Tests the tables the SDK uses for its servers and how a call or an application id selects them.
 * SwitchEnvByAPI stores a config under an id and applies it; SelectEnvForSdkAppId later looks up
 * what was stored, first for that id, then for id 0, and falls back to the range the id lies in.
 * Tests read the getters into a Snapshot and compare whole snapshots, or compare with those of
 * another type, so that few host names appear here.
 */
#include "mirava_base/environment/impl/plix_env_config_impl.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/environment/impl/builtin_env_tables.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A private instance per test, so that tests do not see each other's
// switches.
class FreshEnvConfig : public PlixEnvConfigImpl {
 public:
  FreshEnvConfig() = default;
};

// What the getters answer, as one comparable value.
struct Snapshot {
  PlixEnvType type;
  AccessConfig access;
  LogConfig log;
  VoiceServers voice;
  ProxyEnv proxy;
  std::vector<std::string> ping;
  std::string speed_test, end_report, time_server, im, kibana, iot;

  // The type comes first and is a single digit for the types up to 8. The GDPR test relies on that
  // when it replaces the first character.
  std::string Text() const {
    std::string text = std::to_string(type) + "|";
    auto add = [&text](const std::vector<std::string>& items) {
      for (const std::string& item : items)
        text += item + ",";
      text += "|";
    };
    add(access.access_ips);
    add(access.query_hosts);
    add(access.proxy_query_hosts);
    for (int32_t port : access.access_udp_ports)
      text += std::to_string(port) + ",";
    for (int32_t port : access.access_tcp_ports)
      text += std::to_string(port) + ",";
    text += access.access_public_key + "|" + std::to_string(access.config_udp_port) + "|" +
            std::to_string(access.config_tcp_port) + "|" + log.sign_url + "|" + log.vlt_url + "|" +
            log.report_url + "|";
    for (const auto& hosts : voice.host_lists)
      add(hosts);
    text += proxy.domain + "|" + std::to_string(proxy.sdk_appid) + "|";
    add(ping);
    return text + speed_test + "|" + end_report + "|" + time_server + "|" + im + "|" + kibana +
           "|" + iot;
  }
};

// The initialisers must follow the order of Snapshot's fields. The getters are called one after
// another, so the result is consistent only while no other thread switches the config.
Snapshot Take(PlixEnvConfigImpl& config) {
  return Snapshot{config.GetEnvType(),      config.GetAccessConfig(), config.GetLogConfig(),
                  config.GetVoiceServers(), config.GetProxyEnv(),     config.GetPingIpList(),
                  config.GetSpeedTestUrl(), config.GetEndReportUrl(), config.GetTimeServer(),
                  config.GetImServerUrl(),  config.GetKibanaDomain(), config.GetIotDomain()};
}

// Reference tables for one environment text, from a config with no earlier switches. The id 1 has
// no meaning of its own here: the config is stored and applied by the same call.
Snapshot TakeFor(const char* env_config) {
  FreshEnvConfig config;
  EXPECT_EQ(config.SwitchEnvByAPI(1, env_config), 0) << env_config;
  return Take(config);
}

TEST(PlixEnvConfigImplTest, StartsWithTheDomesticTablesOfDefault) {
  FreshEnvConfig config;
  const Snapshot tables = Take(config);
  EXPECT_EQ(tables.type, kPlixEnvDefault);
  // A config that was never switched must equal one switched to "default" by name, the type
  // included.
  EXPECT_EQ(tables.Text(), TakeFor("default").Text());
  EXPECT_EQ(tables.access.access_ips.size(), 4u);
  EXPECT_EQ(tables.access.query_hosts.size(), 2u);
  EXPECT_EQ(tables.access.proxy_query_hosts.size(), 2u);
  EXPECT_THAT(tables.access.access_udp_ports, ElementsAre(8000, 8080, 16285));
  EXPECT_THAT(tables.access.access_tcp_ports, ElementsAre(443, 13275, 23275));
  EXPECT_EQ(tables.access.access_public_key, "");
  EXPECT_EQ(tables.access.config_udp_port, 9000);
  EXPECT_EQ(tables.access.config_tcp_port, 37528);
  EXPECT_THAT(tables.log.sign_url, EndsWith("/log/appsign"));
  EXPECT_THAT(tables.log.report_url, EndsWith("/log/report"));
  EXPECT_THAT(tables.log.vlt_url, StartsWith("https://"));
  for (const auto& hosts : tables.voice.host_lists)
    EXPECT_THAT(hosts, Not(IsEmpty()));
  EXPECT_THAT(tables.proxy.domain, StartsWith("https://"));
  EXPECT_EQ(tables.proxy.sdk_appid, 0u);
  EXPECT_EQ(tables.ping.size(), 4u);
  EXPECT_THAT(tables.speed_test, StartsWith("https://"));
  EXPECT_THAT(tables.end_report, StartsWith("https://"));
  EXPECT_NE(tables.time_server, "");
  EXPECT_NE(tables.im, "");
  EXPECT_THAT(tables.kibana, StartsWith("https://"));
  EXPECT_THAT(tables.kibana, EndsWith("/mirava"));
  EXPECT_EQ(tables.iot, "");
}

TEST(PlixEnvConfigImplTest, EachTypeSelectsItsBuiltinSetPerTable) {
  // These three serve as references for the table below: the test, international and domestic
  // sets.
  const Snapshot test = TakeFor("Development");
  const Snapshot intl = TakeFor("GDPR");
  const Snapshot home = TakeFor("default");
  // The three sets are distinct wherever a table has them.
  EXPECT_NE(test.access.access_ips, home.access.access_ips);
  EXPECT_NE(intl.access.access_ips, home.access.access_ips);
  EXPECT_NE(test.proxy.domain, home.proxy.domain);
  EXPECT_NE(intl.proxy.domain, home.proxy.domain);
  EXPECT_NE(test.end_report, home.end_report);
  EXPECT_NE(intl.end_report, home.end_report);
  EXPECT_NE(intl.time_server, home.time_server);
  EXPECT_NE(intl.log.sign_url, home.log.sign_url);
  EXPECT_NE(intl.kibana, home.kibana);
  EXPECT_NE(test.voice.host_lists, home.voice.host_lists);
  EXPECT_NE(intl.voice.host_lists, home.voice.host_lists);
  EXPECT_THAT(test.speed_test, HasSubstr(":443/"));

  // Per table, the set each type takes: T test, I international, D domestic.
  struct Case {
    const char* name;
    size_t access_ips, query_hosts, proxy_query_hosts;
    char voice, proxy, speed_test, end_report, log, ping, ntp, kibana;
  };
  // The rows follow the enum order, and the access check at the end relies on their positions.
  // "{}" is the row of the custom type: a JSON without keys leaves its built-in tables visible,
  // and they are the domestic ones. A type may mix sets: "Experience" takes its end-report URL
  // from the test set and the rest of the lettered columns from the domestic one.
  const Case kCases[] = {
      {"default", 4, 2, 2, 'D', 'D', 'D', 'D', 'D', 'D', 'D', 'D'},
      {"Development", 3, 1, 1, 'T', 'T', 'T', 'T', 'D', 'D', 'D', 'D'},
      {"Experience", 2, 1, 0, 'D', 'D', 'D', 'T', 'D', 'D', 'D', 'D'},
      {"PSTN", 2, 1, 0, 'D', 'D', 'D', 'D', 'D', 'D', 'D', 'D'},
      {"default_old", 4, 2, 2, 'D', 'D', 'D', 'D', 'D', 'D', 'D', 'D'},
      {"GDPR", 4, 2, 2, 'I', 'I', 'I', 'I', 'I', 'I', 'I', 'I'},
      {"{}", 4, 2, 2, 'D', 'D', 'D', 'D', 'D', 'D', 'D', 'D'},
      {"NewGDPR", 4, 2, 2, 'I', 'I', 'I', 'I', 'I', 'I', 'I', 'I'},
      {"IoT", 4, 1, 1, 'D', 'D', 'D', 'D', 'D', 'D', 'D', 'D'},
  };
  // Returns a reference to one of the three snapshots above, which avoids copying a full set for
  // each comparison. Any letter but 'T' and 'I' means domestic.
  auto pick = [&](char set) -> const Snapshot& {
    return set == 'T' ? test : set == 'I' ? intl : home;
  };
  std::vector<std::vector<std::string>> access_sets;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Snapshot got = TakeFor(c.name);
    EXPECT_EQ(got.access.access_ips.size(), c.access_ips);
    EXPECT_EQ(got.access.query_hosts.size(), c.query_hosts);
    EXPECT_EQ(got.access.proxy_query_hosts.size(), c.proxy_query_hosts);
    EXPECT_EQ(got.voice.host_lists, pick(c.voice).voice.host_lists);
    EXPECT_EQ(got.proxy.domain, pick(c.proxy).proxy.domain);
    EXPECT_EQ(got.speed_test, pick(c.speed_test).speed_test);
    EXPECT_EQ(got.end_report, pick(c.end_report).end_report);
    EXPECT_EQ(got.log.sign_url, pick(c.log).log.sign_url);
    EXPECT_EQ(got.log.report_url, pick(c.log).log.report_url);
    EXPECT_EQ(got.ping, pick(c.ping).ping);
    EXPECT_EQ(got.time_server, pick(c.ntp).time_server);
    EXPECT_EQ(got.kibana, pick(c.kibana).kibana);
    EXPECT_EQ(got.im, home.im);
    EXPECT_EQ(got.proxy.sdk_appid, 0u);
    EXPECT_EQ(got.iot, "");
    // Filled in row order, so an index into |access_sets| is also a row number in kCases.
    access_sets.push_back(got.access.access_ips);
  }
  // Experience, PSTN and IoT have access sets of their own.
  for (size_t own : {2u, 3u, 8u}) {
    for (size_t other = 0; other < access_sets.size(); ++other) {
      if (other != own) {
        EXPECT_NE(access_sets[own], access_sets[other]) << own << " vs " << other;
      }
    }
  }
}

// Reports go out only to a URL someone configured: never to the built-in
// end-report URLs, whatever their host, nor into the placeholder domain.
TEST(PlixEnvConfigImplTest, OnlyAConfiguredEndReportUrlNamesAReportService) {
  for (const char* type : {"default", "Development", "Experience", "GDPR", "NewGDPR", "IoT"}) {
    EXPECT_FALSE(IsConfiguredReportUrl(TakeFor(type).end_report)) << type;
  }
  struct Case {
    const char* url;
    bool configured;
  };
  // The check must work on the host alone. Letter case, a trailing dot, a user name and a port do
  // not hide the placeholder domain, and its subdomains count as part of it. The match has to end
  // at a label boundary, so "notmirava.example" is another domain, and so is "mirava.example.org".
  // The colons inside the brackets of an IPv6 address do not start a port.
  const Case kCases[] = {
      {"", false},
      {"https://report.custom.mirava.example/end_report", false},
      {"https://MIRAVA.example./x", false},
      {"https://user@a.mirava.example:8443/x", false},
      {"https://mirava.example.org/x", true},
      {"https://notmirava.example/x", true},
      {"https://127.0.0.1:8443/report", true},
      {"https://[::1]:8443/report", true},
      {"https://end.custom/report", true},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(IsConfiguredReportUrl(c.url), c.configured) << c.url;
}

TEST(PlixEnvConfigImplTest, InvalidTextsAreRefusedAndChangeNothing) {
  FreshEnvConfig config;
  // Moves away from the initial type first, so that a refused text which reset the config to its
  // defaults would be noticed.
  ASSERT_EQ(config.SwitchEnvByAPI(0, "Development"), 0);
  const std::string before = Take(config).Text();
  {
    logger_test::HilogLines lines;
    EXPECT_EQ(config.SwitchEnvByAPI(10, nullptr), -1);
    const std::vector<logger_test::HilogLine> refused = lines.With("SwitchEnv failed");
    // Must hold before refused[0] is read.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 4);  // hilog's info level
    EXPECT_THAT(lines.TextsWith("SwitchEnv failed"),
                ElementsAre("SwitchEnv failed: env_config is null"));
  }
  for (const char* text : {"gdpr", "production", "", "[1]", "{\"plix_env\":", "\"GDPR\""}) {
    SCOPED_TRACE(text);
    logger_test::HilogLines lines;
    EXPECT_EQ(config.SwitchEnvByAPI(10, text), -1);
    const std::vector<logger_test::HilogLine> invalid = lines.With("SwitchEnvByAPI failed");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].level, 5);  // hilog's warning level
    EXPECT_THAT(lines.TextsWith("SwitchEnvByAPI failed"),
                ElementsAre("SwitchEnvByAPI failed, env_config is invalid."));
    // Compared after each refused text, so a text that changes the tables is the one named in the
    // trace.
    EXPECT_EQ(Take(config).Text(), before);
  }
  // Nothing was stored for the refused id either: it falls back to id 0's.
  config.SelectEnvForSdkAppId(10);
  // Tells the lookup steps apart: by range alone, id 10 would give NewGDPR, and only the config
  // stored for id 0 gives Development.
  EXPECT_EQ(config.GetEnvType(), kPlixEnvDevelopment);
}

// The last check sets the first character of the NewGDPR text from 7 to 5, the value of GDPR,
// because the type is the one thing in which the two snapshots may differ.
TEST(PlixEnvConfigImplTest, GdprSwitchesToTheInternationalSetsAndLogsTheSwitch) {
  FreshEnvConfig config;
  logger_test::HilogLines lines;
  EXPECT_EQ(config.SwitchEnvByAPI(5, "GDPR"), 0);
  EXPECT_EQ(config.GetEnvType(), kPlixEnvGdpr);
  EXPECT_EQ(ToLiveEnvType(config.GetEnvType()), kLiveEnvInternational);
  // The international set has three ping addresses where the domestic one has four, so the count
  // shows that the tables changed along with the type.
  EXPECT_EQ(config.GetPingIpList().size(), 3u);
  EXPECT_THAT(lines.TextsWith("SwitchEnvByAPI,"),
              ElementsAre("SwitchEnvByAPI, sdkappid:5, env_config:GDPR"));
  EXPECT_THAT(lines.TextsWith("PlixEnvType Switch"),
              ElementsAre("PlixEnvType Switch from default to GDPR"));
  // GDPR and NewGDPR share every set.
  EXPECT_EQ(Take(config).Text(), TakeFor("NewGDPR").Text().replace(0, 1, "5"));
}

TEST(PlixEnvConfigImplTest, ACustomJsonSwitchesTheTables) {
  FreshEnvConfig config;
  ASSERT_EQ(config.SwitchEnvByAPI(1400000001, R"({
      "proxy_env": {"domain": "https://proxy.custom", "sdk_appid": 1400000001},
      "plix_env": {"end_report": "https://end.custom/report"}})"),
            0);
  EXPECT_EQ(config.GetEnvType(), kPlixEnvCustom);
  const ProxyEnv proxy = config.GetProxyEnv();
  EXPECT_EQ(proxy.domain, "https://proxy.custom");
  EXPECT_EQ(proxy.sdk_appid, 1400000001u);
  EXPECT_EQ(config.GetEndReportUrl(), "https://end.custom/report");
  // Untouched tables are the domestic ones.
  EXPECT_EQ(config.GetTimeServer(), TakeFor("default").time_server);

  // Back to a name: the custom values are gone.
  ASSERT_EQ(config.SwitchEnvByAPI(1400000001, "default"), 0);
  // The id 1400000001 came from the JSON. A return to 0 shows that a switch builds its tables anew
  // and does not lay them over the previous ones.
  EXPECT_EQ(config.GetProxyEnv().sdk_appid, 0u);
  EXPECT_EQ(Take(config).Text(), TakeFor("default").Text());
}

TEST(PlixEnvConfigImplTest, DisablingTheBuiltinEnvAloneLeavesEveryTableEmpty) {
  FreshEnvConfig config;
  ASSERT_EQ(config.SwitchEnvByAPI(1, R"({"disable_buildin_env": true})"), 0);
  const Snapshot tables = Take(config);
  EXPECT_EQ(tables.type, kPlixEnvCustom);
  EXPECT_THAT(tables.access.access_ips, IsEmpty());
  EXPECT_THAT(tables.access.access_udp_ports, IsEmpty());
  EXPECT_THAT(tables.access.access_tcp_ports, IsEmpty());
  EXPECT_THAT(tables.access.query_hosts, IsEmpty());
  EXPECT_THAT(tables.access.proxy_query_hosts, IsEmpty());
  // The config ports are the exception to the empty tables and keep their fixed values.
  EXPECT_EQ(tables.access.config_udp_port, 9000);
  EXPECT_EQ(tables.access.config_tcp_port, 37528);
  EXPECT_EQ(tables.log.sign_url + tables.log.vlt_url + tables.log.report_url, "");
  for (const auto& hosts : tables.voice.host_lists)
    EXPECT_THAT(hosts, IsEmpty());
  EXPECT_EQ(tables.proxy.domain, "");
  EXPECT_THAT(tables.ping, IsEmpty());
  // The joined text is empty only if each of its parts is, so one comparison covers six fields.
  EXPECT_EQ(tables.speed_test + tables.end_report + tables.time_server + tables.im + tables.kibana +
                tables.iot,
            "");
}

TEST(PlixEnvConfigImplTest, ASecondCustomJsonForTheSameAppIdIsStoredButNotApplied) {
  FreshEnvConfig config;
  ASSERT_EQ(config.SwitchEnvByAPI(7, R"({"iot_env": {"domain": "first"}})"), 0);
  // The id and the custom type both equal the current ones, so this call succeeds and stores the
  // text without rebuilding the tables.
  ASSERT_EQ(config.SwitchEnvByAPI(7, R"({"iot_env": {"domain": "second"}})"), 0);
  EXPECT_EQ(config.GetIotDomain(), "first");
  // Another application id applies what is stored for 7 now.
  config.SelectEnvForSdkAppId(1400000008);
  // Nothing is stored for this id or for id 0, and it lies in the default range. The detour makes
  // the next selection of 7 a real change, which then applies the second text.
  EXPECT_EQ(config.GetEnvType(), kPlixEnvDefault);
  config.SelectEnvForSdkAppId(7);
  EXPECT_EQ(config.GetIotDomain(), "second");
}

TEST(PlixEnvConfigImplTest, SelectEnvForSdkAppIdUsesTheStoredConfigElseTheIdRange) {
  struct Case {
    uint32_t app_id;
    PlixEnvType type;
  };
  // The values sit on the edges of the ranges: 1590000000 to 1599999999 is IoT, anything below
  // 1400000000 is NewGDPR, and the rest is default, up to the largest 32-bit id.
  const Case kCases[] = {
      {1590000000, kPlixEnvIot},      {1599999999, kPlixEnvIot},     {1399999999, kPlixEnvNewGdpr},
      {1, kPlixEnvNewGdpr},           {1400000000, kPlixEnvDefault}, {1600000000, kPlixEnvDefault},
      {4294967295u, kPlixEnvDefault},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.app_id);
    // A new config per case has nothing stored, neither for the id nor for 0, so the range alone
    // decides.
    FreshEnvConfig config;
    config.SelectEnvForSdkAppId(c.app_id);
    EXPECT_EQ(config.GetEnvType(), c.type);
  }
  {
    // Application id 0 is below 1400000000; it is the current id at start,
    // so the switch to NewGDPR is a change of type.
    FreshEnvConfig config;
    config.SelectEnvForSdkAppId(0);
    EXPECT_EQ(config.GetEnvType(), kPlixEnvNewGdpr);
  }

  FreshEnvConfig config;
  ASSERT_EQ(config.SwitchEnvByAPI(1400000005, "PSTN"), 0);
  // Applies Experience at once, so the selection below has to switch back to what was stored for
  // 1400000005.
  ASSERT_EQ(config.SwitchEnvByAPI(0, "Experience"), 0);
  config.SelectEnvForSdkAppId(1400000005);
  EXPECT_EQ(config.GetEnvType(), kPlixEnvPstn);
  // Nothing stored for this id: the config of id 0 wins over its range.
  config.SelectEnvForSdkAppId(1590000001);
  // By its range, 1590000001 would be IoT.
  EXPECT_EQ(config.GetEnvType(), kPlixEnvExperience);
}

// Two readers call getters while the main thread switches between two environments. An answer must
// belong to one environment or the other: one of two time servers, and three or four ping
// addresses. The two getters are checked separately, since a switch may fall between the calls.
TEST(PlixEnvConfigImplTest, ReadersOnOtherThreadsSeeWholeTables) {
  FreshEnvConfig config;
  const std::string home_ntp = TakeFor("default").time_server;
  const std::string intl_ntp = TakeFor("GDPR").time_server;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string ntp = config.GetTimeServer();
        EXPECT_TRUE(ntp == home_ntp || ntp == intl_ntp) << ntp;
        const size_t ping = config.GetPingIpList().size();
        EXPECT_TRUE(ping == 3 || ping == 4) << ping;
      }
    });
  }
  // A new id in each round makes each call a change. Odd rounds select GDPR and even ones default,
  // so round 200 leaves the default type for the check at the end.
  for (uint32_t round = 1; round <= 200; ++round)
    EXPECT_EQ(config.SwitchEnvByAPI(round, round % 2 ? "GDPR" : "default"), 0);
  // Must be set before the joins, as the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(config.GetEnvType(), kPlixEnvDefault);
}

}  // namespace
}  // namespace mirava
