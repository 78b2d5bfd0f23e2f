/*
 * Builds the JSON request and the URL for the synthesis service, and turns error answers and
 * failed transfers into a result code and a message. On the way out, the settings become a URL,
 * and a fresh id, the init parameters and the request become a dictionary that is written as text
 * for sending or, masked, for the log. On the way back, an error body is parsed into a
 * BusinessError and a transfer code is mapped by a switch. Between calls only the constant code
 * sets are kept.
 */
#include "sdk/sonaric/tts/online/online_tts_protocol.h"

#include <optional>
#include <set>
#include <utility>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/rand_util.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/logger/log_redaction.h"
#include "sdk/sonaric/tts/online/sse_client.h"

namespace sonaric {

const char kSynthesisHost[] = "tts.mirava.example";
const char kSynthesisHostConfigKey[] = "com.mirava.sonaric.tts.host";
const char kSynthesisPortConfigKey[] = "com.mirava.sonaric.tts.port";
const char kSynthesisCaBundleConfigKey[] = "com.mirava.sonaric.tts.ca.bundle";

namespace {

constexpr int kError = 2;

// The set is created on first use, which C++ guards against concurrent callers, and is never
// deleted, so a lookup during process exit still finds it. The two sets below work the same way.
const std::set<std::string>& InvalidParameterCodes() {
  static const std::set<std::string>* const kCodes =
      new std::set<std::string>{"InvalidParameter.VoiceId",
                                "InvalidParameter.Language",
                                "InvalidParameter.Model",
                                "InvalidParameter.Pitch",
                                "InvalidParameter.PronunciationDict",
                                "InvalidParameter.SampleRate",
                                "InvalidParameter.Speed",
                                "InvalidParameter.TextLength",
                                "InvalidParameter.Volume",
                                "MissingParameter.APIKey"};
  return *kCodes;
}

const std::set<std::string>& UserSigCodes() {
  static const std::set<std::string>* const kCodes = new std::set<std::string>{
      "InvalidParameter.UserSigExpired",          "InvalidParameter.UserSigParseFailed",
      "InvalidParameter.UserSigVerifyFailed",     "InvalidParameter.UserSigIdentifierMismatch",
      "InvalidParameter.UserSigSdkAppIdMismatch", "InvalidParameter.UserSigPublicKeyNotFound",
      "InvalidParameter.UserSigSdkAppIdNotFound", "InvalidParameter.UserSigRateLimit"};
  return *kCodes;
}

const std::set<std::string>& RefusedCodes() {
  static const std::set<std::string>* const kCodes = new std::set<std::string>{
      "LimitExceeded.ConcurrencyLimit", "UnsupportedOperation.InternalError",
      "UnsupportedOperation.NotAllowed"};
  return *kCodes;
}

}  // namespace

SynthesisEndpoint ReadSynthesisEndpoint() {
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  SynthesisEndpoint endpoint;
  const std::string host = center->GetString(kSynthesisHostConfigKey, "");
  if (!host.empty())
    endpoint.host = host;
  // The range is tested on the 64-bit value, before the cast: 4294967739 (2^32 + 443) is rejected
  // here, whereas narrowing it first would turn it into 443.
  const std::optional<int64_t> port = center->GetValue(kSynthesisPortConfigKey, std::nullopt).value;
  if (port && *port >= 1 && *port <= 65535)
    endpoint.port = static_cast<int32_t>(*port);
  endpoint.ca_bundle_path = center->GetString(kSynthesisCaBundleConfigKey, "");
  return endpoint;
}

// The host goes in unchanged, so an IPv6 address must be configured with its brackets. Port 8443
// adds ":8443" after the host.
std::string SynthesisUrl(const SynthesisEndpoint& endpoint) {
  std::string url = "https://" + endpoint.host;
  if (endpoint.port != 443)
    url += ":" + std::to_string(endpoint.port);
  return url + "/tts?contenttype=json";
}

std::string MakeTtsRequestId() {
  uint8_t bytes[16];
  for (uint8_t& byte : bytes)
    byte = static_cast<uint8_t>(base::RandInt(0, 255));
  // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x0B | 0x40 = 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the UUID variant: 0xFF turns into 0x3F | 0x80 = 0xBF, so
  // this group starts with 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split the 32 digits into groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

base::Value BuildTtsRequest(const OnlineTtsInitParams& params,
                            const OnlineSynthesisRequest& request,
                            const std::string& request_id) {
  const bool has_extra = request.extra_params.type() == base::Value::Type::kDictionary;
  // The extra fields go in first, so the members set below win over extra ones of the same name:
  // an extra "Text" or "UserSig" cannot replace the real one.
  base::Value body =
      has_extra ? base::Value(request.extra_params) : base::Value(base::Value::Type::kDictionary);
  body.SetStringKey("Action", "TextToSpeechSSE");
  body.SetStringKey("Version", "2019-07-22");
  body.SetStringKey("RequestId", request_id);
  body.SetStringKey("Text", request.text);

  base::Value voice(base::Value::Type::kDictionary);
  // The body's "Voice" is replaced as a whole further down, so the other members of an extra
  // "Voice" must be carried over here. Extra {"VoiceId": "x", "Pitch": 2} ends as Pitch 2 with the
  // configured VoiceId and the request's Speed. An extra "Voice" that is not a dictionary is
  // dropped.
  const base::Value* extra_voice = has_extra ? request.extra_params.FindDictKey("Voice") : nullptr;
  if (extra_voice) {
    for (const auto& entry : extra_voice->DictItems()) {
      if (entry.key != "VoiceId" && entry.key != "Speed")
        voice.SetKey(entry.key, base::Value(*entry.value));
    }
  }
  voice.SetStringKey("VoiceId", params.voice_name);
  voice.SetKey("Speed", base::Value(request.speed));
  body.SetKey("Voice", std::move(voice));

  body.SetKey("SdkAppId", base::Value(static_cast<int64_t>(params.app_id)));
  body.SetStringKey("UserID", params.user_id);
  body.SetStringKey("UserSig", params.user_sig);
  base::Value format(base::Value::Type::kDictionary);
  format.SetStringKey("Format", "opus");
  format.SetIntKey("SampleRate", kSynthesisRequestSampleRate);
  body.SetKey("AudioFormat", std::move(format));
  body.SetIntKey("AlignmentMode", 1);
  return body;
}

std::string WriteTtsRequest(const base::Value& request) {
  std::string text;
  // The writer gives up on values nested deeper than the limit, which extra fields can cause; the
  // caller gets no error code, only the empty object.
  if (!base::JsonWriter::WriteWithOptions(request, 0, &text, base::kJsonNestingLimit)) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-tts][online]BuildTtsRequest serialize request json failed");
    return "{}";
  }
  return text;
}

