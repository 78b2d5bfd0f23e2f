/*
 * Carries script calls down to the synthesis adaptor and the adaptor's events back up to a script
 * listener. A method that takes arguments checks them first, then tests whether adaptor_ still
 * exists, and only then converts the values and calls it. In the other direction, the constructor
 * registers holder_ with the adaptor, and holder_ turns an event into a call of the listener
 * function of the same name. ReleaseNativeObjects ends both paths and has to let go of the adaptor
 * before the holder it points to. A null napi_value returned from a method reaches the script as
 * undefined.
 */
#include "script_binding/va_vodeviru_rav_orud.h"

#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>

#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "script_binding/argument_checks.h"
#include "script_binding/js_listener_holder.h"

namespace script {

// Turns the adaptor's events into calls of the script listener.
class TtsListenerHolder : public JsListenerHolder, public TtsAdaptorListener {
 public:
  // The callback given to Dispatch fills argv and returns how many entries it used; this event has
  // no arguments, so it returns 0.
  void onStarted() override {
    Dispatch("onStarted", [](napi_env, napi_value*) { return size_t{0}; });
  }

  // The callback captures the two pointers by reference and they are valid for the event only, so
  // it has to run before Dispatch returns.
  void onPlaybackProgress(const char* text_id, const char* text_slice) override {
    Dispatch("onPlaybackProgress", [&](napi_env env, napi_value* argv) {
      argv[0] = NapiString::New(env, text_id);
      argv[1] = NapiString::New(env, text_slice);
      return size_t{2};
    });
  }

  void onSynthesizedAudioFrame(const TtsAudioFrame& frame) override {
    Dispatch("onSynthesizedAudioFrame", [&](napi_env env, napi_value* argv) {
      const NapiObject object = NapiObject::New(env);
      // An empty chunk still gives the script a pcmData property, an ArrayBuffer of length 0, so a
      // listener can read it without testing for undefined.
      const bool has_pcm = frame.pcmData != nullptr && frame.pcmDataSize > 0;
      const size_t size = has_pcm ? frame.pcmDataSize : 0;
      // The script gets its own copy: the chunk is gone after the event.
      const NapiArrayBuffer buffer = NapiArrayBuffer::New(env, size);
      if (has_pcm) {
        void* data = buffer.Data();
        // Without a backing store there is nowhere to copy to; the frame is then delivered with
        // its other fields.
        if (data != nullptr)
          memcpy(data, frame.pcmData, size);
      }
      object.SetNamedProperty("pcmData", buffer);
      object.SetNamedProperty("pcmDataSize", NapiNumber::New(env, frame.pcmDataSize));
      object.SetNamedProperty("sampleRate", NapiNumber::New(env, frame.sampleRate));
      object.SetNamedProperty("channelCount", NapiNumber::New(env, frame.channelCount));
      object.SetNamedProperty("bitWidth", NapiNumber::New(env, frame.bitWidth));
      object.SetNamedProperty("textId", NapiString::New(env, frame.textId));
      object.SetNamedProperty("textSlice", NapiString::New(env, frame.textSlice));
      object.SetNamedProperty("progress", NapiNumber::New(env, frame.progress));
      argv[0] = object;
      return size_t{1};
    });
  }

