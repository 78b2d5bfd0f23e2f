/*
 * Turns text into mono 16-bit PCM on the calling thread. Initialize must succeed first: it loads
 * the model configuration, the language resources and the synthesizer into one Loaded object,
 * which Synthesize then uses for its calls. Synthesize validates and normalises the text, cuts it
 * into groups of sentences, and takes the groups in order through token conversion, pause
 * resolution, latent building and decoding. The float samples of a group then pass through noise
 * cleaning, pause trimming and blending before they are appended to the result. Token durations,
 * counted in frames of hop_length samples, tie these stages together, so durations and samples
 * have to stay in step.
 */
#include "sdk/sonaric/tts/offline/tts_engine.h"

#include <math.h>

#include <algorithm>
#include <utility>

#include "base/time/default_tick_clock.h"
#include "base/time/time.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/pad_blend_processor.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/pause_trim_processor.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/dp_assisted_pause_resolver.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/inference/mixed_vits_synthesizer.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_file_gate.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {
namespace {

// The symbols whose ids count as pauses next to a PAD, in this order.
const char* const kPunctuationSymbols[] = {
    " ",  "!",  ",",  ".",  ":",    ";",    "?",    "—",    "…",    "、",   "。",  "！",
    "，", "：", "；", "？", "EN: ", "EN:!", "EN:,", "EN:.", "EN:?", "EN:;", "EN::"};
// Sibilants and affricates whose noise the F0 denoise stage cleans.
const char* const kF0TargetSymbols[] = {"x", "c", "s", "zh", "ch", "sh"};
constexpr int kChineseSegmentationMode = 2;
const char kCommonResourceFile[] = "common_resources.bin";

int64_t NowUs(const base::TickClock* clock) {
  return clock->NowTicks().ToInternalValue();
}

// Empty, or ASCII white space alone (the normaliser maps the other spaces
// to " ").
bool IsBlank(const std::string& text) {
  for (char byte : text) {
    if (!IsAsciiWhitespace(static_cast<unsigned char>(byte)))
      return false;
  }
  return true;
}

// Looks at the values alone and opens no file. A model_sample_rate of 0 passes as well as 16000
// and 22050 and is handed on unchanged by Load. An unknown voice name also passes here; Load finds
// it once the model's speaker map is read.
int CheckConfig(const TtsEngineConfig& config) {
  if (config.model_dir.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "model_dir must not be empty");
    return -1;
  }
  if (config.model_sample_rate != 0 && config.model_sample_rate != 16000 &&
      config.model_sample_rate != 22050) {
    OFFLINE_TTS_LOG(kOfflineLogError, "unsupported model_sample_rate:%d", config.model_sample_rate);
    return -1;
  }
  if (config.frontend_resource_dir.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "frontend_resource_dir must not be empty");
    return -1;
  }
  if (config.voice_name.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "voice_name must not be empty");
    return -1;
  }
  if (config.num_inference_threads < 1) {
    OFFLINE_TTS_LOG(kOfflineLogError, "num_inference_threads must be positive");
    return -1;
  }
  return 0;
}

}  // namespace

// Appends to |out| and keeps what is there, which is how Synthesize joins its groups. With volume
// 1, a sample of 0.5 becomes 16384, while 1.0 would give 32768 and is held at 32767.
void AppendPcm16(const std::vector<float>& samples, float volume, std::vector<int16_t>* out) {
  const size_t base = out->size();
  // The new part starts as zeros, and both shortcuts below rely on that: volume 0 gives silence of
  // the full length, and a skipped sample stays a zero in its place, so timing is unchanged.
  out->resize(base + samples.size(), 0);
  if (volume == 0.0f)
    return;
  for (size_t i = 0; i < samples.size(); ++i) {
    // NaN would fail both range tests below and reach the integer cast, where its conversion is
    // undefined.
    if (!std::isfinite(samples[i]))
      continue;
    const double v = static_cast<double>(volume) * samples[i] * 32768.0;
    int16_t value;
    // Clamping comes before the cast because converting an out-of-range double to int16_t is
    // undefined. Volumes above 1 are allowed, so even samples within -1 to 1 can get here: 0.8 at
    // volume 2 gives about 52429 and becomes 32767.
    if (v >= 32767.0)
      value = 32767;
    else if (v <= -32768.0)
      value = -32768;
    else
      value = static_cast<int16_t>(round(v));
    (*out)[base + i] = value;
  }
}

