/*
 * Turns a live stream of audio pieces into a target or non-target decision about who is speaking.
 * Switch drives nearly everything: it sets up the window and the model on first use, applies a
 * pending reset, loads or collects voiceprints, and then infers on one piece out of every
 * infer_frame_counter. StartDetection must come first; it only raises flags, and the next Switch
 * does the actual reset. The model folder arrives on another thread and is handed over through
 * locked paths and an atomic flag. Window, match state and enrolment buffers have no lock, so
 * Switch, StartDetection and StopDetection must stay on one sequence.
 */
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"

#include <math.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "common_audio/wav_file.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/config_center/engine_config_keys.h"
#include "mirava_base/core/ring_buffer.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_log.h"

// The voice activity detector of webrtc-audio-processing, whose package
// ships the library without this header.
extern "C" {
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
// Returns 0 on success, as does WebRtcVad_set_mode; StartAutoEnroll treats anything else as having
// no detector.
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
// Answers 1 for speech, 0 for none and -1 on error. The frame length is in samples and must be
// exactly 10, 20 or 30 ms at the given rate, which is why CollectAutoEnroll cuts the audio into
// fixed frames.
int WebRtcVad_Process(WebRtcVadInst* handle,
                      int fs,
                      const int16_t* audio_frame,
                      size_t frame_length);
}

namespace sonaric {

namespace {

constexpr char kParamFileName[] = "campplus.vexa.miravaparams";
constexpr char kBinFileName[] = "campplus.vexa.miravabin";
constexpr char kDumpFolderName[] = "mirava_debug";

constexpr int32_t kSamplesPerMs = 16;
constexpr size_t kVadFrameSamples = 320;  // 20 ms at 16 kHz
constexpr int32_t kVadFrameMs = 20;
constexpr int kVadRate = 16000;
// The detector's modes run from 0 to 3; the highest is the strictest about calling a frame speech,
// so less noise gets into an enrolled voiceprint.
constexpr int kVadMostAggressive = 3;
// The exit threshold lies this far below the entry threshold.
constexpr float kExitMargin = 0.05f;
// CosineSimilarity applies this to the product of two norms, L2Normalize to a single norm.
constexpr float kMinNorm = 1e-8f;

const char* DecisionName(bool is_target) {
  return is_target ? "TARGET" : "NON_TARGET";
}

// Splits on ';' and drops empty entries, without trimming spaces. For "a.wav;;b.wav" the entries
// span 0..5, 6..6 (skipped) and 7..12; begin then becomes 13, past the size of 12, and the loop
// ends. An empty list gives no paths.
std::vector<std::string> SplitPaths(const std::string& list) {
  std::vector<std::string> paths;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(';', begin);
    if (end == std::string::npos)
      end = list.size();
    if (end > begin)
      paths.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return paths;
}

}  // namespace

// Counts consecutive candidates for the opposite side and switches once the count reaches that
// side's limit. With enter 0.40, exit 0.35 and to_target 2, a non-target state that sees 0.45 and
// then 0.42 counts 1, 2 and switches; a 0.38 between them would clear the count. A limit of 1 or
// less switches on the first candidate.
bool MatchState::Update(int32_t to_target,
                        int32_t to_non_target,
                        float sim,
                        float enter,
                        float exit) {
  // The threshold depends on the current side, so a similarity between exit and enter confirms
  // whichever side is already held.
  const bool candidate = sim >= (is_target ? exit : enter);
  if (candidate == is_target) {
    direction = 0;
    count = 0;
    return is_target;
  }
  const int32_t d = candidate ? 1 : -1;
  // After a clear, direction is 0 and matches neither 1 nor -1, so a new run starts at 1.
  count = d == direction ? count + 1 : 1;
  direction = d;
  if (count >= (candidate ? to_target : to_non_target)) {
    is_target = candidate;
    direction = 0;
    count = 0;
  }
  return is_target;
}

// Sums in double, since squares and products of many floats would lose precision in float. The -1
// for unusable input is the lowest possible cosine, so it cannot win the std::max searches that
// start from -1.
float CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty())
    return -1.0f;
  double dot = 0.0, aa = 0.0, bb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  const double norms = sqrt(aa) * sqrt(bb);
  if (norms < kMinNorm)
    return 0.0f;
  return static_cast<float>(dot / norms);
}

