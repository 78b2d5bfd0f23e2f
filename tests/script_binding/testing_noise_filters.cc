// Test hooks of the AI noise filters, exported as `testing.noiseFilters`:
//
//   render(strategy, folder, samples)
//                 the 16 kHz mono audio |samples| (an ArrayBuffer of
//                 16-bit samples, whole 20 ms frames) through a DSP wrapper
//                 set up for noise suppression only, with the AI filter
//                 that recognition strategy |strategy| (1, 2 or 3) must
//                 use, loaded from the files of |folder| and running from
//                 the first frame, then drained as a stream's end is
//                 (one more 20 ms frame: the filter's output for a frame
//                 of silence, which pushes out what it still holds); an
//                 Int16Array of the output, one frame longer than
//                 |samples|, or undefined for another strategy or a model
//                 the filter refuses.
//
// Which filter and which files belong to a strategy is written out here on
// its own, not taken from the denoise processor: audio from the recognizer
// that equals this rendering shows that the processor chose them too.
#include <node_api.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"
#include "src/ains/percepnet/ains_filter_percepnet.h"
#include "tests/script_binding/testing_exports.h"
#include "zel_wrapper/zel_wrapper.h"

namespace script {
namespace {

constexpr int32_t kRate = 16000;
constexpr size_t kFrameSamples = kRate / 50;
// The wrapper's levels: the strongest classic suppression, then the AI one.
constexpr int32_t kAnsLevelStrongestClassic = 100;
constexpr int32_t kAnsLevelAi = 120;

struct Filter {
  int32_t strategy;
  ZelModelId model_id;
  const char* model_file;
  const char* proto_file;  // "" where the filter has one file only
  void (ZelProcessor::*install)(AinsFilterFactory);
  AinsFilterFactory factory;
};

const Filter kFilters[] = {
    {1, ZelModelId::kModelAiNsPercepnet, "zel_audio_enhance_model.pellan", "",
     &ZelProcessor::SetPercepnetFactory, &CreateAinsFilterPercepnet},
    {2, ZelModelId::kModelAiNsAsr, "df2_asr_0817v1_model24.vexa.miravabin",
     "df2_asr_0817v1_model24.vexa.miravaparams", &ZelProcessor::SetDf2AsrFactory,
     &CreateAinsFilterDf2AsrFriendly},
    {3, ZelModelId::kModelAiNsDf2Meeting32K, "df2_super_ns_0521v1_ft1_ep60_v2.vexa.miravabin",
     "df2_super_ns_0521v1_ft1_ep60_v2.vexa.miravaparams", &ZelProcessor::SetDf2MeetingFactory,
     &CreateAinsFilterDf2Meeting},
};

napi_value Render(const NapiCallbackInfo& info) {
  const int32_t strategy = info[0].As<NapiNumber>().Int32Value();
  const std::string folder = info[1].As<NapiString>().Utf8Value();
  const NapiArrayBuffer input = info[2].As<NapiArrayBuffer>();
  const Filter* filter = nullptr;
  for (const Filter& candidate : kFilters) {
    if (candidate.strategy == strategy)
      filter = &candidate;
  }
  if (filter == nullptr)
    return nullptr;

  // Set up as the recognizer's denoiser sets up its wrapper: classic
  // suppression first, the AI level once the model is known.
  std::unique_ptr<ZelProcessor> wrapper = NewZelProcessor(true, 0, false, &CreateVexaInference);
  if (!wrapper->has_instance())
    return nullptr;
  wrapper->SetAecLevel(0);
  wrapper->SetAgcLevel(0);
  wrapper->SetSoundcardMode(-1);
  wrapper->SetAdaptiveAnsMode(-1);
  ((*wrapper).*(filter->install))(filter->factory);
  wrapper->SetAnsLevel(kAnsLevelStrongestClassic);
  wrapper->SetFarFieldThreshold(0.0f);
  const std::string model_path = folder + "/" + filter->model_file;
  const std::string proto_path = folder + "/" + filter->proto_file;
  if (!wrapper->SetModelInfo(filter->model_id, model_path.c_str(), proto_path.c_str()))
    return nullptr;
  wrapper->SetAnsLevel(kAnsLevelAi);
  wrapper->SetFarFieldThreshold(0.0f);

  // The frames given, and one of silence behind them.
  const size_t frames = input.ByteLength() / sizeof(int16_t) / kFrameSamples + 1;
  std::vector<int16_t> samples(frames * kFrameSamples, 0);
  memcpy(samples.data(), input.Data(), (frames - 1) * kFrameSamples * sizeof(int16_t));
  for (size_t frame = 0; frame < frames; ++frame) {
    wrapper->Process(samples.data() + frame * kFrameSamples, kRate, 1,
                     static_cast<int32_t>(kFrameSamples), true);
  }
  // A model the filter refused leaves the wrapper on classic suppression.
  if (wrapper->ans_level() != kAnsLevelAi)
    return nullptr;

  const napi_env env = info.Env();
  const NapiArrayBuffer output = NapiArrayBuffer::New(env, samples.size() * sizeof(int16_t));
  if (!samples.empty())
    memcpy(output.Data(), samples.data(), samples.size() * sizeof(int16_t));
  napi_value array = nullptr;
  if (napi_create_typedarray(env, napi_int16_array, samples.size(), output, 0, &array) != napi_ok)
    return nullptr;
  return array;
}

void Init(napi_env env, napi_value exports) {
  const NapiObject hooks = NapiObject::New(env);
  hooks.SetNamedProperty("render", NapiFunction::New(env, "render", &Render, nullptr));
  ExportTestingHooks(env, exports, "noiseFilters", hooks);
}

[[maybe_unused]] const bool kRegistered = (base::ClassInitRegistry::Add(&Init), true);

}  // namespace
}  // namespace script