  void onCompleted(int32_t code, const char* message) override {
    Dispatch("onCompleted", [&](napi_env env, napi_value* argv) {
      argv[0] = NapiNumber::New(env, code);
      argv[1] = NapiString::New(env, message);
      return size_t{2};
    });
  }
};

namespace {

// "mode" and "audioOutputMode": exactly 1 or 2 is kept, any other number
// (fractions too) is 0.
int32_t ModeOf(const NapiValue& number) {
  // 1 gives 1 and 2 gives 2, while 1.5, 3, -1 and NaN all fail both comparisons and give 0.
  const double mode = number.As<NapiNumber>().DoubleValue();
  return mode == 1 ? 1 : (mode == 2 ? 2 : 0);
}

// The pointer belongs to the string inside the optional, so the optional must outlive its use. A
// given but empty string yields a pointer to "", which stays distinct from the null of a missing
// one.
const char* PointerOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// The callers compute the result before this runs, so they pass a filler 0 when the adaptor is
// gone; live being false keeps that 0 from reaching the script as success.
napi_value NumberOrUndefined(napi_env env, bool live, int32_t result) {
  return live ? static_cast<napi_value>(NapiNumber::New(env, result)) : nullptr;
}

}  // namespace

VAVodeviruRAVOrud::VAVodeviruRAVOrud(const NapiCallbackInfo& info)
    : NapiWrappedObject(info),
      adaptor_(std::make_unique<TtsPipelineAdaptor>()),
      holder_(std::make_unique<TtsListenerHolder>()) {
  // The adaptor points to the holder from here until release. setListener later swaps only the
  // script object inside the holder, so the adaptor's own listener does not change with it.
  adaptor_->SetListener(holder_.get());
}

VAVodeviruRAVOrud::~VAVodeviruRAVOrud() {
  ReleaseNativeObjects();
}

// static
void VAVodeviruRAVOrud::Define(napi_env env, napi_value exports) {
  using Class = NapiClass<VAVodeviruRAVOrud>;
  // The strings are the names scripts call, so renaming a C++ method leaves the script interface
  // as it is only while its string stays.
  const NapiFunction constructor = Class::Define(
      env, "VAVodeviruRAVOrud",
      {
          Class::InstanceMethod("setListener", &VAVodeviruRAVOrud::SetListener),
          Class::InstanceMethod("start", &VAVodeviruRAVOrud::Start),
          Class::InstanceMethod("stop", &VAVodeviruRAVOrud::Stop),
          Class::InstanceMethod("pause", &VAVodeviruRAVOrud::Pause),
          Class::InstanceMethod("resume", &VAVodeviruRAVOrud::Resume),
          Class::InstanceMethod("clear", &VAVodeviruRAVOrud::Clear),
          Class::InstanceMethod("appendText", &VAVodeviruRAVOrud::AppendText),
          Class::InstanceMethod("setVolume", &VAVodeviruRAVOrud::SetVolume),
          Class::InstanceMethod("setSpeed", &VAVodeviruRAVOrud::SetSpeed),
          Class::InstanceMethod("callExperimentalAPI", &VAVodeviruRAVOrud::CallExperimentalAPI),
          Class::InstanceMethod("destroy", &VAVodeviruRAVOrud::Destroy),
      });
  // An empty constructor means the class could not be defined; the export is then left out.
  if (!constructor.IsEmpty())
    NapiObject(env, exports).SetNamedProperty("VAVodeviruRAVOrud", constructor);
}

napi_value VAVodeviruRAVOrud::SetListener(const NapiCallbackInfo& info) {
  if (!CheckArgumentCount(info, __func__, 1))
    return nullptr;
  const NapiValue listener = info[0];
  // N-API gives null a type of its own, apart from object, so it needs this separate test to be
  // accepted as the request to clear.
  const bool is_null = listener.IsNull();
  if (!is_null && !listener.IsObject()) {
    ThrowArgumentTypeError(info.Env(), __func__, 0);
    return nullptr;
  }
  // Tested after the argument checks, so a wrong argument throws even on a destroyed instance,
  // while a correct one is ignored.
  if (!adaptor_ || !holder_)
    return nullptr;
  if (is_null)
    holder_->ClearListener();
  else
    holder_->SetListener(info.Env(), listener);
  return nullptr;
}

napi_value VAVodeviruRAVOrud::Start(const NapiCallbackInfo& info) {
  if (!CheckObjectArgument(info, __func__))
    return nullptr;
  if (!adaptor_)
    return nullptr;
  const napi_env env = info.Env();
  const NapiObject options = info[0].As<NapiObject>();
  // Every field may be missing (the pipeline answers 2 for a missing voice
  // or credential), but one that is given must have its type.
  // The method's own name: __func__ inside the lambda would be its own.
  const char* const function = __func__;
  const auto read = [&](const NapiObject& object, const char* path, const char* name,
                        OptionKind kind) {
    return ReadOption(env, function, object, path, name, kind, /*required=*/false);
  };
  TtsStartParams params;
  // The result has two layers. No value at all means the option had the wrong type and an
  // exception is pending, so the method must return at once; an empty NapiValue means the option
  // is missing and the default applies.
  const std::optional<NapiValue> mode = read(options, "", "mode", OptionKind::kNumber);
  if (!mode)
    return nullptr;
  params.mode = mode->IsEmpty() ? 0 : ModeOf(*mode);
  const std::optional<NapiValue> output_mode =
      read(options, "", "audioOutputMode", OptionKind::kNumber);
  if (!output_mode)
    return nullptr;
  params.audioOutputMode = output_mode->IsEmpty() ? 0 : ModeOf(*output_mode);
  const std::optional<NapiValue> online = read(options, "", "online", OptionKind::kObject);
  if (!online)
    return nullptr;
  // Declared outside the block below because params keeps pointers into these strings until Start
  // returns.
  std::optional<std::string> credential[3];
  if (!online->IsEmpty()) {
    const char* const kCredentialFields[] = {"appId", "userId", "userSig"};
    for (size_t i = 0; i < 3; ++i) {
      // The "online." prefix only serves the error text, which then names the field as
      // "online.appId". The fields are independent: a missing one stays null and the others are
      // still read.
      const std::optional<NapiValue> field =
          read(online->As<NapiObject>(), "online.", kCredentialFields[i], OptionKind::kString);
      if (!field)
        return nullptr;
      if (!field->IsEmpty())
        credential[i] = field->As<NapiString>().Utf8Value();
    }
  }
  params.appId = PointerOrNull(credential[0]);
  params.userId = PointerOrNull(credential[1]);
  params.userSig = PointerOrNull(credential[2]);
  const std::optional<NapiValue> voice = read(options, "", "voiceName", OptionKind::kString);
  if (!voice)
    return nullptr;
  // Kept in a local so that the pointer stored in params stays valid through the call of Start.
  const std::string voice_name = voice->IsEmpty() ? "" : voice->As<NapiString>().Utf8Value();
  params.voiceName = voice_name.c_str();
  return NapiNumber::New(info.Env(), adaptor_->Start(params));
}

napi_value VAVodeviruRAVOrud::Stop(const NapiCallbackInfo& info) {
  // The adaptor is tested twice: once to avoid calling through null, once to choose between a
  // number and undefined.
  return NumberOrUndefined(info.Env(), adaptor_ != nullptr, adaptor_ ? adaptor_->Stop() : 0);
}

napi_value VAVodeviruRAVOrud::Pause(const NapiCallbackInfo& info) {
  return NumberOrUndefined(info.Env(), adaptor_ != nullptr, adaptor_ ? adaptor_->Pause() : 0);
}

napi_value VAVodeviruRAVOrud::Resume(const NapiCallbackInfo& info) {
  return NumberOrUndefined(info.Env(), adaptor_ != nullptr, adaptor_ ? adaptor_->Resume() : 0);
}

napi_value VAVodeviruRAVOrud::Clear(const NapiCallbackInfo& info) {
  return NumberOrUndefined(info.Env(), adaptor_ != nullptr, adaptor_ ? adaptor_->Clear() : 0);
}

napi_value VAVodeviruRAVOrud::AppendText(const NapiCallbackInfo& info) {
  if (!CheckArgumentCount(info, __func__, 3))
    return nullptr;
  const napi_env env = info.Env();
  if (!info[0].IsString()) {
    ThrowArgumentTypeError(env, __func__, 0);
    return nullptr;
  }
  if (!info[1].IsString()) {
    ThrowArgumentTypeError(env, __func__, 1);
    return nullptr;
  }
  if (!info[2].IsBoolean()) {
    ThrowArgumentTypeError(env, __func__, 2);
    return nullptr;
  }
  // As in the other methods, the types are checked before the destroyed case, so a wrong type
  // throws either way.
  if (!adaptor_)
    return nullptr;
  // These copies own the bytes behind the c_str() pointers and live until AppendText has returned.
  const std::string text_id = info[0].As<NapiString>().Utf8Value();
  const std::string text = info[1].As<NapiString>().Utf8Value();
  const bool is_end = info[2].As<NapiBoolean>().Value();
  return NapiNumber::New(env, adaptor_->AppendText(text_id.c_str(), text.c_str(), is_end));
}

napi_value VAVodeviruRAVOrud::SetVolume(const NapiCallbackInfo& info) {
  if (!CheckArgumentCount(info, __func__, 1))
    return nullptr;
  // Both checks return before the adaptor is reached, so a refused argument leaves the current
  // volume unchanged.
  if (!CheckNumberArgument(info, __func__, 0))
    return nullptr;
  if (!adaptor_)
    return nullptr;
  return NapiNumber::New(info.Env(), adaptor_->SetVolume(info[0].As<NapiNumber>().FloatValue()));
}

napi_value VAVodeviruRAVOrud::SetSpeed(const NapiCallbackInfo& info) {
  if (!CheckArgumentCount(info, __func__, 1))
    return nullptr;
  if (!CheckNumberArgument(info, __func__, 0))
    return nullptr;
  if (!adaptor_)
    return nullptr;
  return NapiNumber::New(info.Env(), adaptor_->SetSpeed(info[0].As<NapiNumber>().FloatValue()));
}

napi_value VAVodeviruRAVOrud::CallExperimentalAPI(const NapiCallbackInfo& info) {
  if (!CheckStringArgument(info, __func__))
    return nullptr;
  if (!adaptor_)
    return nullptr;
  const std::string json = info[0].As<NapiString>().Utf8Value();
  // The answer is made into a script string at once, because the adaptor keeps its pointer valid
  // only until the next call.
  return NapiString::New(info.Env(), adaptor_->CallExperimentalAPI(json.c_str()));
}

napi_value VAVodeviruRAVOrud::Destroy(const NapiCallbackInfo&) {
  ReleaseNativeObjects();
  return nullptr;
}

// Covers an instance that the script dropped without calling destroy(); after destroy() it finds
// both pointers null and does nothing.
void VAVodeviruRAVOrud::Finalize(napi_env) {
  ReleaseNativeObjects();
}

// Can run repeatedly, from Destroy, Finalize and the destructor, since reset() leaves the pointers
// null. The holder goes last because the adaptor holds a plain pointer to it.
void VAVodeviruRAVOrud::ReleaseNativeObjects() {
  if (adaptor_) {
    adaptor_->SetListener(nullptr);
    adaptor_->SetListener(nullptr);
    adaptor_.reset();
  }
  holder_.reset();
}

namespace {

// Runs during static initialization, so the class is registered without a call from elsewhere. The
// comma operator discards what Add returns and gives the constant its value.
[[maybe_unused]] const bool kRegistered =
    (base::ClassInitRegistry::Add("VAVodeviruRAVOrud", &VAVodeviruRAVOrud::Define), true);

}  // namespace

}  // namespace script