// Destroyed in reverse order of the members: the F0 post-processor, the
// synthesizer, the frontend (with the converters), the id lists and the
// configuration.
struct TtsEngine::Loaded {
  TtsEngineConfig config;
  int32_t output_sample_rate = 0;
  int32_t hop_length = 0;
  // Negative while the symbol has no id; the same holds for clause_separator_id.
  int32_t pad_id = -1;
  int32_t clause_separator_id = -1;
  // Zero or less turns the trimming of long pauses off in Synthesize.
  int32_t long_pad_threshold_frames = 0;
  int32_t long_pad_target_frames = 0;
  // Ids of the punctuation symbols this model knows, each once; symbols the model lacks are left
  // out without a message.
  std::vector<int32_t> punctuation_ids;
  std::vector<int32_t> f0_target_ids;  // all six or none
  std::unique_ptr<Frontend> frontend;
  // Load does not touch these, so the type's default limits apply.
  TextSegmenterLimits segmenter_limits;
  std::unique_ptr<MixedVitsSynthesizer> synthesizer;
  std::unique_ptr<F0DenoisePostProcessor> f0_post_processor;

  // Meant for a fresh object: the id lists are appended to, not reset, and a failure leaves the
  // members partly filled. Initialize therefore drops the whole object when this fails.
  int Load(const TtsEngineConfig& engine_config);
  int SynthesizeGroup(DpPreparedOutput* group,
                      size_t clause_count,
                      std::vector<float>* pcm,
                      int64_t* vexa_us);
};

// The model configuration is read first because the phoneme table it yields feeds the id lists,
// the English converter and the frontend. The voice is checked straight after, so that an
// unsupported name fails before the resource pack and the synthesizer are loaded.
int TtsEngine::Loaded::Load(const TtsEngineConfig& engine_config) {
  if (CheckConfig(engine_config) != 0)
    return -1;
  config = engine_config;
  OFFLINE_TTS_LOG(kOfflineLogInfo,
                  "Initialize model_dir:%s model_sample_rate:%d frontend_dir:%s "
                  "compute_threads:%d vexa_local_pool_allocator:%s",
                  config.model_dir.c_str(), config.model_sample_rate,
                  config.frontend_resource_dir.c_str(), config.num_inference_threads,
                  config.use_local_pool_allocator ? "enabled" : "disabled");
  ModelConfig model_config;
  PhonemeIdTable phonemes;
  if (ModelConfig::Load(config.model_dir, config.model_sample_rate, &model_config, &phonemes) !=
      0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to load model configuration");
    return -1;
  }
  if (!model_config.speaker_id_map.count(config.voice_name)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "voice name is not supported by model, voice_name:%s",
                    config.voice_name.c_str());
    return -1;
  }
  OFFLINE_TTS_LOG(kOfflineLogInfo,
                  "Model inference defaults noise_scale:%.3f length_scale:%.3f noise_w:%.3f",
                  model_config.noise_scale, model_config.length_scale, model_config.noise_w);
  hop_length = model_config.hop_length;
  pad_id = phonemes.Find("_");
  clause_separator_id = phonemes.Find("，");
  long_pad_threshold_frames = model_config.long_pad_threshold_frames;
  long_pad_target_frames = model_config.long_pad_target_frames;
  for (const char* symbol : kPunctuationSymbols) {
    const int32_t id = phonemes.Find(symbol);
    // Several symbols may share one id, so an id already in the list is not added again.
    if (id >= 0 &&
        std::find(punctuation_ids.begin(), punctuation_ids.end(), id) == punctuation_ids.end())
      punctuation_ids.push_back(id);
  }
  for (const char* symbol : kF0TargetSymbols) {
    const int32_t id = phonemes.Find(symbol);
    if (id < 0) {
      OFFLINE_TTS_LOG(kOfflineLogWarning,
                      "Model has no F0 denoise target phoneme token: %s; phoneme-gated F0 "
                      "postprocess will be bypassed",
                      symbol);
      // One missing symbol empties the list and ends the search. If "zh" is unknown, the ids
      // already found for "x", "c" and "s" are dropped too, and the size test in Synthesize then
      // keeps the stage off. Loading itself goes on.
      f0_target_ids.clear();
      break;
    }
    f0_target_ids.push_back(id);
  }

  // The pack lives until the end of initialisation; the converters keep
  // what they need of it.
  CommonResourcePack pack;
  const std::string pack_path = JoinPath(config.frontend_resource_dir, kCommonResourceFile);
  // Asked before the pack is loaded; a refusal ends the whole initialisation.
  if (!MayDecipherModelFile(pack_path))
    return -1;
  if (pack.Load(pack_path) != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to load common resources");
    return -1;
  }
  auto chinese = std::make_unique<ChineseG2p>();
  chinese->set_segmentation_mode(kChineseSegmentationMode);
  if (chinese->LoadResources(pack) != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to load Chinese G2P resources");
    return -1;
  }
  auto english = std::make_unique<EnglishG2p>();
  if (english->Initialize(pack, phonemes) != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to load English G2P resources");
    return -1;
  }
  frontend = std::make_unique<Frontend>();
  // Both converters move into the frontend here, so the local pointers must not be used
  // afterwards.
  if (frontend->Initialize(phonemes, std::move(chinese), std::move(english)) != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to initialize frontend");
    return -1;
  }
  synthesizer = std::make_unique<MixedVitsSynthesizer>();
  if (synthesizer->Initialize(config.model_dir, model_config, config.num_inference_threads,
                              config.use_local_pool_allocator, config.model_sample_rate) != 0)
    return -1;
  // Taken from the synthesizer and not from the configuration, where the rate may be 0.
  output_sample_rate = synthesizer->SampleRate();
  f0_post_processor = std::make_unique<F0DenoisePostProcessor>();
  return 0;
}

