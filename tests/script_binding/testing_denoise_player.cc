// Test hooks of the denoise player's engine side, exported as
// `testing.denoisePlayer`:
//
//   playbacks()   {inputTracks, bgmSources}: the playout tracks mixed to
//                 the speaker and the background-music service's live
//                 sources, read on the main dispatch queue (where both
//                 change) after the work already queued there
//   leakCheck()   runs LeakSanitizer over the process now: 1 when it
//                 found unreachable memory (and printed a report), 0 when
//                 not, -1 when this build has no LeakSanitizer or the
//                 process runs with detect_leaks=0
//   useSpeaker(pace)
//                 speakers started from now on play into memory, |pace|
//                 times faster than real time; without |pace|, into what
//                 the environment chooses again, at its pace
//   speakerSamples()
//                 {channels, samples}: what the memory speakers played so
//                 far, interleaved (an Int16Array)
//   failNextSpeakerStart(fail)
//                 the next speaker start fails (AUDIOSTREAM_ERROR_SYSTEM),
//                 as a device that refuses to start; false withdraws it
#include <node_api.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "base/synchronization/sync_event.h"
#include "mirava_base/core/dispatch_queue.h"
#include "ohaudio/ohaudio_test_control.h"
#include "tests/script_binding/testing_exports.h"

#if defined(__SANITIZE_ADDRESS__)
#define MIRAVA_TESTING_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRAVA_TESTING_LSAN 1
#endif
#endif

#if defined(MIRAVA_TESTING_LSAN)
// From the sanitizer runtime's leak-checking interface (its header is not
// always installed).
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace script {
namespace {

struct PlaybackCounts {
  int32_t input_tracks = 0;
  int32_t bgm_sources = 0;
};

napi_value Playbacks(const NapiCallbackInfo& info) {
  auto counts = std::make_shared<PlaybackCounts>();
  auto done = std::make_shared<base::SyncEvent>();
  // The service map and the source table belong to the main queue.
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE,
      base::BindOnce(
          [](std::shared_ptr<PlaybackCounts> counts, std::shared_ptr<base::SyncEvent> done) {
            counts->input_tracks = mirava::GetAudioIOService()->GetInputTrackCount();
            counts->bgm_sources =
                static_cast<int32_t>(mirava::GetAudioBgmService()->source_count());
            done->Signal();
          },
          counts, done));
  done->Wait();
  const napi_env env = info.Env();
  const NapiObject result = NapiObject::New(env);
  result.SetNamedProperty("inputTracks", NapiNumber::New(env, counts->input_tracks));
  result.SetNamedProperty("bgmSources", NapiNumber::New(env, counts->bgm_sources));
  return result;
}

// The speaker of useSpeaker, shared by the streams made while it is in
// force.
std::shared_ptr<ohaudio::MemoryPlayoutSink>& MemorySpeaker() {
  static auto* speaker = new std::shared_ptr<ohaudio::MemoryPlayoutSink>();
  return *speaker;
}

napi_value UseSpeaker(const NapiCallbackInfo& info) {
  if (info.Length() > 0 && info[0].IsNumber()) {
    MemorySpeaker() = std::make_shared<ohaudio::MemoryPlayoutSink>();
    ohaudio::SetPlayoutSink(MemorySpeaker());
    ohaudio::SetPace(info[0].As<NapiNumber>().DoubleValue());
  } else {
    ohaudio::ResetForTesting();
  }
  return nullptr;
}

napi_value SpeakerSamples(const NapiCallbackInfo& info) {
  const napi_env env = info.Env();
  const std::shared_ptr<ohaudio::MemoryPlayoutSink> speaker = MemorySpeaker();
  const std::vector<int16_t> samples = speaker ? speaker->Samples() : std::vector<int16_t>();
  void* data = nullptr;
  napi_value buffer = nullptr;
  napi_value array = nullptr;
  const size_t bytes = samples.size() * sizeof(int16_t);
  if (napi_create_arraybuffer(env, bytes, &data, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_int16_array, samples.size(), buffer, 0, &array) != napi_ok)
    return nullptr;
  if (bytes > 0)
    memcpy(data, samples.data(), bytes);
  const NapiObject result = NapiObject::New(env);
  result.SetNamedProperty("channels", NapiNumber::New(env, speaker ? speaker->channels() : 0));
  result.SetNamedProperty("samples", NapiValue(env, array));
  return result;
}

napi_value FailNextSpeakerStart(const NapiCallbackInfo& info) {
  const bool fail = info.Length() == 0 || !info[0].IsBoolean() || info[0].As<NapiBoolean>().Value();
  ohaudio::FailNextStart(ohaudio::StreamKind::kRenderer,
                         fail ? AUDIOSTREAM_ERROR_SYSTEM : AUDIOSTREAM_SUCCESS);
  return nullptr;
}

napi_value LeakCheck(const NapiCallbackInfo& info) {
#if defined(MIRAVA_TESTING_LSAN)
  const char* options = getenv("ASAN_OPTIONS");
  // The runtime skips the check when leak detection is off; say so instead
  // of answering "no leak".
  const std::string text = options ? options : "";
  const size_t at = text.rfind("detect_leaks=");
  if (at != std::string::npos && text.compare(at, 14, "detect_leaks=0") == 0)
    return NapiNumber::New(info.Env(), -1);
  return NapiNumber::New(info.Env(), __lsan_do_recoverable_leak_check());
#else
  return NapiNumber::New(info.Env(), -1);
#endif
}

void Init(napi_env env, napi_value exports) {
  const NapiObject hooks = NapiObject::New(env);
  hooks.SetNamedProperty("playbacks", NapiFunction::New(env, "playbacks", &Playbacks, nullptr));
  hooks.SetNamedProperty("leakCheck", NapiFunction::New(env, "leakCheck", &LeakCheck, nullptr));
  hooks.SetNamedProperty("useSpeaker", NapiFunction::New(env, "useSpeaker", &UseSpeaker, nullptr));
  hooks.SetNamedProperty("speakerSamples",
                         NapiFunction::New(env, "speakerSamples", &SpeakerSamples, nullptr));
  hooks.SetNamedProperty("failNextSpeakerStart", NapiFunction::New(env, "failNextSpeakerStart",
                                                                   &FailNextSpeakerStart, nullptr));
  ExportTestingHooks(env, exports, "denoisePlayer", hooks);
}

[[maybe_unused]] const bool kRegistered = (base::ClassInitRegistry::Add(&Init), true);

}  // namespace
}  // namespace script
