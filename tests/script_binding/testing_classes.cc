// Test hooks of the script classes, exported as `testing.classes`:
//
//   ttsDeliverFrame(tts, frame)   a native thread hands the synthesis
//                                 pipeline of the VAVodeviruRAVOrud |tts| one
//                                 chunk {pcm (ArrayBuffer or null),
//                                 sampleRate, channels, bitWidth, textId,
//                                 textSlice, progress}, as a backend would;
//                                 false after destroy()
//   ttsPlaybackProgress(tts, textId, textSlice)
//                                 the same for a playback-progress report
//                                 (both of turn 0: they reach the listener of
//                                 a pipeline that was never started)
//   holdMainQueue()               the main dispatch queue runs nothing more
//                                 until releaseMainQueue(); returns once
//                                 it is held
//   releaseMainQueue()            lets it go on
//   afterMainQueue(fn)            fn() runs on the JS thread once the main
//                                 dispatch queue has run what was queued
//                                 before this call, after the listener
//                                 events those tasks posted
//   log(severity, text)           one native log line
//   logFromThreads(threads, durationMs, text)
//                                 native threads log "<text> <thread>:<seq>"
//                                 lines for |durationMs|; returns at once
//   joinLogThreads()              waits for them; answers the lines logged
//   logLevel()                    the log settings' LogLevel
//   configInt(key, fallback)      the config centre's integer for |key|
#include <node_api.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"
#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "base/synchronization/sync_event.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/logger/log_setting.h"
#include "script_binding/va_vodeviru_rav_orud.h"
#include "sdk/sonaric/tts/realtime_tts_pipeline.h"
#include "tests/script_binding/testing_exports.h"
#include "tests/script_binding/testing_kept_function.h"

namespace script {
namespace {

// The pipeline behind a VAVodeviruRAVOrud instance; null (with a TypeError
// for anything else) or after destroy().
sonaric::RealtimeTTSPipeline* PipelineOf(napi_env env, napi_value value) {
  void* wrapped = nullptr;
  if (napi_unwrap(env, value, &wrapped) != napi_ok || wrapped == nullptr) {
    TypeError::New(env, "not a script class instance").ThrowAsJavaScriptException();
    return nullptr;
  }
  auto* tts = dynamic_cast<VAVodeviruRAVOrud*>(static_cast<NapiWrappedObject*>(wrapped));
  if (tts == nullptr) {
    TypeError::New(env, "not a VAVodeviruRAVOrud").ThrowAsJavaScriptException();
    return nullptr;
  }
  return tts->adaptor() != nullptr ? tts->adaptor()->pipeline() : nullptr;
}

std::string StringProperty(const NapiObject& object, const char* name) {
  return object.GetNamedProperty(name).As<NapiString>().Utf8Value();
}

napi_value TtsDeliverFrame(const NapiCallbackInfo& info) {
  sonaric::RealtimeTTSPipeline* pipeline = PipelineOf(info.Env(), info[0]);
  if (pipeline == nullptr)
    return NapiBoolean::New(info.Env(), false);
  const NapiObject frame = info[1].As<NapiObject>();
  sonaric::TtsAudioChunk chunk;
  const NapiValue pcm = frame.GetNamedProperty("pcm");
  if (pcm.IsArrayBuffer()) {
    const NapiArrayBuffer buffer = pcm.As<NapiArrayBuffer>();
    const auto* bytes = static_cast<const uint8_t*>(buffer.Data());
    chunk.pcm.assign(bytes, bytes + buffer.ByteLength());
  }
  chunk.sample_rate = frame.GetNamedProperty("sampleRate").As<NapiNumber>().Uint32Value();
  chunk.channels = frame.GetNamedProperty("channels").As<NapiNumber>().Uint32Value();
  chunk.bit_width = frame.GetNamedProperty("bitWidth").As<NapiNumber>().Uint32Value();
  chunk.text_id = StringProperty(frame, "textId");
  chunk.text_slice = StringProperty(frame, "textSlice");
  chunk.progress = frame.GetNamedProperty("progress").As<NapiNumber>().DoubleValue();
  std::thread([pipeline, &chunk] { pipeline->DeliverAudioFrame(chunk); }).join();
  return NapiBoolean::New(info.Env(), true);
}

napi_value TtsPlaybackProgress(const NapiCallbackInfo& info) {
  sonaric::RealtimeTTSPipeline* pipeline = PipelineOf(info.Env(), info[0]);
  if (pipeline == nullptr)
    return NapiBoolean::New(info.Env(), false);
  const std::string text_id = info[1].As<NapiString>().Utf8Value();
  const std::string text_slice = info[2].As<NapiString>().Utf8Value();
  std::thread([&] { pipeline->NotifyPlaybackProgress(text_id, text_slice, /*turn=*/0); }).join();
  return NapiBoolean::New(info.Env(), true);
}

// The events of a hold of the main queue; never destroyed (a failing test
// may leave the queue held).
base::SyncEvent& MainQueueHeld() {
  static base::SyncEvent* const event = new base::SyncEvent();
  return *event;
}
base::SyncEvent& MainQueueReleased() {
  static base::SyncEvent* const event = new base::SyncEvent();
  return *event;
}

napi_value HoldMainQueue(const NapiCallbackInfo& /*info*/) {
  MainQueueHeld().Reset();
  MainQueueReleased().Reset();
  mirava::PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce([] {
                                      MainQueueHeld().Signal();
                                      MainQueueReleased().Wait();
                                    }));
  MainQueueHeld().Wait();
  return nullptr;
}

napi_value ReleaseMainQueue(const NapiCallbackInfo& /*info*/) {
  MainQueueReleased().Signal();
  return nullptr;
}

napi_value AfterMainQueue(const NapiCallbackInfo& info) {
  // Listener events go to the JS thread in posting order, through the same
  // bridge as this runner's task.
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce(
                     [](std::unique_ptr<KeptFunction> function) {
                       base::CreateJsThreadTaskRunner()->PostTask(
                           FROM_HERE, base::BindOnce(
                                          [](std::unique_ptr<KeptFunction> function) {
                                            function->ref().Call({});
                                          },
                                          std::move(function)));
                     },
                     std::make_unique<KeptFunction>(info.Env(), info[0])));
  return nullptr;
}