// Builds one latent for the whole group, splits it into one range per clause and decodes the
// ranges into |pcm|. Success means exactly frames * hop_length samples: 200 frames at a hop of 256
// would have to give 51200. On failure |pcm| is empty. Decoding time is added to |vexa_us| whether
// decoding succeeds or not, so the caller's sum keeps growing over the groups.
int TtsEngine::Loaded::SynthesizeGroup(DpPreparedOutput* group,
                                       size_t clause_count,
                                       std::vector<float>* pcm,
                                       int64_t* vexa_us) {
  pcm->clear();
  mirava::vexa::Mat latent;
  int32_t frames = 0;
  if (synthesizer->BuildLatent(group->prepared, &latent, &frames) != 0 || frames < 1) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to build group latent");
    return -1;
  }
  // The latent holds all it needs; the encoder tensors can go.
  group->prepared.ReleaseEncoderOutputs();
  std::vector<LatentRange> ranges;
  // The durations are still read after the release above, here and later in Synthesize. There must
  // be one range per sentence of the group, and the last must end on the latent's final frame;
  // otherwise clause ends and audio would not line up.
  if (BuildClauseLatentRanges(group->prepared.durations, group->clause_ends, &ranges) != 0 ||
      ranges.size() != clause_count || ranges.empty() || ranges.back().end_frame != frames) {
    OFFLINE_TTS_LOG(kOfflineLogError, "group clause ranges do not align with latent");
    return -1;
  }
  int64_t samples = 0;
  // The builtin also stores the product in |samples|, the length the decoder's output is checked
  // against.
  if (hop_length < 1 || __builtin_mul_overflow(static_cast<int64_t>(frames),
                                               static_cast<int64_t>(hop_length), &samples)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "group PCM size cannot be represented");
    return -1;
  }
  int64_t flowdec_us = 0;
  // The length has to match exactly because the later stages find a token's samples by multiplying
  // its frames by hop_length.
  if (synthesizer->DecodeLatentRanges(latent, ranges, pcm, &flowdec_us) != 0 ||
      static_cast<int64_t>(pcm->size()) != samples) {
    OFFLINE_TTS_LOG(kOfflineLogError, "group FlowDecoder PCM does not align with latent");
    pcm->clear();
    *vexa_us += flowdec_us;
    return -1;
  }
  *vexa_us += flowdec_us;
  return 0;
}

std::unique_ptr<TtsEngine> TtsEngine::Create(const base::TickClock* clock) {
  return std::unique_ptr<TtsEngine>(new TtsEngine(clock));
}

// The clock is kept as a pointer, so one passed in must outlive the engine; null selects the
// default tick clock.
TtsEngine::TtsEngine(const base::TickClock* clock)
    : clock_(clock ? clock : base::DefaultTickClock::GetInstance()) {}
// Defaulted at this point, where Loaded is complete, so that destroying loaded_ can run its
// destructor.
TtsEngine::~TtsEngine() = default;

// Loads into a separate object and installs it after full success. A failed call thus leaves the
// engine uninitialised and can be repeated, while a call after a success is refused and leaves the
// loaded engine as it is.
int TtsEngine::Initialize(const TtsEngineConfig& config) {
  if (loaded_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "Initialize failed: TTS engine is already initialized");
    return -1;
  }
  auto loaded = std::make_unique<Loaded>();
  if (loaded->Load(config) != 0)
    return -1;
  loaded_ = std::move(loaded);
  return 0;
}

