// Test hooks of offline synthesis, exported as `testing.offline`:
//
//   frontendGroups(voiceDir, commonDir, text)
//                          the synthesis groups the engine makes of |text|
//                          with the phoneme table of the voice's config.json
//                          (no graph files needed) and the common resources,
//                          as JSON: a list of
//                          {"tokens": [...], "clauseEnds": [...]}; "" when a
//                          step fails (the log says which)
//
// A test hands the groups to an oracle that renders the voice's audio for
// the same tokens. The steps are the engine's own (load, normalise, group,
// convert); if they drift apart the oracle's audio no longer matches.
#include <node_api.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"
#include "tests/script_binding/testing_exports.h"

namespace script {
namespace {

// The engine's Chinese segmentation mode.
constexpr int kChineseSegmentationMode = 2;

std::string JsonList(const std::vector<int32_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i)
    text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

std::string Groups(const std::string& voice_dir,
                   const std::string& common_dir,
                   const std::string& text) {
  // config.json alone: the graphs may not be written yet.
  std::ifstream in(sonaric::JoinPath(voice_dir, "config.json"), std::ios::binary);
  const std::string json_text((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  sonaric::ModelConfig config;
  std::unordered_map<std::string, int32_t> phoneme_map;
  sonaric::PhonemeIdTable phonemes;
  if (sonaric::ModelConfig::Parse(json_text, &config, &phoneme_map) != 0 ||
      sonaric::ModelConfig::Validate(config, phoneme_map) != 0 ||
      phonemes.Build(phoneme_map, config.num_symbols) != 0)
    return "";
  sonaric::CommonResourcePack pack;
  if (pack.Load(sonaric::JoinPath(common_dir, "common_resources.bin")) != 0)
    return "";
  auto chinese = std::make_unique<sonaric::ChineseG2p>();
  chinese->set_segmentation_mode(kChineseSegmentationMode);
  auto english = std::make_unique<sonaric::EnglishG2p>();
  sonaric::Frontend frontend;
  if (chinese->LoadResources(pack) != 0 || english->Initialize(pack, phonemes) != 0 ||
      frontend.Initialize(phonemes, std::move(chinese), std::move(english)) != 0)
    return "";
  std::string normalized;
  std::vector<std::vector<std::string>> groups;
  if (frontend.NormalizeText(text, &normalized) != 0 ||
      sonaric::TextSegmenter::BuildSynthesisGroups(sonaric::TextSegmenterLimits(), normalized,
                                                   &groups) != 0)
    return "";
  std::string json = "[";
  for (const std::vector<std::string>& group : groups) {
    sonaric::FrontendOutput tokens;
    if (frontend.ConvertSentences(group, &tokens) != 0)
      return "";
    // The engine skips a group without tokens.
    if (tokens.token_ids.empty())
      continue;
    const std::vector<int32_t> clause_ends(tokens.clause_ends.begin(), tokens.clause_ends.end());
    json += std::string(json.size() > 1 ? "," : "") + "{\"tokens\":" + JsonList(tokens.token_ids) +
            ",\"clauseEnds\":" + JsonList(clause_ends) + "}";
  }
  return json + "]";
}

napi_value FrontendGroups(const NapiCallbackInfo& info) {
  return NapiString::New(
      info.Env(), Groups(info[0].As<NapiString>().Utf8Value(), info[1].As<NapiString>().Utf8Value(),
                         info[2].As<NapiString>().Utf8Value()));
}

void Init(napi_env env, napi_value exports) {
  const NapiObject offline = NapiObject::New(env);
  offline.SetNamedProperty("frontendGroups",
                           NapiFunction::New(env, "frontendGroups", &FrontendGroups, nullptr));
  ExportTestingHooks(env, exports, "offline", offline);
}

[[maybe_unused]] const bool kRegistered = (base::ClassInitRegistry::Add(&Init), true);

}  // namespace
}  // namespace script
