/*
 * Exposes a native streaming recognizer to script as a wrapped class and sends its events back as
 * calls on a script listener. Construction joins the two halves: the recognizer reports to a
 * holder, and the holder passes each event on to script. The script methods check and convert
 * their arguments before calling the recognizer, and return early when a check fails. Both native
 * objects can be released before the script object goes away, so the methods test the pointers
 * before use.
 */
#include "script_binding/kq_realtime_asr_napi.h"

#include <stdint.h>

#include <optional>
#include <string>

#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "script_binding/argument_checks.h"
#include "script_binding/js_listener_holder.h"
#include "sdk/sonaric/asr/realtime_asr_listener.h"

namespace script {

// Turns the recognizer's events into calls of the script listener.
class RealtimeASRListenerHolder : public JsListenerHolder, public sonaric::RealtimeASRListener {
 public:
  // The lambda writes the script arguments into argv and returns how many it wrote; the other
  // event methods keep to the same contract, with two values at most.
  void onRealtimeASRStarted(const std::string& voice_id) override {
    Dispatch("onRealtimeASRStarted", [&](napi_env env, napi_value* argv) {
      argv[0] = NapiString::New(env, voice_id);
      return size_t{1};
    });
  }

  // Packs the message into one new script object, so the listener gets a single argument. Script
  // reads the fields by these property names, so renaming one breaks listeners.
  void onReceiveRealtimeASRMessage(const sonaric::RealtimeASRMessage& message) override {
    Dispatch("onReceiveRealtimeASRMessage", [&](napi_env env, napi_value* argv) {
      const NapiObject object = NapiObject::New(env);
      object.SetNamedProperty("segmentId", NapiString::New(env, message.segmentId));
      object.SetNamedProperty("sourceText", NapiString::New(env, message.sourceText));
      object.SetNamedProperty("isCompleted", NapiBoolean::New(env, message.isCompleted));
      object.SetNamedProperty("speakerId", NapiNumber::New(env, message.speakerId));
      object.SetNamedProperty("startTime", NapiNumber::New(env, message.startTime));
      object.SetNamedProperty("endTime", NapiNumber::New(env, message.endTime));
      object.SetNamedProperty("extraInfo", NapiString::New(env, message.extraInfo));
      argv[0] = object;
      return size_t{1};
    });
  }

  void onRealtimeASRStopped() override {
    Dispatch("onRealtimeASRStopped", [](napi_env, napi_value*) { return size_t{0}; });
  }

  void onRealtimeASRError(int32_t code, const std::string& message) override {
    Dispatch("onRealtimeASRError", [&](napi_env env, napi_value* argv) {
      argv[0] = NapiNumber::New(env, code);
      argv[1] = NapiString::New(env, message);
      return size_t{2};
    });
  }

