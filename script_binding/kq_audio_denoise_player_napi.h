// KQAudioDenoisePlayerNapi: the script class of the denoise player.
//
//   const player = new KQAudioDenoisePlayerNapi();
//   player.setListener({ onStarted() {}, onProgress(position, duration) {},
//                        onCompleted(code, message) {} });
//   player.start({ source: '/data/song.mp3', denoiserType: 1 });
//   player.destroy();
//
// Each instance owns one player (sonaric::AudioDenoisePlayerPipeline) and
// one listener holder, which the player keeps weakly. destroy() detaches,
// stops and releases the player, then releases the holder. After destroy()
// every method answers its after-destroy value (undefined; -1 for
// getDuration, "" for callExperimentalAPI) without native calls.
//
// Errors: wrong argument counts and types, and a missing or mistyped
// source or a mistyped denoiserType, throw TypeError with the texts of
// argument_checks.h; playback failures reach the listener as onCompleted.
//
// Threads: JS thread only.
//
// Departure from the documented behaviour: start was described as reading
// "source" only when it is a string and "denoiserType" only when it is a
// number (0 when its int32 value is 0, else 1), defaults otherwise. Here
// "source" is required and a mistyped "source" or "denoiserType" throws a
// TypeError that names it ("[Start] source must be a string") before the
// player is called; "denoiserType" compares as a number, so only 0 turns
// the denoiser off. Why: start({source: 5}) played nothing and failed only
// later as a source that cannot be read (code 4), and an int32 conversion
// turned 0.5 or 2^32 into 0, switching the denoiser off.
#ifndef SCRIPT_BINDING_KQ_AUDIO_DENOISE_PLAYER_NAPI_H_
#define SCRIPT_BINDING_KQ_AUDIO_DENOISE_PLAYER_NAPI_H_

#include <node_api.h>

#include <memory>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"
#include "sdk/sonaric/denoise_player/audio_denoise_player_pipeline.h"

namespace script {

class DenoisePlayerListenerHolder;

class KQAudioDenoisePlayerNapi : public NapiWrappedObject {
 public:
  // Script arguments are ignored.
  explicit KQAudioDenoisePlayerNapi(const NapiCallbackInfo& info);
  ~KQAudioDenoisePlayerNapi() override;

  // Defines the class on |exports| under its name.
  static void Define(napi_env env, napi_value exports);

  // setListener(listener): an object or a function; null is refused.
  napi_value SetListener(const NapiCallbackInfo& info);
  // start(options): "source" (a string, else ""), "denoiserType" (exactly 0
  // plays unchanged; any other number, or none, denoises).
  napi_value Start(const NapiCallbackInfo& info);
  // stop(), pause(), resume(): arguments ignored.
  napi_value Stop(const NapiCallbackInfo& info);
  napi_value Pause(const NapiCallbackInfo& info);
  napi_value Resume(const NapiCallbackInfo& info);
  // setVolume(volume): a number, read as int32; the player clamps it.
  napi_value SetVolume(const NapiCallbackInfo& info);
  // seekTo(positionMs): a number, read as int64.
  napi_value SeekTo(const NapiCallbackInfo& info);
  // getDuration() -> milliseconds, -1 while unknown.
  napi_value GetDuration(const NapiCallbackInfo& info);
  // callExperimentalAPI(json) -> string
  napi_value CallExperimentalAPI(const NapiCallbackInfo& info);
  napi_value Destroy(const NapiCallbackInfo& info);

  void Finalize(napi_env env) override;

 private:
  void ReleaseNativeObjects(bool clear_listener);

  // Null after destroy().
  std::shared_ptr<sonaric::AudioDenoisePlayerPipeline> player_;
  std::shared_ptr<DenoisePlayerListenerHolder> holder_;
};

}  // namespace script

#endif  // SCRIPT_BINDING_KQ_AUDIO_DENOISE_PLAYER_NAPI_H_