// Callers must check for an empty result: it means the vector had no usable direction, and
// dividing by such a norm would give huge or non-finite values.
std::vector<float> L2Normalize(const std::vector<float>& v) {
  if (v.empty())
    return {};
  double squares = 0.0;
  for (float x : v)
    squares += static_cast<double>(x) * x;
  const double norm = sqrt(squares);
  if (norm < kMinNorm)
    return {};
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    out[i] = static_cast<float>(v[i] / norm);
  return out;
}

// The request needs a shared pointer to the listener, which does not exist until construction has
// finished, so it is made here and not in the constructor.
std::shared_ptr<SpeakerVerificationEngine> SpeakerVerificationEngine::Create() {
  auto engine = std::make_shared<SpeakerVerificationEngine>();
  // With model files off the manager refuses the request and the engine
  // stays without a model.
  GetModelFileManager()->RequestModelFile(kModelAiSpeakerVerification, engine, 0, false);
  return engine;
}

SpeakerVerificationEngine::SpeakerVerificationEngine()
    : extractor_(std::make_unique<SpeakerEmbeddingExtractor>()) {
  VOICEPRINT_LOG(kInfo, "SpeakerVerificationEngine created.");
}

// Has to be defined here, where the extractor and ring buffer types are complete; the header only
// declares them, and their unique_ptr members need the full types to delete them. The VAD is a raw
// C handle and must be freed by hand.
SpeakerVerificationEngine::~SpeakerVerificationEngine() {
  VOICEPRINT_LOG(kInfo, "SpeakerVerificationEngine destroyed.");
  FreeVad();
  extractor_->Release();
}

