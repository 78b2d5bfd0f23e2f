// KQRealtimeASRNapi: the script class of streaming speech recognition.
//
//   const asr = new KQRealtimeASRNapi();
//   asr.setListener({ onRealtimeASRStarted(voiceId) {}, onRealtimeASRVolume(v) {}, ... });
//   asr.startRealtimeASR({ sdkAppId, userSig, voiceId, sourceLanguage, enableCustomCapture });
//   asr.feedPcmData(arrayBuffer, 16000, 1);     // signed 16-bit samples
//   asr.stopRealtimeASR();
//   asr.destroy();
//
// Each instance owns one recognizer (sonaric::KQRealtimeASRImpl) and one
// listener holder, which the recognizer keeps weakly. destroy() detaches and
// releases both; the recognizer winds itself down when released. After
// destroy() every method answers its after-destroy value (undefined, or ""
// for callExperimentalAPI) without native calls.
//
// Errors: wrong argument counts and types, and a missing or mistyped field
// of the params (all are required), throw TypeError with the texts of
// argument_checks.h; recognition failures reach the listener as
// onRealtimeASRError.
//
// Threads: JS thread only.
//
// Departures from the documented behaviour:
// - Params. Described: startRealtimeASR reads every params field without a
//   type check: a missing or mistyped field raised the wrapper's exception,
//   read as "" or false, and the start still went ahead. Here every field is
//   required and checked before anything starts: a missing or mistyped one
//   throws a TypeError that names it ("[StartRealtimeASR] sdkAppId must be a
//   string") and the recognizer is not called. Why: the start connected with
//   the empty field, and the application saw a plain Error ("A string was
//   expected") that named no field, beside a recognition that went on and
//   failed later.
// - Negative rates. Described: feedPcmData passes the Int32Value of
//   sampleRate and channels on as they are. Here a negative Int32Value
//   throws the type message of its index (0 still goes on, and the
//   recognizer drops that audio). Why: the recognizer takes them as uint32,
//   so -1 became 4294967295 Hz, whose 20 ms chunk of 85 million samples
//   buffered the audio without ever sending it.
#ifndef SCRIPT_BINDING_KQ_REALTIME_ASR_NAPI_H_
#define SCRIPT_BINDING_KQ_REALTIME_ASR_NAPI_H_

#include <node_api.h>

#include <memory>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"
#include "sdk/sonaric/asr/kq_realtime_asr_impl.h"

namespace script {

class RealtimeASRListenerHolder;

class KQRealtimeASRNapi : public NapiWrappedObject {
 public:
  // Script arguments are ignored.
  explicit KQRealtimeASRNapi(const NapiCallbackInfo& info);
  ~KQRealtimeASRNapi() override;

  // Defines the class on |exports| under its name.
  static void Define(napi_env env, napi_value exports);

  // setListener(listener): an object or a function; null is refused.
  napi_value SetListener(const NapiCallbackInfo& info);
  // startRealtimeASR(params)
  napi_value StartRealtimeASR(const NapiCallbackInfo& info);
  // stopRealtimeASR(): arguments ignored.
  napi_value StopRealtimeASR(const NapiCallbackInfo& info);
  // feedPcmData(buffer, sampleRate, channels): an ArrayBuffer of signed
  // 16-bit samples (an odd last byte is not read); sampleRate and channels
  // numbers, read as int32 (a negative one is refused).
  napi_value FeedPcmData(const NapiCallbackInfo& info);
  // callExperimentalAPI(json) -> string
  napi_value CallExperimentalAPI(const NapiCallbackInfo& info);
  napi_value Destroy(const NapiCallbackInfo& info);

  void Finalize(napi_env env) override;

 private:
  void ReleaseNativeObjects(bool clear_listener);

  // Null after destroy().
  std::shared_ptr<sonaric::KQRealtimeASRImpl> recognizer_;
  std::shared_ptr<RealtimeASRListenerHolder> holder_;
};

}  // namespace script

#endif  // SCRIPT_BINDING_KQ_REALTIME_ASR_NAPI_H_
