// The request side of the recognition service's protocol: which host, the
// path, the query string and its handshake headers, plus the error codes the
// recognizer may retry. Pure functions over their inputs: no network, no
// clock, no randomness (the caller passes the timestamp and nonce), so
// everything here can be checked directly.
//
// Threads: any thread; nothing is shared.
//
// Secrets: the user signature travels in the query ("signature") and in the
// "X-PLIX-UserSig" header, and the application's extra parameters may carry
// credentials of their own. Log only RecognitionRequest::loggable_query,
// which masks all of them, and extra parameters only through
// QueryKeysForLog; never the query or the headers.
//
// Departures from the documented behaviour:
// - The path. Described: "/asr/v2/" and the sdkAppId unchanged. Here the id
//   is URL-encoded. Why: outside input could reshape the request line
//   (CR/LF, '/', blanks); every numeric id is the same.
// - Header values. Described: as given. Here control bytes are dropped
//   from both. Why: a header value could inject further headers.
// - The request log. Described: the line shows the query. Here it shows
//   loggable_query, the signature and extra values masked. Why: a
//   credential in a log.
// - The endpoint. Described: port 443; only the two host names are
//   configuration values. Here the port (kPortConfigKey, default 443) and
//   the CA bundle that verifies the service (kCaBundleConfigKey, default
//   the system's CAs) are settings beside the host names. Why: the
//   platform: tests and examples run the recognition service themselves
//   on 127.0.0.1, at a port and with a CA of their own.
#ifndef SDK_SONARIC_ASR_REALTIME_ASR_PROTOCOL_H_
#define SDK_SONARIC_ASR_REALTIME_ASR_PROTOCOL_H_

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sdk/sonaric/asr/realtime_asr_listener.h"

namespace sonaric {

// Client-side error codes of a recognition.
enum RealtimeASRErrorCode : int32_t {
  kRealtimeASRHeartbeatTimeout = 3001,  // "WebSocket heartbeat timeout"
  kRealtimeASRConnectError = 3002,      // "WebSocket connect error"
  kRealtimeASRParseJsonFailed = 3004,   // "WebSocket ParseResponseJson failed"
  // Not a failure of the recognition, which goes on: audio held while not
  // connected exceeded its bound and the oldest was dropped; the message
  // says how many ms.
  kRealtimeASRAudioDropped = 3005,
  // Ends the recognition: a stop could not bring the audio still held to
  // the service (the connection being restored at the stop did not come
  // back in time, or failed); the message says how many ms went
  // unrecognised.
  kRealtimeASRAudioNotRecognized = 3006,
};

// Application ids at or above this number use the primary host.
constexpr uint32_t kPrimaryHostMinAppId = 1400000000u;
// Defaults of the endpoint settings: placeholders until the application or
// the environment names the service.
extern const char kPrimaryRecognitionHost[];
extern const char kInternationalRecognitionHost[];
constexpr int32_t kRecognitionPort = 443;

// Configuration keys of the recognition service's endpoints, read from the
// config centre at every connection attempt (the application sets them with
// the "setPrivateConfig" command).
extern const char kPrimaryHostConfigKey[];        // string
extern const char kInternationalHostConfigKey[];  // string
extern const char kPortConfigKey[];               // integer
extern const char kCaBundleConfigKey[];           // string: PEM file; "" = system CAs
extern const char kRecognitionPlatformName[];     // "virazavi"
// The text frame that ends a recognition's audio.
extern const char kRecognitionEndFrame[];  // {"type":"end"}

// What the WebSocket client needs to open a recognition connection.
struct RecognitionRequest {
  std::string host;
  int32_t port = 443;
  // "/asr/v2/" followed by the URL-encoded application id.
  std::string path;
  std::string query;
  // |query| with the values of the signature and of the extra parameters
  // replaced by "***": the only form that may be logged.
  std::string loggable_query;
  bool use_ssl = true;
  // Handshake headers; "X-PLIX-UserSig" holds the credential. Values carry
  // no control bytes (dropped).
  std::map<std::string, std::string> headers;
  // PEM file of the CAs trusted for the service; empty: the system's.
  std::string ca_bundle_path;
  // Whether "word_info=1" was asked for.
  bool word_info_requested = false;
};

// Where the service is.
struct RecognitionEndpoints {
  std::string primary_host = kPrimaryRecognitionHost;
  std::string international_host = kInternationalRecognitionHost;
  int32_t port = kRecognitionPort;
  std::string ca_bundle_path;
};

// The endpoint settings now; values that are unset, empty or out of range
// (a port outside 1 to 65535) give the defaults. Any thread.
RecognitionEndpoints ReadRecognitionEndpoints();

// The values of a request that the caller supplies from the outside world.
struct RecognitionRequestInputs {
  int64_t timestamp_s = 0;  // wall clock, seconds since 1970
  int32_t nonce = 1;        // 1 to 1000000000
  std::string sdk_version;
  std::string extra_request_params;  // "k=v&k2=v2", may be empty
  bool word_info = false;            // the voiceprint filter needs word timing
  RecognitionEndpoints endpoints;
};

// Inputs for a connection made now: wall-clock seconds, a fresh nonce, this
// SDK's version and the endpoint settings. Any thread.
RecognitionRequestInputs MakeRequestInputsNow(const std::string& extra_request_params,
                                              bool word_info);

// Unreserved ASCII bytes stay; every other byte becomes %XX (upper case).
std::string UrlEncode(const std::string& text);

// Pairs in order, duplicates kept; empty items skipped; an item without '='
// is a key with an empty value.
std::vector<std::pair<std::string, std::string>> SplitQueryString(const std::string& text);

// Extra pairs replace built-in keys of the same name (their values are
// URL-encoded) and come after them; protected keys (identity, signature,
// timing) are ignored with a warning.
std::string MergeExtraRequestParams(const std::string& query, const std::string& extra);

// The query string in the service's key order, extras merged and
// "&word_info=1" last when asked for. Sets |*word_info_requested|.
std::string BuildRequestParams(const RealtimeASRParams& params,
                               const RecognitionRequestInputs& inputs,
                               bool* word_info_requested);

// |query| with every "signature" value masked, and the value of every key
// that |extra| (extra parameters, as MergeExtraRequestParams takes them)
// holds.
std::string RedactQueryForLog(const std::string& query, const std::string& extra = "");

// The keys of |text| (extra parameters "k=v&k2=v2") with every value shown as
// "***", for the log.
std::string QueryKeysForLog(const std::string& text);

// True for numeric ids from kPrimaryHostMinAppId up to 2^32-1 (the primary
// host); every other id uses the international host.
bool UsesPrimaryRecognitionHost(const std::string& sdk_app_id);

// The whole request: host and port of |inputs.endpoints|, TLS, path, query
// and headers.
RecognitionRequest BuildRecognitionRequest(const RealtimeASRParams& params,
                                           const RecognitionRequestInputs& inputs);

// 3001, 3002, 3004, 4000, 4008, 5000, 5001, 5002.
bool IsRetryableError(int32_t code);

}  // namespace sonaric

#endif  // SDK_SONARIC_ASR_REALTIME_ASR_PROTOCOL_H_
