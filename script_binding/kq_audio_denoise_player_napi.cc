/*
 * Registers a script class for the denoise player and carries traffic both ways. Script calls land
 * in the instance methods, which check their arguments where they take some, then forward to
 * player_ if it is still there. Events come back through holder_, whose overrides each build an
 * argument array and let Dispatch look up the listener function of the same name. Destroy and
 * Finalize share one release path that empties both pointers, which is why the methods test them
 * before use.
 */
#include "script_binding/kq_audio_denoise_player_napi.h"

#include <stdint.h>

#include <optional>
#include <string>

#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "script_binding/argument_checks.h"
#include "script_binding/js_listener_holder.h"
#include "sdk/sonaric/denoise_player/audio_denoise_player_listener.h"

namespace script {

// Turns the player's events into calls of the script listener.
class DenoisePlayerListenerHolder : public JsListenerHolder,
                                    public sonaric::AudioDenoisePlayerListener {
 public:
  void onStarted() override {
    Dispatch("onStarted", [](napi_env, napi_value*) { return size_t{0}; });
  }

  // Capturing by reference is fine because Dispatch runs the lambda before it returns. Script
  // numbers are doubles, so milliseconds stay exact up to 2^53.
  void onProgress(int64_t position_ms, int64_t duration_ms) override {
    Dispatch("onProgress", [&](napi_env env, napi_value* argv) {
      argv[0] = NapiNumber::New(env, static_cast<double>(position_ms));
      argv[1] = NapiNumber::New(env, static_cast<double>(duration_ms));
      return size_t{2};
    });
  }

  void onCompleted(int32_t code, const std::string& message) override {
    Dispatch("onCompleted", [&](napi_env env, napi_value* argv) {
      argv[0] = NapiNumber::New(env, code);
      argv[1] = NapiString::New(env, message);
      return size_t{2};
    });
  }
};

KQAudioDenoisePlayerNapi::KQAudioDenoisePlayerNapi(const NapiCallbackInfo& info)
    : NapiWrappedObject(info),
      player_(std::make_shared<sonaric::AudioDenoisePlayerPipeline>()),
      holder_(std::make_shared<DenoisePlayerListenerHolder>()) {
  // Registered once, before script has set a listener; until then Dispatch finds no listener env
  // and drops the events. The player keeps only a weak pointer, so holder_ is what keeps the
  // holder alive.
  player_->SetListener(holder_);
}

KQAudioDenoisePlayerNapi::~KQAudioDenoisePlayerNapi() = default;

// static
void KQAudioDenoisePlayerNapi::Define(napi_env env, napi_value exports) {
  using Class = NapiClass<KQAudioDenoisePlayerNapi>;
  const NapiFunction constructor = Class::Define(
      env, "KQAudioDenoisePlayerNapi",
      {
          Class::InstanceMethod("setListener", &KQAudioDenoisePlayerNapi::SetListener),
          Class::InstanceMethod("start", &KQAudioDenoisePlayerNapi::Start),
          Class::InstanceMethod("stop", &KQAudioDenoisePlayerNapi::Stop),
          Class::InstanceMethod("pause", &KQAudioDenoisePlayerNapi::Pause),
          Class::InstanceMethod("resume", &KQAudioDenoisePlayerNapi::Resume),
          Class::InstanceMethod("setVolume", &KQAudioDenoisePlayerNapi::SetVolume),
          Class::InstanceMethod("seekTo", &KQAudioDenoisePlayerNapi::SeekTo),
          Class::InstanceMethod("getDuration", &KQAudioDenoisePlayerNapi::GetDuration),
          Class::InstanceMethod("callExperimentalAPI",
                                &KQAudioDenoisePlayerNapi::CallExperimentalAPI),
          Class::InstanceMethod("destroy", &KQAudioDenoisePlayerNapi::Destroy),
      });
  if (!constructor.IsEmpty())
    NapiObject(env, exports).SetNamedProperty("KQAudioDenoisePlayerNapi", constructor);
}

napi_value KQAudioDenoisePlayerNapi::SetListener(const NapiCallbackInfo& info) {
  // __func__ is the C++ method name, so script reads "[SetListener] ..." although it called
  // setListener. Renaming the method changes the error text.
  if (!CheckObjectArgument(info, __func__))
    return nullptr;
  // Only the holder's reference is swapped; the player keeps the same holder and needs no notice.
  if (holder_)
    holder_->SetListener(info.Env(), info[0]);
  return nullptr;
}

napi_value KQAudioDenoisePlayerNapi::Start(const NapiCallbackInfo& info) {
  if (!CheckObjectArgument(info, __func__))
    return nullptr;
  if (!player_)
    return nullptr;
  const napi_env env = info.Env();
  const NapiObject options = info[0].As<NapiObject>();
  sonaric::DenoisePlayerOptions player_options;
  // The source is required; a missing or mistyped one would only fail
  // later, as a source that cannot be read.
  const std::optional<NapiValue> source =
      ReadOption(env, __func__, options, "", "source", OptionKind::kString, /*required=*/true);
  // No value means an exception is already pending, so return without reading further options.
  if (!source)
    return nullptr;
  player_options.source = source->As<NapiString>().Utf8Value();
  // Compared as a number: an integer conversion would turn 0.5 or 2^32
  // into 0 and switch the denoiser off.
  const std::optional<NapiValue> denoiser_type = ReadOption(
      env, __func__, options, "", "denoiserType", OptionKind::kNumber, /*required=*/false);
  if (!denoiser_type)
    return nullptr;
  // An empty value is a missing field and keeps the default of DenoisePlayerOptions. Otherwise -0
  // equals 0 and gives 0, while NaN compares unequal and gives 1.
  if (!denoiser_type->IsEmpty())
    player_options.denoiserType = denoiser_type->As<NapiNumber>().DoubleValue() == 0 ? 0 : 1;
  player_->Start(player_options);
  return nullptr;
}

napi_value KQAudioDenoisePlayerNapi::Stop(const NapiCallbackInfo&) {
  if (player_)
    player_->Stop();
  return nullptr;
}

napi_value KQAudioDenoisePlayerNapi::Pause(const NapiCallbackInfo&) {
  if (player_)
    player_->Pause();
  return nullptr;
}

napi_value KQAudioDenoisePlayerNapi::Resume(const NapiCallbackInfo&) {
  if (player_)
    player_->Resume();
  return nullptr;
}

napi_value KQAudioDenoisePlayerNapi::SetVolume(const NapiCallbackInfo& info) {
  // The argument checks come before the player_ test, so a bad call throws even after destroy().
  if (!CheckArgumentCount(info, __func__, 1))
    return nullptr;
  if (!CheckNumberArgument(info, __func__, 0))
    return nullptr;
  // The fraction is cut off: 80.7 is passed on as 80.
  if (player_)
    player_->SetVolume(info[0].As<NapiNumber>().Int32Value());
  return nullptr;
}

napi_value KQAudioDenoisePlayerNapi::SeekTo(const NapiCallbackInfo& info) {
  if (!CheckArgumentCount(info, __func__, 1))
    return nullptr;
  if (!CheckNumberArgument(info, __func__, 0))
    return nullptr;
  if (player_)
    player_->SeekTo(info[0].As<NapiNumber>().Int64Value());
  return nullptr;
}

napi_value KQAudioDenoisePlayerNapi::GetDuration(const NapiCallbackInfo& info) {
  // Script cannot tell a released player from a duration not yet known: both read -1.
  const int64_t duration = player_ ? player_->GetDuration() : -1;
  return NapiNumber::New(info.Env(), static_cast<double>(duration));
}

napi_value KQAudioDenoisePlayerNapi::CallExperimentalAPI(const NapiCallbackInfo& info) {
  if (!CheckStringArgument(info, __func__))
    return nullptr;
  // Answers an empty string, not undefined, so that the result is a string with or without a
  // player.
  if (!player_)
    return NapiString::New(info.Env(), "");
  const std::string result = player_->CallExperimentalAPI(info[0].As<NapiString>().Utf8Value());
  return NapiString::New(info.Env(), result);
}

// A second call finds both pointers null and does nothing.
napi_value KQAudioDenoisePlayerNapi::Destroy(const NapiCallbackInfo&) {
  ReleaseNativeObjects(/*clear_listener=*/true);
  return nullptr;
}

// Does nothing after destroy(). Otherwise the listener reference is not cleared here but goes with
// the holder.
void KQAudioDenoisePlayerNapi::Finalize(napi_env) {
  ReleaseNativeObjects(/*clear_listener=*/false);
}

void KQAudioDenoisePlayerNapi::ReleaseNativeObjects(bool clear_listener) {
  if (player_) {
    // Detached before Stop, so that an event raised while stopping finds no listener registered.
    player_->SetListener(std::weak_ptr<sonaric::AudioDenoisePlayerListener>());
    player_->Stop();
    player_.reset();
  }
  if (holder_) {
    // Resetting holder_ drops only this owner; clearing first also silences a holder that someone
    // else still shares.
    if (clear_listener)
      holder_->ClearListener();
    holder_.reset();
  }
}

namespace {

// Exists for its initializer: the comma expression calls Add during static initialization, then
// yields true.
[[maybe_unused]] const bool kRegistered =
    (base::ClassInitRegistry::Add("KQAudioDenoisePlayerNapi", &KQAudioDenoisePlayerNapi::Define),
     true);

}  // namespace

}  // namespace script