std::string RedactedTtsRequestBody(const base::Value& request, const base::Value& extra_params) {
  // The masking works on a copy, so the request that is sent keeps its real signature. UserSig has
  // a step of its own because the extra fields need not name it.
  base::Value copy(request);
  if (copy.type() == base::Value::Type::kDictionary && copy.FindKey("UserSig"))
    copy.SetStringKey("UserSig", mirava::kHiddenLogValue);
  mirava::HideMembersForLog(extra_params, &copy);
  std::string text;
  base::JsonWriter::WriteWithOptions(copy, 0, &text, base::kJsonNestingLimit);
  return text;
}

// Whole codes are compared, not prefixes: "InvalidParameter.Speed" gives 2,
// "InvalidParameter.UserSigExpired" gives 4, and an unlisted "InvalidParameter.Other" gives 6.
int32_t ResultForServiceErrorCode(const std::string& code) {
  if (InvalidParameterCodes().count(code))
    return kOnlineTtsInvalidParams;
  if (UserSigCodes().count(code))
    return kOnlineTtsUserSigRejected;
  if (RefusedCodes().count(code))
    return kOnlineTtsRefused;
  return kOnlineTtsServiceError;
}

std::string ServiceErrorText(const std::string& code, const std::string& message) {
  if (code.empty())
    return message;
  if (message.empty())
    return code;
  return code + ": " + message;
}

// Accepts three shapes, tried in this order: "Error" inside "Response", "Error" at the top level,
// and the error members themselves at the top level. {"Code": "LimitExceeded.ConcurrencyLimit",
// "Message": "busy"} is the last shape and gives result 3 with the text
// "LimitExceeded.ConcurrencyLimit: busy".
BusinessError ParseBusinessError(const std::string& body) {
  BusinessError error;
  if (body.empty())
    return error;
  std::optional<base::Value> root =
      base::JsonReader::Read(body.data(), body.size(), 0, base::kJsonNestingLimit);
  if (!root || root->type() != base::Value::Type::kDictionary)
    return error;
  const base::Value* response = root->FindDictKey("Response");
  const base::Value* error_object = response ? response->FindDictKey("Error") : nullptr;
  if (!error_object)
    error_object = root->FindDictKey("Error");
  if (!error_object)
    error_object = &*root;
  const std::string* code = error_object->FindStringKey("Code");
  const std::string* message = error_object->FindStringKey("Message");
  // FindStringKey answers only for strings, so a numeric Code counts as absent. With neither
  // member the object is not taken for an error, and |found| stays false.
  if (!code && !message)
    return error;
  error.found = true;
  error.result = code ? ResultForServiceErrorCode(*code) : kOnlineTtsServiceError;
  error.message = ServiceErrorText(code ? *code : "", message ? *message : "");
  const std::string* request_id = root->FindStringKey("RequestId");
  if (!request_id && response)
    request_id = response->FindStringKey("RequestId");
  if (request_id)
    error.message += " (RequestId: " + *request_id + ")";
  return error;
}

// |message| is overwritten on every path. |http_status| matters only for kSseHttpStatus: 503 gives
// result 6 and "http status error, status=503".
int32_t ResultForTransportCode(int32_t sse_code, int64_t http_status, std::string* message) {
  switch (sse_code) {
    case kSseOk:
    case kSseStopped:
      message->clear();
      return kOnlineTtsOk;
    case kSseInvalidRequest:
      *message = "http params invalid";
      return kOnlineTtsInvalidParams;
    case kSseInitFailed:
      *message = "network init failed";
      return kOnlineTtsNetworkError;
    case kSseConnectFailed:
      *message = "network connect failed";
      return kOnlineTtsNetworkError;
    case kSseTimeout:
      *message = "network timeout";
      return kOnlineTtsNetworkError;
    case kSseTlsError:
      *message = "network tls error";
      return kOnlineTtsNetworkError;
    case kSseHttpError:
      *message = "event_stream http error";
      return kOnlineTtsServiceError;
    case kSseHttpStatus:
      *message = "http status error, status=" + std::to_string(http_status);
      return kOnlineTtsServiceError;
    case kSseNetworkError:
      *message = "network error";
      return kOnlineTtsNetworkError;
    case kSseStreamTooLarge:
      *message = "event stream exceeds its size limit";
      return kOnlineTtsServiceError;
    default:
      *message = "unknown server error";
      return kOnlineTtsFailed;
  }
}

}  // namespace sonaric
