/*
 * Builds the request that opens a recognition session: host, path, query and headers, plus a copy
 * of the query fit for logs. MakeRequestInputsNow gathers what changes from call to call (clock,
 * nonce, configuration), and BuildRecognitionRequest derives the request from those inputs and the
 * application's parameters. The query is assembled with encoded values, then merged with the
 * application's extra parameters, and only then redacted, so the log copy matches what is sent.
 * IsRetryableError separately tells which error codes are worth another attempt.
 */
#include "sdk/sonaric/asr/realtime_asr_protocol.h"

#include <optional>
#include <set>

#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/time/time.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/logger/log_redaction.h"

namespace sonaric {

const char kPrimaryRecognitionHost[] = "asr.mirava.example";
const char kInternationalRecognitionHost[] = "asr-intl.mirava.example";
const char kPrimaryHostConfigKey[] = "com.mirava.sonaric.asr.primary.host";
const char kInternationalHostConfigKey[] = "com.mirava.sonaric.asr.international.host";
const char kPortConfigKey[] = "com.mirava.sonaric.asr.port";
const char kCaBundleConfigKey[] = "com.mirava.sonaric.asr.ca.bundle";
const char kRecognitionPlatformName[] = "virazavi";
const char kRecognitionEndFrame[] = "{\"type\":\"end\"}";

namespace {

// One day: a request stamped 1700000000 carries expired=1700086400.
constexpr int64_t kRequestValiditySeconds = 86400;

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Keys that the extra parameters may not replace. The match is exact and case-sensitive. The set
// is never destroyed, so it stays usable while the process exits.
bool IsProtectedKey(const std::string& key) {
  static const std::set<std::string>* const kProtected =
      new std::set<std::string>{"secretid", "timestamp", "expired",  "nonce",    "signature",
                                "platform", "version",   "voice_id", "language", "voice_format"};
  return kProtected->count(key) != 0;
}

// Does no encoding, so values must arrive already encoded. A pair with an empty value is written
// with its '=', so "a" split and joined again becomes "a=".
std::string JoinPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& pair : pairs) {
    if (!out.empty())
      out += '&';
    out += pair.first;
    out += '=';
    out += pair.second;
  }
  return out;
}

// A header value without control bytes: CR or LF in an id or signature
// would otherwise start a header of its own in the handshake.
std::string HeaderValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // dropped along with the control bytes.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F)
      out += ch;
  }
  return out;
}

}  // namespace

// An empty host or a port that is missing or outside 1 to 65535 leaves the value that
// RecognitionEndpoints starts with.
RecognitionEndpoints ReadRecognitionEndpoints() {
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  RecognitionEndpoints endpoints;
  const std::string primary = center->GetString(kPrimaryHostConfigKey, "");
  if (!primary.empty())
    endpoints.primary_host = primary;
  const std::string international = center->GetString(kInternationalHostConfigKey, "");
  if (!international.empty())
    endpoints.international_host = international;
  const std::optional<int64_t> port = center->GetValue(kPortConfigKey, std::nullopt).value;
  // The range check also guarantees that the narrowing to int32_t loses nothing.
  if (port && *port >= 1 && *port <= 65535)
    endpoints.port = static_cast<int32_t>(*port);
  endpoints.ca_bundle_path = center->GetString(kCaBundleConfigKey, "");
  return endpoints;
}

// Each call takes a new timestamp and nonce and reads the configuration again, so a configuration
// change applies from the next call.
RecognitionRequestInputs MakeRequestInputsNow(const std::string& extra_request_params,
                                              bool word_info) {
  RecognitionRequestInputs inputs;
  inputs.timestamp_s = base::Time::Now().ToTimeval().tv_sec;
  inputs.nonce = base::RandInt(1, 1000000000);
  inputs.sdk_version = mirava::GetSdkVersion();
  inputs.extra_request_params = extra_request_params;
  inputs.word_info = word_info;
  inputs.endpoints = ReadRecognitionEndpoints();
  return inputs;
}

// Works byte by byte, so each byte of a multi-byte UTF-8 character gets its own escape. '%' is
// escaped as well: encoding "%20" again gives "%2520", so a value must pass through here only
// once.
std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Splits at each '&' and at the first '=' of an item, without decoding. Empty items are skipped:
// "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
std::vector<std::pair<std::string, std::string>> SplitQueryString(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('&', begin);
    if (end == std::string::npos)
      end = text.size();
    if (end > begin) {
      const std::string item = text.substr(begin, end - begin);
      const size_t eq = item.find('=');
      if (eq == std::string::npos)
        pairs.emplace_back(item, std::string());
      else
        pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    // At the last item this becomes size + 1, which ends the loop.
    begin = end + 1;
  }
  return pairs;
}

