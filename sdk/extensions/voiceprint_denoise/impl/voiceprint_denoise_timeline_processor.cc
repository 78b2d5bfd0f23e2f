/*
 * Turns the engine's running decision into a list of stretches and later filters recognised words
 * with it. Process reads the frame without changing it and feeds the engine in 20 ms pieces; after
 * each piece Label moves the time back by the engine's delay, and Record extends the last stretch
 * or opens a new one. FilterText works on a copy of the list, taken under the same lock that
 * Record holds, and leaves the choice of words to FilterWordsByTimeline.
 */
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_denoise_timeline_processor.h"

#include <algorithm>

#include "audio/engine2/audio_format_converter.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_log.h"

namespace sonaric {

namespace {

constexpr int32_t kEngineRate = 16000;
constexpr int32_t kSamplesPerMs = 16;
constexpr size_t kPieceSamples = 320;  // 20 ms
constexpr int32_t kPieceMs = 20;
// The timeline keeps two minutes behind its latest stretch.
constexpr int64_t kTimelineKeepMs = 120000;

}  // namespace

std::shared_ptr<VoiceprintDenoiseTimelineProcessor> VoiceprintDenoiseTimelineProcessor::Create() {
  VOICEPRINT_LOG(kInfo, "VoiceprintDenoiseTimelineProcessor::Create.");
  return std::make_shared<VoiceprintDenoiseTimelineProcessor>();
}

VoiceprintDenoiseTimelineProcessor::VoiceprintDenoiseTimelineProcessor()
    : engine_(SpeakerVerificationEngine::Create()) {
  VOICEPRINT_LOG(kInfo, "VoiceprintDenoiseTimelineProcessor created.");
}

VoiceprintDenoiseTimelineProcessor::~VoiceprintDenoiseTimelineProcessor() {
  VOICEPRINT_LOG(kInfo, "VoiceprintDenoiseTimelineProcessor destroyed.");
}

void VoiceprintDenoiseTimelineProcessor::Start() {
  engine_->StartDetection();
}

void VoiceprintDenoiseTimelineProcessor::Stop() {
  engine_->StopDetection();
}

void VoiceprintDenoiseTimelineProcessor::SetConfig(const VoiceprintDenoiseConfig& config) {
  engine_->SetConfig(config);
}

std::vector<TargetSegment> VoiceprintDenoiseTimelineProcessor::timeline() {
  std::lock_guard<std::mutex> hold(timeline_lock_);
  return timeline_;
}

void VoiceprintDenoiseTimelineProcessor::Process(mirava::AudioFrame* frame, int64_t time_ms) {
  if (frame == nullptr || engine_->state() != 1)
    return;
  // Points at the caller's frame when it is already 16 kHz mono, else at scratch_, so the caller's
  // audio is only read.
  const mirava::AudioFrame* mono = frame;
  if (frame->sample_rate() != kEngineRate || frame->channels() != 1) {
    if (frame->sample_rate() <= 0 || frame->channels() <= 0)
      return;
    if (!converter_)
      converter_ = mirava::CreateAudioFormatConverter();
    converter_->Configure(frame->sample_rate(), frame->channels(), kEngineRate, 1);
    converter_->Convert(*frame, &scratch_);
    mono = &scratch_;
  }
  const size_t count = mono->size() / sizeof(int16_t);
  if (count < 1)
    return;
  const int16_t* samples = reinterpret_cast<const int16_t*>(mono->data());
  // The decision is recorded per piece, not per frame, so a switch inside a long frame is placed
  // to 20 ms. 800 samples at time_ms 1000 go in as 320, 320 and 160, labelled from 1000, 1020 and
  // 1040.
  for (size_t k = 0; k < count; k += kPieceSamples) {
    engine_->Switch(samples + k, std::min(kPieceSamples, count - k));
    Label(time_ms + static_cast<int64_t>(k / kSamplesPerMs));
  }
}

void VoiceprintDenoiseTimelineProcessor::Drain(mirava::AudioFrame* frame) {
  frame->Clear();
}

void VoiceprintDenoiseTimelineProcessor::Label(int64_t t) {
  const VoiceprintDenoiseConfig config = engine_->GetConfig();
  const bool decision = engine_->is_target();
  const float sim = engine_->last_similarity();
  // With the defaults this takes off 100 + 500 = 600 ms, so t = 1000 labels 400. For the first 600
  // ms of input the result is negative.
  const int64_t label_t = t - (static_cast<int64_t>(config.infer_frame_counter) * kPieceMs +
                               config.infer_window_size_ms / 2);
  Record(label_t, decision, sim);
}

void VoiceprintDenoiseTimelineProcessor::Record(int64_t label_t, bool decision, float sim) {
  std::lock_guard<std::mutex> hold(timeline_lock_);
  if (timeline_.empty()) {
    // The first stretch starts at 0 whatever the label: {0, -600} for t = 0 with the defaults,
    // which covers no time until later labels move its end past 0.
    timeline_.push_back({0, label_t, decision});
  } else if (timeline_.back().is_target == decision) {
    timeline_.back().end_ms = label_t;
  } else {
    // The old stretch ends where the new one starts, so no gap is left. In a new timeline, target
    // labels at 400 and 420 and a non-target one at 440 give {0, 440} and an empty {440, 440},
    // whose end the next label moves.
    timeline_.back().end_ms = label_t;
    timeline_.push_back({label_t, label_t, decision});
    VOICEPRINT_LOG(kInfo, "Timeline switch at label_t=%lldms -> is_target=%d sim=%.4f",
                   static_cast<long long>(label_t), decision ? 1 : 0, sim);
  }
  Prune();
}

// Needs the lock held and at least one stretch in the list, as Record ensures; back() has no
// meaning on an empty one.
void VoiceprintDenoiseTimelineProcessor::Prune() {
  size_t drop = 0;
  const int64_t last_end = timeline_.back().end_ms;
  // The newest stretch always stays. With the last end at 200000, a stretch ending at 79999 goes,
  // while one ending at 80000 stays whole, however early it began.
  while (timeline_.size() - drop > 1 && timeline_[drop].end_ms < last_end - kTimelineKeepMs)
    ++drop;
  timeline_.erase(timeline_.begin(), timeline_.begin() + drop);
}

bool VoiceprintDenoiseTimelineProcessor::FilterText(const base::Value* word_list,
                                                    int32_t seg_start_ms,
                                                    int32_t seg_end_ms,
                                                    int32_t time_offset_ms,
                                                    bool stable,
                                                    const std::string& text,
                                                    std::string& out) {
  std::vector<TargetSegment> segments;
  {
    // Held for the copy only, so the word matching and its logging do not keep Record waiting.
    std::lock_guard<std::mutex> hold(timeline_lock_);
    segments = timeline_;
  }
  return FilterWordsByTimeline(segments, word_list, seg_start_ms, seg_end_ms, time_offset_ms,
                               stable, text, out);
}

}  // namespace sonaric