  void onRealtimeASRVolume(int32_t volume) override {
    Dispatch("onRealtimeASRVolume", [&](napi_env env, napi_value* argv) {
      argv[0] = NapiNumber::New(env, volume);
      return size_t{1};
    });
  }
};

KQRealtimeASRNapi::KQRealtimeASRNapi(const NapiCallbackInfo& info)
    : NapiWrappedObject(info),
      recognizer_(std::make_shared<sonaric::KQRealtimeASRImpl>()),
      holder_(std::make_shared<RealtimeASRListenerHolder>()) {
  // The recognizer keeps only a weak reference, so holder_ is what keeps the event target alive.
  recognizer_->SetListener(holder_);
}

KQRealtimeASRNapi::~KQRealtimeASRNapi() = default;

// static
void KQRealtimeASRNapi::Define(napi_env env, napi_value exports) {
  using Class = NapiClass<KQRealtimeASRNapi>;
  const NapiFunction constructor = Class::Define(
      env, "KQRealtimeASRNapi",
      {
          Class::InstanceMethod("setListener", &KQRealtimeASRNapi::SetListener),
          Class::InstanceMethod("startRealtimeASR", &KQRealtimeASRNapi::StartRealtimeASR),
          Class::InstanceMethod("stopRealtimeASR", &KQRealtimeASRNapi::StopRealtimeASR),
          Class::InstanceMethod("feedPcmData", &KQRealtimeASRNapi::FeedPcmData),
          Class::InstanceMethod("callExperimentalAPI", &KQRealtimeASRNapi::CallExperimentalAPI),
          Class::InstanceMethod("destroy", &KQRealtimeASRNapi::Destroy),
      });
  if (!constructor.IsEmpty())
    NapiObject(env, exports).SetNamedProperty("KQRealtimeASRNapi", constructor);
}

napi_value KQRealtimeASRNapi::SetListener(const NapiCallbackInfo& info) {
  if (!CheckObjectArgument(info, __func__))
    return nullptr;
  // Changes the listener inside the holder; the recognizer's link to the holder, made in the
  // constructor, stays as it is. After destroy the holder is gone and a call that passes the check
  // does nothing.
  if (holder_)
    holder_->SetListener(info.Env(), info[0]);
  return nullptr;
}

napi_value KQRealtimeASRNapi::StartRealtimeASR(const NapiCallbackInfo& info) {
  if (!CheckObjectArgument(info, __func__))
    return nullptr;
  if (!recognizer_)
    return nullptr;
  const napi_env env = info.Env();
  const NapiObject options = info[0].As<NapiObject>();
  // Every field is required: a missing or mistyped one throws and starts
  // nothing (a start with an empty field would connect with it).
  // The method's own name: __func__ inside the lambda would be its own.
  const char* const function = __func__;
  // Returns false when ReadOption gives no value, and then leaves the output string as it was.
  const auto read_string = [&](const char* name, std::string* out) {
    const std::optional<NapiValue> value =
        ReadOption(env, function, options, "", name, OptionKind::kString, /*required=*/true);
    if (value)
      *out = value->As<NapiString>().Utf8Value();
    return value.has_value();
  };
  sonaric::RealtimeASRParams params;
  // The chain stops at the first field that fails, so one call raises one error: with userSig and
  // voiceId both missing, only userSig is reported and voiceId is never read.
  if (!read_string("sdkAppId", &params.sdkAppId) || !read_string("userSig", &params.userSig) ||
      !read_string("voiceId", &params.voiceId) ||
      !read_string("sourceLanguage", &params.sourceLanguage)) {
    return nullptr;
  }
  const std::optional<NapiValue> custom_capture = ReadOption(
      env, function, options, "", "enableCustomCapture", OptionKind::kBoolean, /*required=*/true);
  if (!custom_capture)
    return nullptr;
  params.enableCustomCapture = custom_capture->As<NapiBoolean>().Value();
  recognizer_->Start(params);
  return nullptr;
}

napi_value KQRealtimeASRNapi::StopRealtimeASR(const NapiCallbackInfo&) {
  if (recognizer_)
    recognizer_->Stop();
  return nullptr;
}

napi_value KQRealtimeASRNapi::FeedPcmData(const NapiCallbackInfo& info) {
  if (!CheckArgumentCount(info, __func__, 3))
    return nullptr;
  // Sits between the count check and the type checks, so after destroy a call with three arguments
  // of wrong types returns quietly, while one with a wrong count still throws.
  if (!recognizer_)
    return nullptr;
  const napi_env env = info.Env();
  if (!info[0].IsArrayBuffer()) {
    ThrowArgumentTypeError(env, __func__, 0);
    return nullptr;
  }
  if (!CheckNumberArgument(info, __func__, 1) || !CheckNumberArgument(info, __func__, 2))
    return nullptr;
  // Passed on as uint32: a negative rate or count would reach the recognizer
  // as a rate of billions (see the header).
  const int32_t sample_rate = info[1].As<NapiNumber>().Int32Value();
  if (sample_rate < 0) {
    ThrowArgumentTypeError(env, __func__, 1);
    return nullptr;
  }
  const int32_t channels = info[2].As<NapiNumber>().Int32Value();
  if (channels < 0) {
    ThrowArgumentTypeError(env, __func__, 2);
    return nullptr;
  }
  // Read in place for the duration of the call; the recognizer copies.
  const NapiArrayBuffer buffer = info[0].As<NapiArrayBuffer>();
  // The length is in samples, not bytes: 640 bytes give 320 samples, and 641 give 320 as well,
  // since the integer division drops the odd byte.
  recognizer_->FeedPcmData(static_cast<const int16_t*>(buffer.Data()), buffer.ByteLength() / 2,
                           static_cast<uint32_t>(sample_rate), static_cast<uint32_t>(channels));
  return nullptr;
}

napi_value KQRealtimeASRNapi::CallExperimentalAPI(const NapiCallbackInfo& info) {
  if (!CheckStringArgument(info, __func__))
    return nullptr;
  // Answers a string here too, so script gets the same result type before and after destroy.
  if (!recognizer_)
    return NapiString::New(info.Env(), "");
  const std::string result = recognizer_->callExperimentalAPI(info[0].As<NapiString>().Utf8Value());
  return NapiString::New(info.Env(), result);
}

napi_value KQRealtimeASRNapi::Destroy(const NapiCallbackInfo&) {
  ReleaseNativeObjects(/*clear_listener=*/true);
  return nullptr;
}

// Does the same release as destroy but without calling ClearListener on the holder. After an
// earlier destroy both pointers are null and nothing happens.
void KQRealtimeASRNapi::Finalize(napi_env) {
  ReleaseNativeObjects(/*clear_listener=*/false);
}

void KQRealtimeASRNapi::ReleaseNativeObjects(bool clear_listener) {
  if (recognizer_) {
    // Detached before the release: the recognizer is shared, so should another owner keep it alive
    // past the reset, it no longer has this holder as its listener.
    recognizer_->SetListener(nullptr);
    recognizer_.reset();
  }
  if (holder_) {
    if (clear_listener)
      holder_->ClearListener();
    holder_.reset();
  }
}

namespace {

// The comma operator runs Add for its side effect and yields true, which lets the registration
// happen during static initialisation.
[[maybe_unused]] const bool kRegistered =
    (base::ClassInitRegistry::Add("KQRealtimeASRNapi", &KQRealtimeASRNapi::Define), true);

}  // namespace

}  // namespace script
