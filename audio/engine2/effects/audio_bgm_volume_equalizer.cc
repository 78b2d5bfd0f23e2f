/*
 * Guards one lazily made gain state with a lock and passes it the samples of PCM frames to change
 * in place.
 */
#include "audio/engine2/effects/audio_bgm_volume_equalizer.h"

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/effects/internal/loudness_gain_control.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

AudioBgmVolumeEqualizer::AudioBgmVolumeEqualizer() = default;
AudioBgmVolumeEqualizer::~AudioBgmVolumeEqualizer() = default;

void AudioBgmVolumeEqualizer::Process(const std::shared_ptr<AudioFrame>& frame) {
  if (!frame)
    return;
  std::lock_guard<std::mutex> hold(lock_);
  if (!handle_) {
    LogPrintfPlainTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%screate dsp handle.", "");
    handle_ = std::make_shared<internal::LoudnessGainControl>();
  }
  // Checked after the gain state is made, so even a frame that is not PCM creates it.
  if (frame->codec_type() != kAudioCodecPcm || !frame->MutableData())
    return;
  handle_->Process(reinterpret_cast<int16_t*>(frame->MutableData()), frame->sample_rate(),
                   frame->channels(), frame->samples_per_channel());
}

void AudioBgmVolumeEqualizer::ResetState() {
  std::lock_guard<std::mutex> hold(lock_);
  // Nothing to reset yet: the state made by the next Process starts at 0 dB anyway.
  if (!handle_)
    return;
  LogPrintfPlainTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sreset state.", "");
  handle_->Reset();
}

}  // namespace mirava