// Replaces pairs of |query| with those of |extra| and puts the extras last. Query "a=1&b=2" with
// extra "a=3&nonce=5" gives "b=2&a=3"; the protected nonce is ignored. Values in |extra| are
// encoded here and so must come in raw, while keys go in as they are and those in |query| are left
// untouched.
std::string MergeExtraRequestParams(const std::string& query, const std::string& extra) {
  if (extra.empty())
    return query;
  std::set<std::string> overridden;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& pair : SplitQueryString(extra)) {
    if (IsProtectedKey(pair.first)) {
      // Logs the key alone, since the value may be sensitive.
      mirava::LogPrintfPlain(1, __FILE__, __LINE__,
                             "[sonaric-asr]requestParams key '%s' is protected, ignored",
                             pair.first.c_str());
      continue;
    }
    // Reached only for unprotected keys, so an ignored one does not remove the built-in pair.
    overridden.insert(pair.first);
    kept.emplace_back(pair.first, UrlEncode(pair.second));
  }
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& pair : SplitQueryString(query)) {
    if (overridden.count(pair.first) == 0)
      merged.push_back(std::move(pair));
  }
  for (auto& pair : kept)
    merged.push_back(std::move(pair));
  return JoinPairs(merged);
}

std::string BuildRequestParams(const RealtimeASRParams& params,
                               const RecognitionRequestInputs& inputs,
                               bool* word_info_requested) {
  std::string query = "platform=";
  query += kRecognitionPlatformName;
  query += "&version=" + UrlEncode(inputs.sdk_version);
  query += "&secretid=" + UrlEncode(params.sdkAppId);
  query += "&timestamp=" + std::to_string(inputs.timestamp_s);
  query += "&expired=" + std::to_string(inputs.timestamp_s + kRequestValiditySeconds);
  query += "&nonce=" + std::to_string(inputs.nonce);
  query += "&signature=" + UrlEncode(params.userSig);
  query += "&voice_format=1";
  query += "&voice_id=" + UrlEncode(params.voiceId);
  if (!params.sourceLanguage.empty())
    query += "&language=" + UrlEncode(params.sourceLanguage);
  // Neither key is protected, so the extra parameters can replace them, for example with
  // needvad=0.
  query += "&engine_model_type=bigmodel&needvad=1";
  query = MergeExtraRequestParams(query, inputs.extra_request_params);
  // Added after the merge, so the extra parameters cannot remove it.
  if (inputs.word_info)
    query += "&word_info=1";
  if (word_info_requested)
    *word_info_requested = inputs.word_info;
  return query;
}

// Hides the signature and every key named in |extra|, whose values the application chose. The
// merge leaves keys unencoded, so they compare equal here.
std::string RedactQueryForLog(const std::string& query, const std::string& extra) {
  std::set<std::string> hidden = {"signature"};
  for (const auto& pair : SplitQueryString(extra))
    hidden.insert(pair.first);
  auto pairs = SplitQueryString(query);
  for (auto& pair : pairs) {
    if (hidden.count(pair.first) != 0)
      pair.second = mirava::kHiddenLogValue;
  }
  return JoinPairs(pairs);
}

// Hides every value, where RedactQueryForLog hides only those of chosen keys.
std::string QueryKeysForLog(const std::string& text) {
  auto pairs = SplitQueryString(text);
  for (auto& pair : pairs)
    pair.second = mirava::kHiddenLogValue;
  return JoinPairs(pairs);
}

// An id that is empty, not a plain number or too large for unsigned fails to parse and gives
// false, which selects the international host.
bool UsesPrimaryRecognitionHost(const std::string& sdk_app_id) {
  unsigned value = 0;
  return base::StringToUint(sdk_app_id, &value) && value >= kPrimaryHostMinAppId;
}

RecognitionRequest BuildRecognitionRequest(const RealtimeASRParams& params,
                                           const RecognitionRequestInputs& inputs) {
  RecognitionRequest request;
  request.host = UsesPrimaryRecognitionHost(params.sdkAppId) ? inputs.endpoints.primary_host
                                                             : inputs.endpoints.international_host;
  request.port = inputs.endpoints.port;
  request.ca_bundle_path = inputs.endpoints.ca_bundle_path;
  request.use_ssl = true;
  // Encoded so that an id holding spaces, CR/LF or '/' cannot reshape the
  // request line or the path.
  request.path = "/asr/v2/" + UrlEncode(params.sdkAppId);
  request.query = BuildRequestParams(params, inputs, &request.word_info_requested);
  // Must follow the line above, as it works on the finished query.
  request.loggable_query = RedactQueryForLog(request.query, inputs.extra_request_params);
  // Headers carry the id and signature unencoded, only without control bytes. loggable_query does
  // not cover them, so the headers must stay out of logs.
  request.headers["X-PLIX-SdkAppId"] = HeaderValue(params.sdkAppId);
  request.headers["X-PLIX-UserSig"] = HeaderValue(params.userSig);
  return request;
}

// A code not in this list, including one added later, counts as final.
bool IsRetryableError(int32_t code) {
  static const std::set<int32_t>* const kRetryable =
      new std::set<int32_t>{kRealtimeASRHeartbeatTimeout,
                            kRealtimeASRConnectError,
                            kRealtimeASRParseJsonFailed,
                            4000,
                            4008,
                            5000,
                            5001,
                            5002};
  return kRetryable->count(code) != 0;
}

}  // namespace sonaric