// Runs on the model file manager's thread, so it only records where the model is; LazyInit loads
// it later from Switch. On failure model_ready_ stays false, no voiceprint is ever loaded, and the
// decision keeps the target value set by StartDetection.
void SpeakerVerificationEngine::OnModelFileCompleted(int32_t /*id*/,
                                                     bool success,
                                                     bool /*is_local_cached*/,
                                                     const base::FilePath& folder,
                                                     const std::string& /*version*/) {
  std::string path = folder.value();
  VOICEPRINT_LOG(kInfo, "OnModelFileCompleted: success=%d, path=%s", success ? 1 : 0, path.c_str());
  if (!success || path.empty()) {
    VOICEPRINT_LOG(kError, "Speaker diarization model download failed.");
    return;
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  {
    std::lock_guard<std::mutex> hold(paths_lock_);
    param_path_ = path + "/" + kParamFileName;
    bin_path_ = path + "/" + kBinFileName;
  }
  // Set after the paths are stored. In the other order LazyInit could see the flag, read empty
  // paths and use up its single attempt to load the model.
  model_ready_ = true;
  VOICEPRINT_LOG(kInfo, "Model file ready, will be initialized lazily on worker thread.");
}

// Works on a copy and takes the lock just for the final store. The lower limit on
// infer_frame_counter matters beyond tuning: Switch uses it as a divisor, and zero there would be
// undefined. The window has no lower limit here, because a value below 1 is how processing is
// turned off.
void SpeakerVerificationEngine::SetConfig(const VoiceprintDenoiseConfig& config) {
  VoiceprintDenoiseConfig c = config;
  c.auto_enroll_duration_ms =
      std::clamp(c.auto_enroll_duration_ms, kMinAutoEnrollDurationMs, kMaxAutoEnrollDurationMs);
  const int32_t counter =
      std::clamp(c.infer_frame_counter, kMinInferFrameCounter, kMaxInferFrameCounter);
  if (counter != c.infer_frame_counter) {
    VOICEPRINT_LOG(kWarning, "SetConfig: infer_frame_counter=%d held at %d.", c.infer_frame_counter,
                   counter);
    c.infer_frame_counter = counter;
  }
  if (c.infer_window_size_ms > kMaxInferWindowSizeMs) {
    VOICEPRINT_LOG(kWarning, "SetConfig: infer_window_size_ms=%d held at %d.",
                   c.infer_window_size_ms, kMaxInferWindowSizeMs);
    c.infer_window_size_ms = kMaxInferWindowSizeMs;
  }
  {
    std::lock_guard<std::mutex> hold(config_lock_);
    config_ = c;
  }
  VOICEPRINT_LOG(kInfo,
                 "SetConfig: voiceprint_file_path=%s, target_threshold=%f, "
                 "confirm_frames_to_target=%d, confirm_frames_to_non_target=%d, "
                 "infer_window_size_ms=%d, infer_frame_counter=%d, auto_enroll_duration_ms=%d",
                 c.voiceprint_file_path.c_str(), c.target_threshold, c.confirm_frames_to_target,
                 c.confirm_frames_to_non_target, c.infer_window_size_ms, c.infer_frame_counter,
                 c.auto_enroll_duration_ms);
}

// Called for each piece Switch handles while detecting, so changes to the settings or the config
// centre take effect without a restart, except for the window length, which LazyInit fixes once.
// Values from the centre override the stored ones in the returned copy; config_ itself is not
// changed.
VoiceprintDenoiseConfig SpeakerVerificationEngine::GetConfig() {
  VoiceprintDenoiseConfig c;
  {
    std::lock_guard<std::mutex> hold(config_lock_);
    c = config_;
  }
  mirava::ConfigCenter* centre = mirava::ConfigCenter::GetInstance();
  const auto& keys = mirava::GetEngineConfigKeys();
  const mirava::ConfigLookup<int64_t> window =
      centre->GetValue(keys[mirava::kEngineKeyVoiceprintWindowSize], std::nullopt);
  if (window.value) {
    // In 100 ms steps. Saturated first: the centre's integers span all of
    // int64. A window below 1 ms turns inference off (Switch).
    const int64_t ms = std::clamp<int64_t>(*window.value, INT64_MIN / 100, INT64_MAX / 100) * 100;
    // A value of 20 gives 2000 ms; 150 gives 15000 ms, held at 10000. The lower bound only keeps
    // the narrowing cast in range, so a negative value stays negative and still turns inference
    // off.
    c.infer_window_size_ms =
        static_cast<int32_t>(std::clamp<int64_t>(ms, INT32_MIN, kMaxInferWindowSizeMs));
    if (ms > kMaxInferWindowSizeMs) {
      std::lock_guard<std::mutex> hold(config_lock_);
      // This path runs for each piece, so without the remembered value the warning would repeat
      // many times a second.
      if (window_logged_ != *window.value) {
        window_logged_ = *window.value;
        VOICEPRINT_LOG(kWarning, "GetConfig: configured window %lldms held at %d.",
                       static_cast<long long>(ms), kMaxInferWindowSizeMs);
      }
    }
  }
  const mirava::ConfigLookup<int64_t> threshold =
      centre->GetValue(keys[mirava::kEngineKeyVoiceprintTargetThreshold], std::nullopt);
  // In hundredths.
  if (threshold.value)
    c.target_threshold = static_cast<float>(static_cast<double>(*threshold.value) / 100.0);
  return c;
}

// Leaves the real reset to the next Switch, which owns the window and the enrolment buffers.
// Voiceprints are not cleared here: starting again without StopDetection keeps them, so named
// files are not read a second time, while auto-enrolment runs again and adds another voiceprint.
void SpeakerVerificationEngine::StartDetection() {
  const VoiceprintDenoiseConfig c = GetConfig();
  VOICEPRINT_LOG(kInfo, "StartDetection: window=%dms threshold=%.2f confirm=%d/%d counter=%d",
                 c.infer_window_size_ms, c.target_threshold, c.confirm_frames_to_target,
                 c.confirm_frames_to_non_target, c.infer_frame_counter);
  is_target_ = true;
  reset_pending_ = true;
  state_ = 1;
}

// Does nothing unless detecting. The window, the loaded model and any half-collected enrolment
// audio remain; the reset queued by the next StartDetection clears the window and the audio, and
// the model is reused.
void SpeakerVerificationEngine::StopDetection() {
  if (state_ != 1)
    return;
  state_ = 0;
  is_target_ = true;
  {
    std::lock_guard<std::mutex> hold(voiceprint_lock_);
    voiceprints_.clear();
    second_voiceprint_.clear();
  }
  VOICEPRINT_LOG(kInfo, "StopDetection: voiceprints cleared.");
}

size_t SpeakerVerificationEngine::voiceprint_count() {
  std::lock_guard<std::mutex> hold(voiceprint_lock_);
  return voiceprints_.size();
}

bool SpeakerVerificationEngine::has_second_voiceprint() {
  std::lock_guard<std::mutex> hold(voiceprint_lock_);
  return !second_voiceprint_.empty();
}

// The order of steps matters: LazyInit must create the window before ResetDetection fills it, and
// the reset must clear voiceprints_loaded_ before that flag is tested. A false result means no
// embedding was computed on this call, not that the speaker is a non-target.
bool SpeakerVerificationEngine::Switch(const int16_t* samples, size_t count) {
  if (state_ != 1)
    return false;
  const VoiceprintDenoiseConfig config = GetConfig();
  if (config.infer_window_size_ms < 1)
    return false;
  LazyInit(config);
  if (reset_pending_.exchange(false))
    ResetDetection(config);
  if (extractor_ready_ && !voiceprints_loaded_) {
    // Set before loading, so each start makes one attempt; files that fail are not retried on
    // later pieces.
    voiceprints_loaded_ = true;
    LoadVoiceprints(config);
  }
  if (!window_ || samples == nullptr || count == 0)
    return false;

  // Slide the window; a piece longer than the window leaves its tail only.
  const size_t window_samples = static_cast<size_t>(window_samples_);
  const size_t kept = std::min(count, window_samples);
  const int16_t* tail = samples + (count - kept);
  std::vector<int16_t> discard(kept);
  // The ring is kept full, first with zeros and then with audio, so the oldest samples must be
  // taken out to make room for the same number of new ones.
  window_->Read(discard.data(), static_cast<int32_t>(kept * sizeof(int16_t)));
  window_->Write(tail, static_cast<int32_t>(kept * sizeof(int16_t)));

  // Enrolment gets the whole piece, not just the tail kept for the window. Returning here also
  // leaves piece_index_ untouched, so inference does not advance while speech is still being
  // collected.
  if (collecting_) {
    CollectAutoEnroll(samples, count);
    return false;
  }
  piece_index_ = (piece_index_ + 1) % config.infer_frame_counter;
  // With no voiceprint there is nothing to compare, and the decision stays where StartDetection,
  // StartAutoEnroll or LoadVoiceprints left it.
  if (piece_index_ != 0 || !extractor_ready_ || voiceprint_count() == 0)
    return false;
  return Infer(config, count);
}

// Each half runs once in the engine's life. The window keeps the length set by the first call,
// even if the setting changes later; 2000 ms gives 32000 samples and 64000 bytes. The model is
// loaded at the first call after its files arrive, and a failed load is not tried again.
void SpeakerVerificationEngine::LazyInit(const VoiceprintDenoiseConfig& config) {
  if (!window_ready_) {
    window_ready_ = true;
    window_samples_ = config.infer_window_size_ms * kSamplesPerMs;
    const size_t capacity = static_cast<size_t>(config.infer_window_size_ms) * 2 * kSamplesPerMs;
    VOICEPRINT_LOG(kInfo, "LazyInit: infer_window_size_ms=%d, infer_capacity=%zu",
                   config.infer_window_size_ms, capacity);
    window_ = mirava::RingBuffer::Create(capacity);
    const std::vector<uint8_t> zeros(capacity, 0);
    // Filling the ring with silence lets later reads take a full window from the very first piece.
    window_->Write(zeros.data(), static_cast<int32_t>(capacity));
  }
  if (!extractor_init_tried_ && model_ready_) {
    extractor_init_tried_ = true;
    std::string param_path, bin_path;
    {
      std::lock_guard<std::mutex> hold(paths_lock_);
      param_path = param_path_;
      bin_path = bin_path_;
    }
    VOICEPRINT_LOG(kInfo, "LazyInit: initializing extractor, param=%s, bin=%s", param_path.c_str(),
                   bin_path.c_str());
    if (extractor_->Initialize(param_path, bin_path)) {
      extractor_ready_ = true;
      VOICEPRINT_LOG(kInfo, "LazyInit: extractor ready.");
    } else {
      VOICEPRINT_LOG(kError, "SpeakerEmbeddingExtractor::Initialize failed.");
    }
  }
}

// Runs inside Switch, on the first piece after StartDetection. The fresh match state is
// non-target, so with named files the speaker has to earn the switch to target; AutoEnroll
// replaces that state when it succeeds.
void SpeakerVerificationEngine::ResetDetection(const VoiceprintDenoiseConfig& config) {
  match_state_ = MatchState();
  // The next piece infers.
  piece_index_ = config.infer_frame_counter - 1;
  if (window_) {
    window_->Clear();
    const std::vector<uint8_t> zeros(static_cast<size_t>(window_->Capacity()), 0);
    window_->Write(zeros.data(), window_->Capacity());
  }
  ResetAutoEnroll();
  second_ms_ = 0;
  second_pcm_.clear();
  voiceprints_loaded_ = false;
}

// Compares the current window with the primary and second voiceprints and keeps the best match.
// When extraction fails, the decision, the match state and last_similarity_ all stay as they were,
// and the next try comes a full infer_frame_counter later.
bool SpeakerVerificationEngine::Infer(const VoiceprintDenoiseConfig& config, size_t count) {
  // Read out and written back: the window is not consumed.
  std::vector<int16_t> window(static_cast<size_t>(window_samples_));
  const int32_t bytes = static_cast<int32_t>(window.size() * sizeof(int16_t));
  window_->Read(window.data(), bytes);
  window_->Write(window.data(), bytes);
  const std::vector<float> embedding =
      extractor_->Extract(window.data(), static_cast<int32_t>(window.size()));
  if (embedding.empty()) {
    VOICEPRINT_LOG(kWarning, "Infer: embedding_extractor returned empty, skipping.");
    return false;
  }
  float best = -1.0f;
  {
    std::lock_guard<std::mutex> hold(voiceprint_lock_);
    for (const std::vector<float>& voiceprint : voiceprints_)
      best = std::max(best, CosineSimilarity(embedding, voiceprint));
    if (!second_voiceprint_.empty())
      best = std::max(best, CosineSimilarity(embedding, second_voiceprint_));
  }
  last_similarity_ = best;
  // best is already fixed here, so a second voiceprint learned in this call first counts at the
  // next inference.
  CollectSecondEnroll(config, window, count, best);
  // A threshold of 0.40 gives an exit of 0.35: a similarity of 0.37 keeps the target but cannot
  // enter it.
  const float exit = config.target_threshold - kExitMargin;
  const bool decision =
      match_state_.Update(config.confirm_frames_to_target, config.confirm_frames_to_non_target,
                          best, config.target_threshold, exit);
  if (decision != is_target_) {
    VOICEPRINT_LOG(kInfo, "Switch: match_state %s->%s, sim=%.4f, target_threshold=%.2f, exit=%.2f",
                   DecisionName(is_target_), DecisionName(decision), best, config.target_threshold,
                   exit);
  }
  is_target_ = decision;
  return true;
}

// Runs on the Switch sequence, so reading and extracting the files delays that piece. With no file
// named it starts auto-enrolment instead.
void SpeakerVerificationEngine::LoadVoiceprints(const VoiceprintDenoiseConfig& config) {
  if (config.voiceprint_file_path.empty()) {
    StartAutoEnroll(config);
    return;
  }
  if (voiceprint_count() > 0)
    return;
  // Files named: their speaker, or nobody when none is usable.
  is_target_ = false;
  for (const std::string& path : SplitPaths(config.voiceprint_file_path)) {
    const std::vector<float> embedding = extractor_->ExtractSpeakerEmbeddingFromFile(path);
    if (embedding.empty()) {
      VOICEPRINT_LOG(kWarning, "LoadVoiceprints: failed to extract embedding from %s.",
                     path.c_str());
      continue;
    }
    std::vector<float> normalised = L2Normalize(embedding);
    if (normalised.empty())
      continue;
    size_t total;
    {
      // Held only for the insertion, so the slow extraction above does not block readers of the
      // voiceprints.
      std::lock_guard<std::mutex> hold(voiceprint_lock_);
      voiceprints_.push_back(std::move(normalised));
      total = voiceprints_.size();
    }
    VOICEPRINT_LOG(kInfo, "LoadVoiceprints: loaded voiceprint from %s, dim=%zu, total_count=%zu.",
                   path.c_str(), embedding.size(), total);
  }
}

// May be called repeatedly. Clearing the pointer matters beyond avoiding a double free:
// CollectAutoEnroll reads a null vad_ as "collect everything".
void SpeakerVerificationEngine::FreeVad() {
  if (vad_) {
    WebRtcVad_Free(vad_);
    vad_ = nullptr;
  }
}

void SpeakerVerificationEngine::ResetAutoEnroll() {
  collecting_ = false;
  target_ms_ = 0;
  collected_ms_ = 0;
  pcm_.clear();
  vad_pending_.clear();
  FreeVad();
}

// The reset comes first so that an earlier detector is freed before vad_ is overwritten. The
// duration is copied into target_ms_, so a later settings change does not affect a collection
// already running.
void SpeakerVerificationEngine::StartAutoEnroll(const VoiceprintDenoiseConfig& config) {
  ResetAutoEnroll();
  target_ms_ = config.auto_enroll_duration_ms;
  collecting_ = true;
  is_target_ = true;
  vad_ = WebRtcVad_Create();
  // Evaluated left to right, so a null handle never reaches the later calls. On failure the
  // fallback still enrols, but from all audio, silence included.
  if (vad_ == nullptr || WebRtcVad_Init(vad_) != 0 ||
      WebRtcVad_set_mode(vad_, kVadMostAggressive) != 0) {
    FreeVad();
    VOICEPRINT_LOG(kWarning, "AutoEnroll: VAD init failed, falling back to collecting all frames.");
  }
  VOICEPRINT_LOG(kInfo, "AutoEnroll: start, duration_ms=%d, vad=%s", target_ms_,
                 vad_ ? "on" : "off");
}

// Pieces of any length are joined in vad_pending_ and cut into 320-sample frames; a first piece of
// 480 samples gives one frame and leaves 160 for the next call. Only voiced frames count towards
// the target, so 8000 ms takes 400 of them, however long that lasts.
void SpeakerVerificationEngine::CollectAutoEnroll(const int16_t* samples, size_t count) {
  if (vad_) {
    vad_pending_.insert(vad_pending_.end(), samples, samples + count);
    size_t offset = 0;
    while (vad_pending_.size() - offset >= kVadFrameSamples) {
      const int16_t* frame = vad_pending_.data() + offset;
      // Comparing with 1 drops error results along with unvoiced frames.
      if (WebRtcVad_Process(vad_, kVadRate, frame, kVadFrameSamples) == 1) {
        pcm_.insert(pcm_.end(), frame, frame + kVadFrameSamples);
        collected_ms_ += kVadFrameMs;
      }
      offset += kVadFrameSamples;
    }
    // Consumed frames are removed once, after the loop; erasing inside it would shift the data
    // under offset and move the remainder for each frame.
    vad_pending_.erase(vad_pending_.begin(), vad_pending_.begin() + offset);
  } else {
    pcm_.insert(pcm_.end(), samples, samples + count);
    // Whole milliseconds only: 320 samples add 20, while 100 samples add 6 and the odd 4 are
    // stored but not counted.
    collected_ms_ += static_cast<int32_t>(count / kSamplesPerMs);
  }
  if (collected_ms_ >= target_ms_)
    AutoEnroll();
}

// Ends the collection whatever the outcome, so there is one attempt per start. On failure no
// voiceprint exists from this run; if none was there before, Switch stops short of Infer and the
// decision stays target.
void SpeakerVerificationEngine::AutoEnroll() {
  if (!collecting_)
    return;
  collecting_ = false;
  VOICEPRINT_LOG(kInfo, "AutoEnroll: collected %dms valid speech, pcm_samples=%zu", collected_ms_,
                 pcm_.size());
  // Writes the collected audio to a WAV file when a dump directory is configured. This has to
  // happen before pcm_ is cleared below, and the embedding does not depend on it.
  if (!pcm_.empty()) {
    base::FilePath dump;
    if (base::PathService::Get(base::DIR_DUMP, &dump) && !dump.empty()) {
      const base::FilePath folder = dump.Append(kDumpFolderName);
      base::CreateDirectory(folder);
      const time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      char name[64];
      // tm_year counts from 1900 and tm_mon from 0, hence the additions. With a four-digit year
      // the name takes 46 characters, well within the buffer.
      snprintf(name, sizeof(name), "voiceprint_auto_enroll_%04d-%02d-%02d-%02d-%02d-%02d.wav",
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec);
      const std::string path = folder.Append(name).value();
      {
        mirava::WavWriter writer(path, kVadRate, 1, false);
        writer.WriteSamples(pcm_.data(), pcm_.size());
        writer.Close();
      }
      VOICEPRINT_LOG(kInfo, "AutoEnroll: dumped pcm to %s", path.c_str());
    }
  }
  std::vector<float> embedding;
  if (extractor_ready_ && !pcm_.empty())
    embedding = extractor_->Extract(pcm_.data(), static_cast<int32_t>(pcm_.size()));
  FreeVad();
  vad_pending_.clear();
  pcm_.clear();
  collected_ms_ = 0;
  if (embedding.empty()) {
    VOICEPRINT_LOG(kWarning, "AutoEnroll: embedding empty, keep fail-open.");
    return;
  }
  std::vector<float> normalised = L2Normalize(embedding);
  if (normalised.empty()) {
    VOICEPRINT_LOG(kWarning, "AutoEnroll: L2 normalize failed, keep fail-open.");
    return;
  }
  size_t total;
  {
    std::lock_guard<std::mutex> hold(voiceprint_lock_);
    voiceprints_.push_back(std::move(normalised));
    total = voiceprints_.size();
  }
  // Starts from the target side, since the enrolled speaker is the one just heard. The non-target
  // state left by ResetDetection would turn the decision to non-target at the next inference
  // unless a single match were enough to switch.
  match_state_ = MatchState{true, 0, 0};
  is_target_ = true;
  VOICEPRINT_LOG(kInfo, "AutoEnroll: voiceprint enrolled, total_count=%zu", total);
}

// Gathers speech that matched strictly above the entry threshold, whatever the confirmed decision
// is. A match with the existing second voiceprint also counts, because best covers both kinds.
void SpeakerVerificationEngine::CollectSecondEnroll(const VoiceprintDenoiseConfig& config,
                                                    const std::vector<int16_t>& window,
                                                    size_t count,
                                                    float best) {
  if (!(best > config.target_threshold))
    return;
  // Samples that arrived since the last inference, taking all pieces to be as long as this one:
  // 320 samples with a counter of 10 give 3200, or 200 ms.
  const int64_t seg = static_cast<int64_t>(count) * config.infer_frame_counter;
  // The slice ends at the middle and is seg long, so half the window must hold it; otherwise its
  // start would fall before the window's beginning.
  if (seg < 1 || window_samples_ < 2 * seg) {
    VOICEPRINT_LOG(kWarning,
                   "SecondEnroll: window too short, disabled. infer_window_samples=%d, "
                   "segment_samples=%lld",
                   window_samples_, static_cast<long long>(seg));
    return;
  }
  // The audio since the previous inference, placed where the decision lands:
  // ending at the middle of the window.
  const int64_t middle = window_samples_ / 2;
  // In a window of 32000 samples with seg 3200 this copies 12800 up to 16000. By the next
  // inference the window has moved on by 3200, so slices from successive matches join without gap
  // or overlap.
  second_pcm_.insert(second_pcm_.end(), window.begin() + (middle - seg), window.begin() + middle);
  second_ms_ += static_cast<int32_t>(seg / kSamplesPerMs);
  if (second_ms_ >= config.auto_enroll_duration_ms)
    SecondEnroll();
}

// Replaces the second voiceprint on success and keeps the previous one on failure. The buffers are
// emptied either way, so collection starts over and the voiceprint is refreshed for as long as
// matching speech continues.
void SpeakerVerificationEngine::SecondEnroll() {
  VOICEPRINT_LOG(kInfo, "SecondEnroll: collected %dms high-confidence speech, pcm_samples=%zu",
                 second_ms_, second_pcm_.size());
  std::vector<float> embedding;
  if (extractor_ready_ && !second_pcm_.empty())
    embedding = extractor_->Extract(second_pcm_.data(), static_cast<int32_t>(second_pcm_.size()));
  second_pcm_.clear();
  second_ms_ = 0;
  if (embedding.empty()) {
    VOICEPRINT_LOG(kWarning, "SecondEnroll: embedding empty, skipped.");
    return;
  }
  std::vector<float> normalised = L2Normalize(embedding);
  if (normalised.empty()) {
    VOICEPRINT_LOG(kWarning, "SecondEnroll: L2 normalize failed, skipped.");
    return;
  }
  // Both values serve the log line only and do not decide whether the new voiceprint is accepted;
  // -1 means there was nothing to compare with.
  float to_primary = -1.0f;
  float to_previous = -1.0f;
  {
    std::lock_guard<std::mutex> hold(voiceprint_lock_);
    for (const std::vector<float>& voiceprint : voiceprints_)
      to_primary = std::max(to_primary, CosineSimilarity(normalised, voiceprint));
    if (!second_voiceprint_.empty())
      to_previous = CosineSimilarity(normalised, second_voiceprint_);
    // Must follow the comparisons, which still need normalised and the previous second voiceprint.
    second_voiceprint_ = std::move(normalised);
  }
  VOICEPRINT_LOG(kInfo,
                 "SecondEnroll: voiceprint enrolled, sim_to_primary=%.4f, sim_to_prev_second=%.4f",
                 to_primary, to_previous);
}

}  // namespace sonaric
