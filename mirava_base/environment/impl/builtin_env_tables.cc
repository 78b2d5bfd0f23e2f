/*
 * Holds the built-in server hosts and URLs as base64 constants and assembles them into tables on
 * request. The environment type selects a host set separately for each table, so one environment
 * may mix sets. The chosen constants are then decoded into new strings and, where a table has
 * several URLs, assigned to its fields by position. No state is kept between calls and nothing
 * decoded is cached. The report URL check also lives here, because it compares against the same
 * constants after reducing a URL to its host.
 */
#include "mirava_base/environment/impl/builtin_env_tables.h"

#include <ctype.h>

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/strings/string_util.h"

namespace mirava {

namespace {

// The built-in hosts and URLs are kept as base64 text and decoded when a
// table is built.

std::string Decode(const char* text) {
  std::string decoded;
  base::Base64Decode(text, &decoded);
  return decoded;
}

// N is deduced from the array, so the result has exactly as many strings as the array has entries,
// in the same order. BuildLog and BuildBuiltinLiveTables rely on both when they read urls[0] to
// urls[2] without a size check.
template <size_t N>
std::vector<std::string> DecodeAll(const char* const (&texts)[N]) {
  std::vector<std::string> decoded;
  decoded.reserve(N);
  for (const char* text : texts)
    decoded.push_back(Decode(text));
  return decoded;
}

// Which set of hosts a table takes for an environment type.
enum class HostSet { kDomestic, kTest, kExperience, kPstn, kInternational, kIot };

// GDPR and NewGDPR get identical built-in tables: AccessSet groups them for the access table, and
// the other tables ask here. Giving one of them its own hosts means changing both places.
bool IsInternational(PlixEnvType type) {
  return type == kPlixEnvGdpr || type == kPlixEnvNewGdpr;
}

// ---------------------------------------------------------------------------
// Access table.

constexpr const char* kTestAccessIps[] = {
    "MTk4LjUxLjEwMC4xMQ==", "MTk4LjUxLjEwMC4xMg==", "MTk4LjUxLjEwMC4xMw=="};
constexpr const char* kTestQueryHosts[] = {"cXVlcnkudGVzdC5taXJhdmEuZXhhbXBsZQ=="};
constexpr const char* kTestProxyQueryHosts[] = {"cHJveHktcXVlcnkudGVzdC5taXJhdmEuZXhhbXBsZQ=="};

constexpr const char* kExperienceAccessIps[] = {"MTk4LjUxLjEwMC4yMQ==", "MTk4LjUxLjEwMC4yMg=="};
constexpr const char* kExperienceQueryHosts[] = {"cXVlcnkuZXhwLm1pcmF2YS5leGFtcGxl"};

constexpr const char* kPstnAccessIps[] = {"MTk4LjUxLjEwMC4zMQ==", "MTk4LjUxLjEwMC4zMg=="};
constexpr const char* kPstnQueryHosts[] = {"cXVlcnkucHN0bi5taXJhdmEuZXhhbXBsZQ=="};

constexpr const char* kInternationalAccessIps[] = {"MjAzLjAuMTEzLjEx", "MjAzLjAuMTEzLjEy",
                                                   "MjAzLjAuMTEzLjEz", "MjAzLjAuMTEzLjE0"};
constexpr const char* kInternationalQueryHosts[] = {"cXVlcnkuaW50bC5taXJhdmEuZXhhbXBsZQ==",
                                                    "cXVlcnktYmFja3VwLmludGwubWlyYXZhLmV4YW1wbGU="};
constexpr const char* kInternationalProxyQueryHosts[] = {
    "cHJveHktcXVlcnkuaW50bC5taXJhdmEuZXhhbXBsZQ==",
    "cHJveHktcXVlcnktYmFja3VwLmludGwubWlyYXZhLmV4YW1wbGU="};

constexpr const char* kIotAccessIps[] = {
    "MTkyLjAuMi40MQ==", "MTkyLjAuMi40Mg==", "MTkyLjAuMi40Mw==", "MTkyLjAuMi40NA=="};
constexpr const char* kIotQueryHosts[] = {"cXVlcnkuaW90Lm1pcmF2YS5leGFtcGxl"};
constexpr const char* kIotProxyQueryHosts[] = {"cHJveHktcXVlcnkuaW90Lm1pcmF2YS5leGFtcGxl"};

constexpr const char* kDomesticAccessIps[] = {
    "MTkyLjAuMi4xMQ==", "MTkyLjAuMi4xMg==", "MTkyLjAuMi4xMw==", "MTkyLjAuMi4xNA=="};
constexpr const char* kDomesticQueryHosts[] = {"cXVlcnkubWlyYXZhLmV4YW1wbGU=",
                                               "cXVlcnktYmFja3VwLm1pcmF2YS5leGFtcGxl"};
constexpr const char* kDomesticProxyQueryHosts[] = {"cHJveHktcXVlcnkubWlyYXZhLmV4YW1wbGU=",
                                                    "cHJveHktcXVlcnktYmFja3VwLm1pcmF2YS5leGFtcGxl"};

// The finest split of all the tables: six sets here, against two or three elsewhere. default_old,
// Custom and any value outside the enum have no case of their own and take the domestic set.
HostSet AccessSet(PlixEnvType type) {
  switch (type) {
    case kPlixEnvDevelopment:
      return HostSet::kTest;
    case kPlixEnvExperience:
      return HostSet::kExperience;
    case kPlixEnvPstn:
      return HostSet::kPstn;
    case kPlixEnvGdpr:
    case kPlixEnvNewGdpr:
      return HostSet::kInternational;
    case kPlixEnvIot:
      return HostSet::kIot;
    default:
      return HostSet::kDomestic;
  }
}

// Fills only the address lists. The UDP and TCP port lists, the config ports and the access key
// keep what the initialisers of AccessConfig give them, whatever the type. The switch has no
// default branch, so a compiler that warns about unhandled enum values can point out a HostSet
// member added without a case.
AccessConfig BuildAccess(PlixEnvType type) {
  AccessConfig access;
  switch (AccessSet(type)) {
    case HostSet::kTest:
      access.access_ips = DecodeAll(kTestAccessIps);
      access.query_hosts = DecodeAll(kTestQueryHosts);
      access.proxy_query_hosts = DecodeAll(kTestProxyQueryHosts);
      break;
    // Experience and PSTN have no proxy query hosts, so that list stays empty for them.
    case HostSet::kExperience:
      access.access_ips = DecodeAll(kExperienceAccessIps);
      access.query_hosts = DecodeAll(kExperienceQueryHosts);
      break;
    case HostSet::kPstn:
      access.access_ips = DecodeAll(kPstnAccessIps);
      access.query_hosts = DecodeAll(kPstnQueryHosts);
      break;
    case HostSet::kInternational:
      access.access_ips = DecodeAll(kInternationalAccessIps);
      access.query_hosts = DecodeAll(kInternationalQueryHosts);
      access.proxy_query_hosts = DecodeAll(kInternationalProxyQueryHosts);
      break;
    case HostSet::kIot:
      access.access_ips = DecodeAll(kIotAccessIps);
      access.query_hosts = DecodeAll(kIotQueryHosts);
      access.proxy_query_hosts = DecodeAll(kIotProxyQueryHosts);
      break;
    case HostSet::kDomestic:
      access.access_ips = DecodeAll(kDomesticAccessIps);
      access.query_hosts = DecodeAll(kDomesticQueryHosts);
      access.proxy_query_hosts = DecodeAll(kDomesticProxyQueryHosts);
      break;
  }
  return access;
}

// ---------------------------------------------------------------------------
// Log table: signing, object storage, report.

constexpr const char* kInternationalLogUrls[] = {
    "aHR0cHM6Ly9sb2cuaW50bC5taXJhdmEuZXhhbXBsZS9sb2cvYXBwc2lnbg==",
    "aHR0cHM6Ly9sb2dzdG9yZS5pbnRsLm1pcmF2YS5leGFtcGxl",
    "aHR0cHM6Ly9sb2cuaW50bC5taXJhdmEuZXhhbXBsZS9sb2cvcmVwb3J0"};
// Must keep the same order as the international list, since BuildLog reads either one by index.
constexpr const char* kDomesticLogUrls[] = {"aHR0cHM6Ly9sb2cubWlyYXZhLmV4YW1wbGUvbG9nL2FwcHNpZ24=",
                                            "aHR0cHM6Ly9sb2dzdG9yZS5taXJhdmEuZXhhbXBsZQ==",
                                            "aHR0cHM6Ly9sb2cubWlyYXZhLmV4YW1wbGUvbG9nL3JlcG9ydA=="};

LogConfig BuildLog(PlixEnvType type) {
  const std::vector<std::string> urls =
      IsInternational(type) ? DecodeAll(kInternationalLogUrls) : DecodeAll(kDomesticLogUrls);
  // Aggregate initialisation follows the member order of LogConfig: sign_url, vlt_url, report_url.
  // Reordering the members or the array entries would swap URLs without a compile error, because
  // all three are strings.
  return LogConfig{urls[0], urls[1], urls[2]};
}

// ---------------------------------------------------------------------------
// Voice servers: three host lists per set.

constexpr const char* kTestVoiceHosts0[] = {"dm9pY2UudGVzdC5taXJhdmEuZXhhbXBsZQ=="};
constexpr const char* kTestVoiceHosts1[] = {"dm9pY2UtYmFja3VwLnRlc3QubWlyYXZhLmV4YW1wbGU="};
constexpr const char* kTestVoiceHosts2[] = {"dm9pY2UtZmFsbGJhY2sudGVzdC5taXJhdmEuZXhhbXBsZQ=="};
constexpr const char* kInternationalVoiceHosts0[] = {"dm9pY2UuaW50bC5taXJhdmEuZXhhbXBsZQ==",
                                                     "dm9pY2UtMi5pbnRsLm1pcmF2YS5leGFtcGxl"};
constexpr const char* kInternationalVoiceHosts1[] = {
    "dm9pY2UtYmFja3VwLmludGwubWlyYXZhLmV4YW1wbGU="};
constexpr const char* kInternationalVoiceHosts2[] = {
    "dm9pY2UtZmFsbGJhY2suaW50bC5taXJhdmEuZXhhbXBsZQ=="};
constexpr const char* kDomesticVoiceHosts0[] = {"dm9pY2UubWlyYXZhLmV4YW1wbGU=",
                                                "dm9pY2UtMi5taXJhdmEuZXhhbXBsZQ=="};
constexpr const char* kDomesticVoiceHosts1[] = {"dm9pY2UtYmFja3VwLm1pcmF2YS5leGFtcGxl"};
constexpr const char* kDomesticVoiceHosts2[] = {"dm9pY2UtZmFsbGJhY2subWlyYXZhLmV4YW1wbGU="};

// Only Development and the two GDPR types have voice hosts of their own. Experience, PSTN and IoT,
// although they have separate access sets, share the domestic lists here. The digit at the end of
// each array name is its index in host_lists, and so its rank.
VoiceServers BuildVoiceServers(PlixEnvType type) {
  VoiceServers servers;
  if (type == kPlixEnvDevelopment) {
    servers.host_lists = {DecodeAll(kTestVoiceHosts0), DecodeAll(kTestVoiceHosts1),
                          DecodeAll(kTestVoiceHosts2)};
  } else if (IsInternational(type)) {
    servers.host_lists = {DecodeAll(kInternationalVoiceHosts0),
                          DecodeAll(kInternationalVoiceHosts1),
                          DecodeAll(kInternationalVoiceHosts2)};
  } else {
    servers.host_lists = {DecodeAll(kDomesticVoiceHosts0), DecodeAll(kDomesticVoiceHosts1),
                          DecodeAll(kDomesticVoiceHosts2)};
  }
  return servers;
}

// ---------------------------------------------------------------------------
// Single URLs and hosts, per set.

constexpr char kTestProxyDomain[] = "aHR0cHM6Ly9wcm94eS50ZXN0Lm1pcmF2YS5leGFtcGxl";
constexpr char kInternationalProxyDomain[] = "aHR0cHM6Ly9wcm94eS5pbnRsLm1pcmF2YS5leGFtcGxl";
constexpr char kDomesticProxyDomain[] = "aHR0cHM6Ly9wcm94eS5taXJhdmEuZXhhbXBsZQ==";

constexpr const char* kInternationalPingIps[] = {"MjAzLjAuMTEzLjIx", "MjAzLjAuMTEzLjIy",
                                                 "MjAzLjAuMTEzLjIz"};
constexpr const char* kDomesticPingIps[] = {
    "MTkyLjAuMi4yMQ==", "MTkyLjAuMi4yMg==", "MTkyLjAuMi4yMw==", "MTkyLjAuMi4yNA=="};

constexpr char kTestSpeedTestUrl[] =
    "aHR0cHM6Ly9zcGVlZHRlc3QudGVzdC5taXJhdmEuZXhhbXBsZTo0NDMvc3BlZWRfdGVzdA==";
constexpr char kInternationalSpeedTestUrl[] =
    "aHR0cHM6Ly9zcGVlZHRlc3QuaW50bC5taXJhdmEuZXhhbXBsZS9zcGVlZF90ZXN0";
constexpr char kDomesticSpeedTestUrl[] =
    "aHR0cHM6Ly9zcGVlZHRlc3QubWlyYXZhLmV4YW1wbGUvc3BlZWRfdGVzdA==";

// IsConfiguredReportUrl names these three end-report constants one by one. A further built-in
// end-report URL has to be added to its loop too, or it would be judged by its host alone.
constexpr char kTestEndReportUrl[] = "aHR0cHM6Ly9yZXBvcnQudGVzdC5taXJhdmEuZXhhbXBsZS9lbmRfcmVwb3J0";
constexpr char kInternationalEndReportUrl[] =
    "aHR0cHM6Ly9yZXBvcnQuaW50bC5taXJhdmEuZXhhbXBsZS9lbmRfcmVwb3J0";
constexpr char kDomesticEndReportUrl[] = "aHR0cHM6Ly9yZXBvcnQubWlyYXZhLmV4YW1wbGUvZW5kX3JlcG9ydA==";

constexpr char kInternationalTimeServer[] = "cG9vbC5udHAub3Jn";
constexpr char kDomesticTimeServer[] = "Y24ucG9vbC5udHAub3Jn";

// Shared by every environment type; there is no test or international variant.
constexpr char kImServerUrl[] = "aHR0cHM6Ly9pbS5taXJhdmEuZXhhbXBsZQ==";

constexpr char kInternationalKibanaDomain[] =
    "aHR0cHM6Ly9jb2xsZWN0LmludGwubWlyYXZhLmV4YW1wbGUvbWlyYXZh";
constexpr char kDomesticKibanaDomain[] = "aHR0cHM6Ly9jb2xsZWN0Lm1pcmF2YS5leGFtcGxlL21pcmF2YQ==";

// ---------------------------------------------------------------------------
// Live tables: remote configuration, live streaming, WebRTC signalling.

constexpr const char* kTestLiveUrls[] = {
    "aHR0cHM6Ly9yY29uZmlnLnRlc3QubWlyYXZhLmV4YW1wbGUvY29uZmln",
    "aHR0cHM6Ly9saXZlLnRlc3QubWlyYXZhLmV4YW1wbGU=", "d3NzOi8vc2lnbmFsLnRlc3QubWlyYXZhLmV4YW1wbGU="};
// Each live array holds one URL per service in the order remote configuration, streaming, WebRTC.
// BuildBuiltinLiveTables depends on that order in all three arrays.
constexpr const char* kInternationalLiveUrls[] = {
    "aHR0cHM6Ly9yY29uZmlnLmludGwubWlyYXZhLmV4YW1wbGUvY29uZmln",
    "aHR0cHM6Ly9saXZlLmludGwubWlyYXZhLmV4YW1wbGU=", "d3NzOi8vc2lnbmFsLmludGwubWlyYXZhLmV4YW1wbGU="};
constexpr const char* kDomesticLiveUrls[] = {
    "aHR0cHM6Ly9yY29uZmlnLm1pcmF2YS5leGFtcGxlL2NvbmZpZw==", "aHR0cHM6Ly9saXZlLm1pcmF2YS5leGFtcGxl",
    "d3NzOi8vc2lnbmFsLm1pcmF2YS5leGFtcGxl"};

// ---------------------------------------------------------------------------
// Resource base URLs, by ResourceUrlIndex.

constexpr const char* kInternationalResourceUrls[kResourceUrlCount] = {
    "aHR0cHM6Ly9yZXMuaW50bC5taXJhdmEuZXhhbXBsZS9zZGtyZXMvbW9kZWxzLw==",
    "aHR0cHM6Ly9yZXMuaW50bC5taXJhdmEuZXhhbXBsZS9zZGtyZXMvdm9pY2VfZW5oYW5jZS8=",
    "aHR0cHM6Ly9yZXMuaW50bC5taXJhdmEuZXhhbXBsZS9zZGtyZXMvbXVzaWNfZGV0ZWN0Lw==",
    "aHR0cHM6Ly9yZXMuaW50bC5taXJhdmEuZXhhbXBsZS9zZGtyZXMvYXVkaW9fcGx1Z2luLw==",
    "aHR0cHM6Ly9yZXMuaW50bC5taXJhdmEuZXhhbXBsZS9zZGtyZXMvc3BhdGlhbF9hdWRpby8=",
    "aHR0cHM6Ly9tdXNpYy5pbnRsLm1pcmF2YS5leGFtcGxlL2FwaS8=",
    "aHR0cHM6Ly9yZXMuaW50bC5taXJhdmEuZXhhbXBsZS9zZGtyZXMvc2VnbWVudGF0aW9uLw==",
    "aHR0cHM6Ly9sb2cuaW50bC5taXJhdmEuZXhhbXBsZS9sb2cvYXBwc2lnbg==",
    "aHR0cHM6Ly9kdW1wLmludGwubWlyYXZhLmV4YW1wbGUvdXBsb2Fk",
    "aHR0cHM6Ly9sb2cuaW50bC5taXJhdmEuZXhhbXBsZS9sb2cvcmVwb3J0",
    "aHR0cHM6Ly9yZXMuaW50bC5taXJhdmEuZXhhbXBsZS9zZGtyZXMvc3VwZXJfcmVzb2x1dGlvbi8=",
    "aHR0cHM6Ly9yZXMuaW50bC5taXJhdmEuZXhhbXBsZS9zZGtyZXMvZmFjZV9kZXRlY3Qv",
};
// Entry order is the index order and must match the international list. The explicit bound makes
// surplus entries a compile error, but missing ones would become null pointers that DecodeAll
// passes on to Decode, so a new resource index needs an entry in both arrays.
constexpr const char* kDomesticResourceUrls[kResourceUrlCount] = {
    "aHR0cHM6Ly9yZXMubWlyYXZhLmV4YW1wbGUvc2RrcmVzL21vZGVscy8=",
    "aHR0cHM6Ly9yZXMubWlyYXZhLmV4YW1wbGUvc2RrcmVzL3ZvaWNlX2VuaGFuY2Uv",
    "aHR0cHM6Ly9yZXMubWlyYXZhLmV4YW1wbGUvc2RrcmVzL211c2ljX2RldGVjdC8=",
    "aHR0cHM6Ly9yZXMubWlyYXZhLmV4YW1wbGUvc2RrcmVzL2F1ZGlvX3BsdWdpbi8=",
    "aHR0cHM6Ly9yZXMubWlyYXZhLmV4YW1wbGUvc2RrcmVzL3NwYXRpYWxfYXVkaW8v",
    "aHR0cHM6Ly9tdXNpYy5taXJhdmEuZXhhbXBsZS9hcGkv",
    "aHR0cHM6Ly9yZXMubWlyYXZhLmV4YW1wbGUvc2RrcmVzL3NlZ21lbnRhdGlvbi8=",
    "aHR0cHM6Ly9sb2cubWlyYXZhLmV4YW1wbGUvbG9nL2FwcHNpZ24=",
    "aHR0cHM6Ly9kdW1wLm1pcmF2YS5leGFtcGxlL3VwbG9hZA==",
    "aHR0cHM6Ly9sb2cubWlyYXZhLmV4YW1wbGUvbG9nL3JlcG9ydA==",
    "aHR0cHM6Ly9yZXMubWlyYXZhLmV4YW1wbGUvc2RrcmVzL3N1cGVyX3Jlc29sdXRpb24v",
    "aHR0cHM6Ly9yZXMubWlyYXZhLmV4YW1wbGUvc2RrcmVzL2ZhY2VfZGV0ZWN0Lw==",
};

}  // namespace

// Each field picks its set on its own. For type 2 (Experience), the access table is its own, the
// log, voice, proxy, ping and speed test values are domestic, and the end-report URL is the test
// one.
PlixEnvTables BuildBuiltinPlixTables(PlixEnvType type) {
  const bool international = IsInternational(type);
  PlixEnvTables tables;
  tables.access = BuildAccess(type);
  tables.log = BuildLog(type);
  tables.voice_servers = BuildVoiceServers(type);
  tables.proxy_env.domain = Decode(type == kPlixEnvDevelopment ? kTestProxyDomain
                                   : international             ? kInternationalProxyDomain
                                                               : kDomesticProxyDomain);
  // With the id at 0 the domain above is present but not in use; a custom environment can supply
  // an id through its JSON.
  tables.proxy_env.sdk_appid = 0;
  // Ping addresses, time server and Kibana domain are split only into international and domestic,
  // so Development uses the domestic ones.
  tables.ping_ips = international ? DecodeAll(kInternationalPingIps) : DecodeAll(kDomesticPingIps);
  tables.speed_test_url = Decode(type == kPlixEnvDevelopment ? kTestSpeedTestUrl
                                 : international             ? kInternationalSpeedTestUrl
                                                             : kDomesticSpeedTestUrl);
  // The one place where Experience shares a test value; its speed test URL above is the domestic
  // one.
  tables.end_report_url =
      Decode(type == kPlixEnvDevelopment || type == kPlixEnvExperience ? kTestEndReportUrl
             : international                                           ? kInternationalEndReportUrl
                                                                       : kDomesticEndReportUrl);
  tables.time_server = Decode(international ? kInternationalTimeServer : kDomesticTimeServer);
  tables.im_server_url = Decode(kImServerUrl);
  tables.kibana_domain = Decode(international ? kInternationalKibanaDomain : kDomesticKibanaDomain);
  return tables;
}

namespace {

// The host of |url| in lower case, without user, port or trailing dot.
std::string HostOf(const std::string& url) {
  // For "u@Host.:80/x" there is no scheme, so start is 0 and end is 10, the slash. The '@' at 1
  // moves start to 2, which leaves "Host.:80"; cutting at the colon, dropping the dot and lowering
  // the case gives "host".
  const size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // Without a path, query or fragment the search returns npos, which min turns into the length of
  // the URL.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // Searching backwards from the end of the authority takes the last '@' before the host and
  // ignores one in the path: in "host/@x" end is 4 and the '@' at 5 is not seen. The start check
  // below drops an '@' that stands before the scheme separator.
  const size_t at = url.rfind('@', end);
  if (at != std::string::npos && at >= start)
    start = at + 1;
  std::string host = url.substr(start, end - start);
  if (!host.empty() && host[0] == '[') {
    // A bracketed IPv6 literal contains colons, so it is cut after the bracket and not at the
    // first colon. If the bracket is never closed, npos + 1 wraps to 0 and the host becomes empty.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // A fully qualified name may end in a dot and still mean the same host; without this step such a
  // spelling would miss the comparisons in IsConfiguredReportUrl.
  while (!host.empty() && host.back() == '.')
    host.pop_back();
  for (char& c : host)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace

bool IsConfiguredReportUrl(const std::string& url) {
  if (url.empty())
    return false;
  // The end-report URLs of all environments are refused, not just that of the current one. This is
  // an exact text comparison; other spellings are left to the host test below.
  for (const char* builtin :
       {kTestEndReportUrl, kInternationalEndReportUrl, kDomesticEndReportUrl}) {
    if (url == Decode(builtin))
      return false;
  }
  // The domain reserved for examples, and everything below it.
  const std::string host = HostOf(url);
  // HostOf has already lowered the case, so a case-sensitive comparison is enough. The leading dot
  // in the suffix limits the match to real subdomains: a longer name that merely ends in the same
  // letters is not excluded.
  return host != "mirava.example" &&
         !base::EndsWith(host, ".mirava.example", base::CompareCase::kSensitive);
}

PlixEnvTables EmptyPlixTables() {
  PlixEnvTables tables;
  // The two access port lists are the only containers in these tables with non-empty initialisers,
  // so only they need clearing. A container added with default contents has to be cleared here as
  // well.
  tables.access.access_udp_ports.clear();
  tables.access.access_tcp_ports.clear();
  return tables;
}

LiveEnvTables BuildBuiltinLiveTables(int32_t live_type) {
  if (live_type == kLiveEnvCustom)
    return LiveEnvTables();
  // Any live type other than custom, test and international falls through to the domestic URLs, so
  // the result has three entries in every case and the indexing below stays in range.
  const std::vector<std::string> urls = live_type == kLiveEnvTest ? DecodeAll(kTestLiveUrls)
                                        : live_type == kLiveEnvInternational
                                            ? DecodeAll(kInternationalLiveUrls)
                                            : DecodeAll(kDomesticLiveUrls);
  LiveEnvTables tables;
  tables.remote_config_urls = {urls[0]};
  tables.streaming_urls = {urls[1]};
  tables.webrtc_urls = {urls[2]};
  return tables;
}

std::vector<std::string> BuildBuiltinResourceUrls(int32_t live_type) {
  // The custom type still gets a full-length vector, so an index below kResourceUrlCount stays
  // valid and finds an empty string.
  if (live_type == kLiveEnvCustom)
    return std::vector<std::string>(kResourceUrlCount);
  // There is no test set for resources: kLiveEnvTest takes the domestic URLs here, although
  // BuildBuiltinLiveTables gives it its own.
  return live_type == kLiveEnvInternational ? DecodeAll(kInternationalResourceUrls)
                                            : DecodeAll(kDomesticResourceUrls);
}

}  // namespace mirava