// Gives 0 until Initialize has succeeded.
int32_t TtsEngine::SampleRate() const {
  return loaded_ ? loaded_->output_sample_rate : 0;
}

// Returns 0 or -1, and callers must go by that value. |result| is reset at the start, but if a
// later group fails it still holds the PCM of the groups before it, with total_us and sample_count
// not yet filled in.
int TtsEngine::Synthesize(const std::string& text,
                          const TtsSynthesisOptions& options,
                          TtsSynthesisResult* result) {
  if (!result) {
    OFFLINE_TTS_LOG(kOfflineLogError, "Synthesize failed: synthesis result must not be null");
    return -1;
  }
  *result = TtsSynthesisResult();
  if (!loaded_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "Synthesize failed: TTS engine is not initialized");
    return -1;
  }
  Loaded& engine = *loaded_;
  const int64_t call_start = NowUs(clock_);
  SynthesisPerf& perf = result->perf;
  if (!engine.frontend || !engine.synthesizer) {
    OFFLINE_TTS_LOG(kOfflineLogError, "TTS engine is not initialized");
    return -1;
  }
  if (text.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "text must not be empty");
    return -1;
  }
  // Zero is valid and yields silence of normal length. The finite test is needed for NaN, which
  // compares false with everything and would pass the sign test.
  if (!std::isfinite(options.volume) || options.volume < 0.0f) {
    OFFLINE_TTS_LOG(kOfflineLogError, "volume must be a finite non-negative value");
    return -1;
  }
  std::vector<Utf8Codepoint> codepoints;
  // Decoded for validation; the frontend below works on the original string.
  if (DecodeUtf8(text, &codepoints) != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "input text is not valid UTF-8");
    return -1;
  }
  // The frontend's time is that of normalising and grouping; the checks
  // above count toward the total only.
  const int64_t frontend_start = NowUs(clock_);
  std::string normalized;
  if (engine.frontend->NormalizeText(text, &normalized) != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "text normalization failed");
    return -1;
  }
  if (IsBlank(normalized)) {
    // Nothing to pronounce: a success without audio, like a text whose
    // groups hold no pronounceable token.
    OFFLINE_TTS_LOG(kOfflineLogInfo, "skip text that normalizes to blank");
    // The format is filled in here too, so a success without audio still reports its rate and
    // channel.
    result->sample_rate = engine.output_sample_rate;
    result->channels = 1;
    const int64_t now = NowUs(clock_);
    perf.frontend_us = now - frontend_start;
    perf.total_us = now - call_start;
    return 0;
  }
  std::vector<std::vector<std::string>> groups;
  // Each group is a list of sentences that share one latent; each sentence becomes one clause of
  // it.
  if (TextSegmenter::BuildSynthesisGroups(engine.segmenter_limits, normalized, &groups) != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "text segmentation failed");
    return -1;
  }
  // Blank text has already returned, so having no group at this point counts as a failure.
  if (groups.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "text produced no synthesis segments");
    return -1;
  }
  perf.frontend_us = NowUs(clock_) - frontend_start;

  // The limits and scales come from the caller's options, the two token ids from the loaded model.
  DpPauseRepairConfig repair;
  repair.enabled = options.pause_repair_enabled;
  repair.min_pause_frames = options.pause_threshold_frames;
  repair.phone_scale = options.phone_scale;
  repair.pad_scale = options.pad_scale;
  repair.separator_id = engine.clause_separator_id;
  repair.pad_id = engine.pad_id;
  // Works through plain pointers to the engine's frontend and synthesizer, and lives for this call
  // alone.
  DpAssistedPauseResolver resolver(engine.frontend.get(), engine.synthesizer.get(), repair);
  result->sample_rate = engine.output_sample_rate;
  result->channels = 1;
  // The 6 is the number of entries in kF0TargetSymbols; change both together, or the stage stays
  // off.
  const bool f0_enabled = options.f0_postprocess_enabled && engine.f0_target_ids.size() == 6;

  // Passed to Resolve for each group and added to the totals once, after the loop.
  DpTimingSums preflight;
  for (const std::vector<std::string>& group : groups) {
    const int64_t convert_start = NowUs(clock_);
    FrontendOutput tokens;
    const int converted = engine.frontend->ConvertSentences(group, &tokens);
    // Counted before the result is checked, so a failed conversion's time is included.
    perf.frontend_us += NowUs(clock_) - convert_start;
    if (converted != 0) {
      OFFLINE_TTS_LOG(kOfflineLogError, "group frontend conversion failed");
      return -1;
    }
    // Skipping is not an error: if no group has tokens, the call still returns 0 with empty PCM.
    if (tokens.token_ids.empty()) {
      OFFLINE_TTS_LOG(kOfflineLogInfo, "skip group without pronounceable Token");
      continue;
    }
    DpPreparedOutput prepared;
    // The speed takes effect here and is not applied again to the samples. |tokens| is moved from,
    // so later steps read the token ids from |prepared|.
    if (resolver.Resolve(std::move(tokens), &prepared, &preflight, options.speed) != 0) {
      OFFLINE_TTS_LOG(kOfflineLogError, "DP-assisted abnormal pause resolution failed");
      return -1;
    }
    // Started after Resolve, whose own time goes into |preflight|; an earlier start would count
    // that work twice.
    const int64_t group_start = NowUs(clock_);
    std::vector<float> pcm;
    const int synthesized = engine.SynthesizeGroup(&prepared, group.size(), &pcm, &perf.vexa_us);
    if (synthesized != 0) {
      perf.inference_us += NowUs(clock_) - group_start;
      return -1;
    }
    // A working copy, because the trimming below takes the durations by pointer together with the
    // samples. At a hop of 256, cutting a pause from 40 to 20 frames removes 5120 samples, and
    // everything behind it moves forward by that much.
    std::vector<int32_t> durations = prepared.prepared.durations;
    if (f0_enabled) {
      std::vector<uint8_t> mask;
      // Has to run before the trimming, while durations and samples still describe the untrimmed
      // audio. A mismatch merely skips the cleaning for this group.
      if (!BuildF0DenoiseMask(prepared.token_ids, durations, pcm.size(), engine.hop_length,
                              engine.pad_id, engine.f0_target_ids, &mask)) {
        OFFLINE_TTS_LOG(kOfflineLogWarning,
                        "F0 denoise token duration does not align with group PCM; bypass "
                        "phoneme-gated postprocess for this group");
      } else if (std::find(mask.begin(), mask.end(), 1) != mask.end()) {
        std::vector<float> denoised;
        // Reached when at least one mask entry is set. Unlike a mask that does not line up, a
        // failure here ends the whole request.
        if (engine.f0_post_processor->Process(pcm, engine.output_sample_rate, mask, &denoised) !=
            0) {
          OFFLINE_TTS_LOG(kOfflineLogError, "F0 denoise PCM postprocess failed");
          return -1;
        }
        pcm = std::move(denoised);
      }
    }
    if (engine.long_pad_threshold_frames > 0) {
      LongPadTrimStats stats;
      // A failure here is tolerated with a warning, and the group goes on to blending.
      if (TrimLongPads(prepared.token_ids, &durations, engine.pad_id, engine.punctuation_ids,
                       engine.hop_length, engine.long_pad_threshold_frames,
                       engine.long_pad_target_frames, &pcm, &stats) != 0) {
        OFFLINE_TTS_LOG(kOfflineLogWarning, "long PAD trim failed; use baseline PCM");
      } else if (stats.trimmed_count > 0) {
        OFFLINE_TTS_LOG(kOfflineLogInfo, "Trimmed %zu long PAD pauses, removed %ld frames",
                        stats.trimmed_count, static_cast<long>(stats.removed_frames));
      }
    }
    // Runs after the trimming so that it gets the durations as they stand then, and is skipped
    // when the resolver inserted no breaks. A failure ends the request before this group's audio
    // is appended.
    if (!prepared.inserted_breaks.empty() &&
        BlendPads(durations, engine.hop_length, prepared.inserted_breaks, &pcm, nullptr) != 0) {
      perf.inference_us += NowUs(clock_) - group_start;
      return -1;
    }
    if (!pcm.empty()) {
      // Volume is applied last, on the finished group. Groups follow each other directly, with no
      // extra silence added between them.
      AppendPcm16(pcm, options.volume, &result->pcm);
      ++perf.group_count;
    }
    perf.inference_us += NowUs(clock_) - group_start;
  }
  perf.inference_us += preflight.inference_us;
  perf.vexa_us += preflight.vexa_us;
  perf.total_us = NowUs(clock_) - call_start;
  // Counts 16-bit samples of the single channel, so dividing by sample_rate gives seconds: 48000
  // at 16000 Hz is 3 seconds.
  perf.sample_count = static_cast<int64_t>(result->pcm.size());
  return 0;
}

}  // namespace sonaric
