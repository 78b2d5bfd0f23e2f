// The online synthesis service's protocol, as pure functions: where the
// service is, the JSON request, and what its error answers mean. No
// network, no threads; the caller passes the request id.
//
// Threads: any thread; nothing is shared.
//
// Secrets: the request carries the user signature ("UserSig"), and the
// application's extra fields may carry credentials of their own. Log only
// RedactedTtsRequestBody, never the request itself.
//
// Departures from the documented behaviour:
// - The endpoint. Described: the service's fixed HTTPS origin. Here its
//   host, port and CA bundle are settings (kSynthesisHostConfigKey,
//   kSynthesisPortConfigKey, kSynthesisCaBundleConfigKey), read at every
//   request; unset they give the fixed origin, port 443 and the system's
//   CAs. Why: the platform: tests and examples run the synthesis service
//   themselves on 127.0.0.1, at a port and with a CA of their own.
#ifndef SDK_SONARIC_TTS_ONLINE_ONLINE_TTS_PROTOCOL_H_
#define SDK_SONARIC_TTS_ONLINE_ONLINE_TTS_PROTOCOL_H_

#include <stdint.h>

#include <string>

#include "base/values.h"

namespace sonaric {

// Result codes of online synthesis, as the realtime pipeline maps them.
enum OnlineTtsResult : int32_t {
  kOnlineTtsOk = 0,
  kOnlineTtsFailed = 1,           // other failure, broken audio stream
  kOnlineTtsInvalidParams = 2,    // request parameters refused
  kOnlineTtsRefused = 3,          // limit, operation refused, wrong state
  kOnlineTtsUserSigRejected = 4,  // user signature rejected
  kOnlineTtsNetworkError = 5,
  kOnlineTtsServiceError = 6,  // HTTP or service error
};

// Defaults of the endpoint settings: a placeholder until the application
// names the service.
extern const char kSynthesisHost[];
constexpr int32_t kSynthesisPort = 443;
// Configuration keys of the endpoint, read from the config centre at every
// request (the application sets them with "setPrivateConfig").
extern const char kSynthesisHostConfigKey[];      // string
extern const char kSynthesisPortConfigKey[];      // integer
extern const char kSynthesisCaBundleConfigKey[];  // string: PEM file; "" = system CAs
// The request asks for 16 kHz Opus; the decoded audio is 48 kHz.
constexpr int32_t kSynthesisRequestSampleRate = 16000;

struct SynthesisEndpoint {
  std::string host = kSynthesisHost;
  int32_t port = kSynthesisPort;
  std::string ca_bundle_path;
};

// The settings now; unset, empty or out-of-range values (a port outside 1
// to 65535) give the defaults.
SynthesisEndpoint ReadSynthesisEndpoint();
// "https://host[:port]/tts?contenttype=json" (the port only when not 443).
std::string SynthesisUrl(const SynthesisEndpoint& endpoint);

struct OnlineTtsInitParams {
  uint32_t app_id = 0;
  std::string user_id;
  std::string user_sig;  // secret
  std::string voice_name;
};

struct OnlineSynthesisRequest {
  std::string text_id;
  int64_t turn_id = 0;
  std::string text;
  float speed = 1.0f;
  float volume = 1.0f;  // only logged
  // A dictionary merged into the request, or none.
  base::Value extra_params;
};

// 16 random bytes in the UUID version 4 layout: 36 lower-case characters.
std::string MakeTtsRequestId();
// The request as a dictionary (see the member table in the pipeline).
base::Value BuildTtsRequest(const OnlineTtsInitParams& params,
                            const OnlineSynthesisRequest& request,
                            const std::string& request_id);
// JSON text of |request| ("{}" when it cannot be written).
std::string WriteTtsRequest(const base::Value& request);
// JSON text of |request| with "UserSig" shown as "***", and so is every
// member that |extra_params| (the request's extra fields) holds: its key
// shows, its value does not (see HideMembersForLog).
std::string RedactedTtsRequestBody(const base::Value& request, const base::Value& extra_params);

// The result code of a service error code ("InvalidParameter.Speed", ...):
// 2, 3 or 4 for the known ones, 6 for any other.
int32_t ResultForServiceErrorCode(const std::string& code);

// "Code: Message", "Code", "Message" or "" from the members present.
std::string ServiceErrorText(const std::string& code, const std::string& message);

// An error answer that was not an event stream.
struct BusinessError {
  bool found = false;  // a JSON object with an error Code or Message
  int32_t result = kOnlineTtsServiceError;
  // "Code: Message (RequestId: id)" with the parts present.
  std::string message;
};
BusinessError ParseBusinessError(const std::string& body);

// Result code and message for a transfer that did not end well, by its
// SseErrorCode (kSseOk, and kSseHttpError with an event stream, give 0 and
// are decided by the caller).
int32_t ResultForTransportCode(int32_t sse_code, int64_t http_status, std::string* message);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_ONLINE_ONLINE_TTS_PROTOCOL_H_
