/*
 * Gates audio in place with a decision made on later audio. Process swaps each incoming frame for
 * older bytes from a ring, gives the undelayed frame to the engine as 16 kHz mono, then keeps or
 * mutes the older bytes by the engine's answer. The ring is full between frames, which fixes the
 * delay. Start and Drain both make the next handled frame build a fresh ring, and Drain hands out
 * what is still held, at the end and before Stop.
 */
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_denoise_realtime_processor.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "audio/engine2/audio_format_converter.h"
#include "mirava_base/core/ring_buffer.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_log.h"

namespace sonaric {

namespace {

constexpr int32_t kEngineRate = 16000;
constexpr int32_t kPieceMs = 20;

}  // namespace

VoiceprintDenoiseRealtimeProcessor::VoiceprintDenoiseRealtimeProcessor()
    : engine_(SpeakerVerificationEngine::Create()) {
  VOICEPRINT_LOG(kInfo, "VoiceprintDenoiseRealtimeProcessor created.");
}

VoiceprintDenoiseRealtimeProcessor::~VoiceprintDenoiseRealtimeProcessor() {
  VOICEPRINT_LOG(kInfo, "VoiceprintDenoiseRealtimeProcessor destroyed.");
}

void VoiceprintDenoiseRealtimeProcessor::Start() {
  last_is_target_ = true;
  // No frame that Process handles has rate 0, so the first one after a start replaces the delay
  // line, using the settings of that moment.
  last_rate_ = 0;
  engine_->StartDetection();
}

void VoiceprintDenoiseRealtimeProcessor::Stop() {
  engine_->StopDetection();
}

void VoiceprintDenoiseRealtimeProcessor::SetConfig(const VoiceprintDenoiseConfig& config) {
  engine_->SetConfig(config);
}

void VoiceprintDenoiseRealtimeProcessor::Process(mirava::AudioFrame* frame, int64_t time_ms) {
  if (frame == nullptr || engine_->state() != 1)
    return;
  const VoiceprintDenoiseConfig config = engine_->GetConfig();
  if (config.infer_window_size_ms < 1)
    return;
  const int32_t rate = frame->sample_rate();
  const int32_t channels = frame->channels();
  const size_t bytes = frame->size();
  if (rate <= 0 || channels <= 0)
    return;
  // With the defaults 1000 / 2 + 5 * 20 = 600 ms: half the window reaches back to its middle, and
  // the period allows for the pieces that pass between two inferences.
  const int64_t delay_ms =
      config.infer_window_size_ms / 2 + static_cast<int64_t>(config.infer_frame_counter) * kPieceMs;
  // A channel change at the same rate would read the line in the wrong
  // layout: it rebuilds the line too.
  if (rate != last_rate_ || channels != last_channels_ || !delay_) {
    last_rate_ = rate;
    last_channels_ = channels;
    // Bounded by the ring's own limit, whatever the period setting says.
    const int64_t frame_bytes = static_cast<int64_t>(channels) * sizeof(int16_t);
    // Dividing by 1000 before multiplying by the frame size keeps whole frames: 540 ms at 11025 Hz
    // is 5953 frames, not 5953.5. At 16 kHz mono, 600 ms is 9600 frames or 19200 bytes. The cap
    // below is rounded down to whole frames too, so channels stay in step.
    const int64_t wanted = static_cast<int64_t>(rate) * delay_ms / 1000 * frame_bytes;
    const size_t capacity = static_cast<size_t>(std::min<int64_t>(
        wanted, mirava::RingBuffer::kMaxCapacityBytes / frame_bytes * frame_bytes));
    delay_samples_ = static_cast<int32_t>(capacity / frame_bytes);
    VOICEPRINT_LOG(kInfo, "RealtimeProcessor: rebuild ring_buffer, rate=%d, ch=%d, capacity=%zu",
                   rate, channels, capacity);
    delay_ = mirava::RingBuffer::Create(capacity);
    delay_->Clear();
    // The line starts full of silence, so the very first read finds its bytes and the delay holds
    // from the first frame.
    const std::vector<uint8_t> zeros(static_cast<size_t>(delay_->Capacity()), 0);
    delay_->Write(zeros.data(), delay_->Capacity());
  }

  // The delay line: the oldest bytes out, the frame in. A frame longer than
  // the line takes the line's whole content and then its own head.
  const size_t line = static_cast<size_t>(delay_->Capacity());
  // With a line of 19200 bytes, a 640 byte frame swaps 640 bytes. One of 25600 takes all 19200,
  // then its own first 6400, and leaves its last 19200 in the line.
  const size_t from_line = std::min(bytes, line);
  std::vector<uint8_t> delayed(bytes);
  // Read before write: this frees just the room that the write below fills, so the line is full
  // again after each frame.
  delay_->Read(delayed.data(), static_cast<int32_t>(from_line));
  if (bytes > from_line)
    memcpy(delayed.data() + from_line, frame->data(), bytes - from_line);
  delay_->Write(frame->data() + (bytes - from_line), static_cast<int32_t>(from_line));

  if (!converter_)
    converter_ = mirava::CreateAudioFormatConverter();
  // Converted while |frame| still holds the new audio; after the copy below the engine would hear
  // the delayed stream instead.
  converter_->Configure(rate, channels, kEngineRate, 1);
  converter_->Convert(*frame, &scratch_);
  const size_t samples = scratch_.size() / sizeof(int16_t);
  if (samples > 0)
    engine_->Switch(reinterpret_cast<const int16_t*>(scratch_.data()), samples);

  // Asked after Switch, so this frame's audio can already count. One answer covers the whole
  // frame.
  const bool decision = engine_->is_target();
  if (decision) {
    if (bytes > 0)
      memcpy(frame->MutableData(), delayed.data(), bytes);
  } else {
    // The delayed bytes are lost here, not postponed: the line has already moved past them.
    frame->Mute();
  }
  if (decision != last_is_target_) {
    VOICEPRINT_LOG(kInfo, "Realtime switch at out_t=%lldms -> is_target=%d sim=%.4f",
                   static_cast<long long>(time_ms - delay_ms), decision ? 1 : 0,
                   engine_->last_similarity());
    last_is_target_ = decision;
  }
}

void VoiceprintDenoiseRealtimeProcessor::Drain(mirava::AudioFrame* frame) {
  // Emptied first, so that the early return leaves no old audio in it.
  frame->Clear();
  if (!delay_ || engine_->state() != 1)
    return;
  const int32_t held = delay_->ReadableSize();
  std::vector<uint8_t> bytes(static_cast<size_t>(held));
  delay_->Read(bytes.data(), held);
  // A later frame starts a new line of zeros, as at a start.
  delay_.reset();
  const bool decision = engine_->is_target();
  // Zeroed rather than left out, so the tail keeps its length.
  if (!decision)
    std::fill(bytes.begin(), bytes.end(), 0);
  frame->SetData(bytes.data(), bytes.size());
  frame->set_codec_type(mirava::kAudioCodecPcm);
  frame->set_sample_rate(last_rate_);
  frame->set_channels(last_channels_);
  VOICEPRINT_LOG(kInfo, "RealtimeProcessor: drained %d bytes, is_target=%d", held,
                 decision ? 1 : 0);
}

bool VoiceprintDenoiseRealtimeProcessor::FilterText(const base::Value* /*word_list*/,
                                                    int32_t /*seg_start_ms*/,
                                                    int32_t /*seg_end_ms*/,
                                                    int32_t /*time_offset_ms*/,
                                                    bool /*stable*/,
                                                    const std::string& text,
                                                    std::string& out) {
  // Other speakers were silenced before recognition, so the words need no second filter.
  out = text;
  return true;
}

}  // namespace sonaric