napi_value Log(const NapiCallbackInfo& info) {
  const int32_t severity = info[0].As<NapiNumber>().Int32Value();
  const std::string text = info[1].As<NapiString>().Utf8Value();
  mirava::LogPrintfPlain(severity, __FILE__, __LINE__, "%s", text.c_str());
  return nullptr;
}

// JS thread only.
struct LogThreads {
  std::vector<std::thread> threads;
  std::atomic<int64_t> lines{0};
};

// Never destroyed: a test that fails midway may leave threads running.
LogThreads& GetLogThreads() {
  static LogThreads* const log_threads = new LogThreads();
  return *log_threads;
}

napi_value LogFromThreads(const NapiCallbackInfo& info) {
  const int32_t thread_count = info[0].As<NapiNumber>().Int32Value();
  const int32_t duration_ms = info[1].As<NapiNumber>().Int32Value();
  const std::string text = info[2].As<NapiString>().Utf8Value();
  LogThreads& log_threads = GetLogThreads();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  for (int32_t thread = 0; thread < thread_count; ++thread) {
    log_threads.threads.emplace_back([&log_threads, end, text, thread] {
      for (int64_t seq = 0; std::chrono::steady_clock::now() < end; ++seq) {
        mirava::LogPrintfPlain(0, __FILE__, __LINE__, "%s %d:%lld", text.c_str(), thread,
                               static_cast<long long>(seq));
        log_threads.lines.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  return nullptr;
}

napi_value JoinLogThreads(const NapiCallbackInfo& info) {
  LogThreads& log_threads = GetLogThreads();
  for (std::thread& thread : log_threads.threads)
    thread.join();
  log_threads.threads.clear();
  return NapiNumber::New(info.Env(), static_cast<double>(log_threads.lines.exchange(0)));
}

napi_value LogLevel(const NapiCallbackInfo& info) {
  return NapiNumber::New(info.Env(), mirava::LogSetting::GetInstance()->GetLogLevel());
}

napi_value ConfigInt(const NapiCallbackInfo& info) {
  const std::string key = info[0].As<NapiString>().Utf8Value();
  const int32_t fallback = info[1].As<NapiNumber>().Int32Value();
  return NapiNumber::New(info.Env(), mirava::ConfigCenter::GetInstance()->GetInt(key, fallback));
}

void Init(napi_env env, napi_value exports) {
  const NapiObject classes = NapiObject::New(env);
  const struct {
    const char* name;
    NapiFunction::Callback callback;
  } kFunctions[] = {
      {"ttsDeliverFrame", &TtsDeliverFrame},
      {"ttsPlaybackProgress", &TtsPlaybackProgress},
      {"holdMainQueue", &HoldMainQueue},
      {"releaseMainQueue", &ReleaseMainQueue},
      {"afterMainQueue", &AfterMainQueue},
      {"log", &Log},
      {"logFromThreads", &LogFromThreads},
      {"joinLogThreads", &JoinLogThreads},
      {"logLevel", &LogLevel},
      {"configInt", &ConfigInt},
  };
  for (const auto& function : kFunctions) {
    classes.SetNamedProperty(function.name,
                             NapiFunction::New(env, function.name, function.callback, nullptr));
  }
  ExportTestingHooks(env, exports, "classes", classes);
}

[[maybe_unused]] const bool kRegistered = (base::ClassInitRegistry::Add(&Init), true);

}  // namespace
}  // namespace script
