// VAVodeviruRAVOrud: the script class of realtime speech synthesis.
//
//   const tts = new VAVodeviruRAVOrud();
//   tts.setListener({ onStarted() {}, onSynthesizedAudioFrame(frame) {}, onCompleted(code, msg) {}
//   }); tts.start({ mode: 1, voiceName: 'v1', audioOutputMode: 1,
//               online: { appId, userId, userSig } });        // -> 0 accepted
//   tts.appendText('t1', 'Hello.', true);
//   tts.stop();
//   tts.destroy();
//
// Each instance owns a TtsPipelineAdaptor (which owns the pipeline) and the
// listener holder the adaptor reports to. destroy() detaches the holder and
// deletes the adaptor (the pipeline is released, not stopped), then deletes
// the holder. After destroy() every method answers undefined without native
// calls.
//
// Errors: wrong argument counts and types, and an option field of the
// wrong type, throw TypeError with the texts of argument_checks.h; pipeline refusals come back as
// the methods' result numbers (0 success).
//
// Threads: JS thread only.
//
// Departure from the documented behaviour: start was described as reading
// each option only when it has its type and taking the default otherwise
// (a mode given as a string starts mode 0; an "online" that is not an
// object gives no credentials), and "mode" and "audioOutputMode" through
// their int32 value (1.5 is mode 1). Here an option that is given must have
// its type: one of another type throws a TypeError that names it ("[Start]
// online.appId must be a string") before the pipeline is called; a missing
// one still takes its default (and the pipeline answers 2 for a missing
// voice or credential). The modes compare as numbers: exactly 1 or 2, any
// other number 0. Why: a mistyped option ran a start with other settings
// than the application wrote (another mode, no credentials), which failed
// later or not at all, with nothing naming the field.
#ifndef SCRIPT_BINDING_VA_VODEVIRU_RAV_ORUD_H_
#define SCRIPT_BINDING_VA_VODEVIRU_RAV_ORUD_H_

#include <node_api.h>

#include <memory>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"
#include "script_binding/tts_pipeline_adaptor.h"

namespace script {

class TtsListenerHolder;

class VAVodeviruRAVOrud : public NapiWrappedObject {
 public:
  // Script arguments are ignored.
  explicit VAVodeviruRAVOrud(const NapiCallbackInfo& info);
  ~VAVodeviruRAVOrud() override;

  // Defines the class on |exports| under its name.
  static void Define(napi_env env, napi_value exports);

  // setListener(listener): an object or a function sets, null clears;
  // undefined is refused.
  napi_value SetListener(const NapiCallbackInfo& info);
  // start(options) -> result number
  napi_value Start(const NapiCallbackInfo& info);
  // stop(), pause(), resume(), clear() -> result number; arguments ignored.
  napi_value Stop(const NapiCallbackInfo& info);
  napi_value Pause(const NapiCallbackInfo& info);
  napi_value Resume(const NapiCallbackInfo& info);
  napi_value Clear(const NapiCallbackInfo& info);
  // appendText(textId, text, isEnd) -> result number
  napi_value AppendText(const NapiCallbackInfo& info);
  // setVolume(volume), setSpeed(speed): numbers, read as floats; the
  // pipeline bounds the volume and refuses a speed out of its range (NaN
  // included) with its result code.
  napi_value SetVolume(const NapiCallbackInfo& info);
  napi_value SetSpeed(const NapiCallbackInfo& info);
  // callExperimentalAPI(json) -> string
  napi_value CallExperimentalAPI(const NapiCallbackInfo& info);
  napi_value Destroy(const NapiCallbackInfo& info);

  void Finalize(napi_env env) override;

  // Null after destroy().
  TtsPipelineAdaptor* adaptor() const { return adaptor_.get(); }

 private:
  void ReleaseNativeObjects();

  std::unique_ptr<TtsPipelineAdaptor> adaptor_;
  std::unique_ptr<TtsListenerHolder> holder_;
};

}  // namespace script

#endif  // SCRIPT_BINDING_VA_VODEVIRU_RAV_ORUD_H_
