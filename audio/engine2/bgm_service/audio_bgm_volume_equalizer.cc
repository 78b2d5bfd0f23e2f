/*
 * Runs PCM frames in place through one DSP instance that is created on first use and then kept, so
 * its gain state carries over from frame to frame. A single lock covers creation, processing and
 * reset.
 */
#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "mirava_base/logger/log_printf.h"
#include "src/zel_audio_enhance.h"

namespace mirava {

AudioBgmVolumeEqualizer::AudioBgmVolumeEqualizer() = default;
AudioBgmVolumeEqualizer::~AudioBgmVolumeEqualizer() = default;

void AudioBgmVolumeEqualizer::Process(const std::shared_ptr<AudioFrame>& frame) {
  if (!frame)
    return;
  std::lock_guard<std::mutex> hold(lock_);
  // Tested under the lock, so two threads arriving with first frames still create one instance.
  if (!handle_) {
    LogPrintfPlainTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%screate dsp handle.", "");
    // The deleter is stored with the pointer, which lets the header only forward-declare the type.
    handle_.reset(ZelAudioEnhance_Create(1, 1, 1),
                  [](ZelAudioEnhance* instance) { ZelAudioEnhance_Free(instance); });
    // Adaptive gain control at strength 0, from 0 dB.
    const ZelAgcConfig agc = {0, 0, 0.0f};
    ZelAudioEnhance_SetConfig(handle_.get(), kZelRequestAgc, &agc);
  }
  // The classic voice detector feeds the gain control its voice
  // probability; the AI detectors stay idle.
  const ZelAivadConfig vad = {0, 2, nullptr, nullptr};
  ZelAudioEnhance_SetConfig(handle_.get(), kZelRequestAivad, &vad);
  // Checked after the set-up, so a first frame without PCM data still creates the instance.
  if (frame->codec_type() != kAudioCodecPcm || !frame->MutableData())
    return;
  ZelAudioEnhance_Process(handle_.get(), reinterpret_cast<int16_t*>(frame->MutableData()),
                          frame->sample_rate(), frame->channels(), frame->samples_per_channel());
}

void AudioBgmVolumeEqualizer::ResetState() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!handle_)
    return;
  LogPrintfPlainTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sreset state.", "");
  // Only the gain control state is reset; the instance stays for the next frame.
  ZelAudioEnhance_ResetAgcState(handle_.get());
}

}  // namespace mirava
