/*
 * Runs int16 PCM through one SoundTouch engine along two paths. The pitch path writes the result
 * back over the caller's frame, while the tempo path pushes frames in, drains the engine into a
 * byte ring and cuts blocks of a requested duration from that ring. The engine is created lazily
 * from the first frame that needs it and keeps that frame's channel count until a reset. Pitch and
 * speed are also stored outside the engine, so a new one starts with the current values.
 */
#include "audio/engine2/effects_processing/audio_pitch_tempo_effector.h"

#include <SoundTouch.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "mirava_base/core/ring_buffer.h"

namespace mirava {
namespace {

constexpr size_t kScratchBytes = 3840;
// At 48 kHz stereo this is 4800 sample frames or 100 ms, which also bounds the longest block
// ReadFrame can deliver.
constexpr size_t kRingBytes = 19200;
constexpr float kActiveEpsilon = 1e-5f;

class AudioPitchTempoEffectorImpl : public AudioPitchTempoEffector {
 public:
  void SetPitch(float octaves) override {
    std::lock_guard<std::mutex> hold(lock_);
    const float value = std::clamp(octaves, -1.0f, 1.0f);
    if (engine_)
      engine_->setPitchOctaves(value);
    pitch_ = value;
  }
  bool IsPitchActive() override { return std::fabs(pitch_.load()) > kActiveEpsilon; }

  void SetSpeed(float factor) override {
    std::lock_guard<std::mutex> hold(lock_);
    const float value = std::clamp(factor, 0.25f, 2.0f);
    if (engine_)
      engine_->setTempo(value);
    speed_ = value;
  }
  bool IsSpeedActive() override { return std::fabs(1.0f - speed_.load()) > kActiveEpsilon; }

  bool IsActive() override {
    // The mutex is not recursive, so the two checks called below must stay free of locking.
    std::lock_guard<std::mutex> hold(lock_);
    return engine_ != nullptr || IsPitchActive() || IsSpeedActive();
  }

  void ProcessInPlace(AudioFrame* frame) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!frame || IsSpeedActive() || !IsUsable(*frame))
      return;
    // Without an engine and without a pitch change the frame passes untouched. Once an engine
    // exists it stays in the path even at pitch 0, so the audio it still holds is not skipped.
    if (!engine_) {
      if (!IsPitchActive())
        return;
      CreateEngine(*frame);
    }
    if (frame->channels() != channels_)
      return;  // the engine keeps the format it was made with
    const int32_t frames = static_cast<int32_t>(frame->size()) / bytes_per_frame_;
    if (frames <= 0)
      return;
    Put(reinterpret_cast<const int16_t*>(frame->data()), frames);
    int16_t* samples = reinterpret_cast<int16_t*>(frame->MutableData());
    const int32_t got = Receive(samples, frames);
    if (got < frames) {
      // The engine's delay becomes leading silence: the frame keeps its length.
      const size_t got_bytes = static_cast<size_t>(got) * bytes_per_frame_;
      const size_t total = static_cast<size_t>(frames) * bytes_per_frame_;
      // With 960 stereo frames in and 700 out, 2800 bytes move up by 1040 and the first 1040 bytes
      // are zeroed. The two ranges can overlap, hence memmove.
      memmove(reinterpret_cast<uint8_t*>(samples) + total - got_bytes, samples, got_bytes);
      memset(samples, 0, total - got_bytes);
    }
  }

  int32_t GetBufferedBytes() override {
    std::lock_guard<std::mutex> hold(lock_);
    return ring_ ? ring_->ReadableSize() : 0;
  }

  void PutFrame(const AudioFrame& frame) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!IsUsable(frame))
      return;
    if (!engine_)
      CreateEngine(frame);
    if (frame.channels() != channels_)
      return;
    scratch_.set_sample_rate(frame.sample_rate());
    scratch_.set_channels(frame.channels());
    const int32_t frames = static_cast<int32_t>(frame.size()) / bytes_per_frame_;
    if (frames > 0)
      Put(reinterpret_cast<const int16_t*>(frame.data()), frames);
    Drain();
  }

  std::unique_ptr<AudioFrame> ReadFrame20() override { return ReadFrame(20); }

  std::unique_ptr<AudioFrame> ReadFrame(int32_t ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    // CreateEngine makes the ring together with the engine, so this check covers ring_ as well.
    if (!engine_ || ms <= 0)
      return nullptr;
    // Earlier reads may have freed room for output that was left in the engine.
    Drain();
    const int32_t rate = scratch_.sample_rate();
    const int32_t channels = scratch_.channels();
    // 20 ms at 48 kHz stereo gives 960 frames, so 3840 bytes. The time is rounded down to whole
    // frames before the channels are multiplied in, so a block never ends inside a frame.
    const int64_t size =
        static_cast<int64_t>(channels) * (static_cast<int64_t>(ms) * rate / 1000) * 2;
    // All or nothing: a ring that is too short is left as it is, so the caller can ask again after
    // more input.
    if (size <= 0 || ring_->ReadableSize() < size)
      return nullptr;
    std::unique_ptr<AudioFrame> out =
        AudioFrame::AudioFramePcm(static_cast<size_t>(size), rate, channels);
    out->SetSize(static_cast<size_t>(size));
    ring_->Read(out->MutableData(), static_cast<int32_t>(size));
    return out;
  }

  void Flush() override {
    std::lock_guard<std::mutex> hold(lock_);
    // The flushed output stays in the engine until the next PutFrame or ReadFrame drains it.
    if (engine_)
      engine_->flush();
  }

  void Reset() override {
    std::lock_guard<std::mutex> hold(lock_);
    ResetLocked();
  }

  void ResetAll() override {
    std::lock_guard<std::mutex> hold(lock_);
    ResetLocked();
    pitch_ = 0.0f;
    speed_ = 1.0f;
  }

 private:
  // Interleaved int16 PCM of one or two channels and a known rate.
  static bool IsUsable(const AudioFrame& frame) {
    return frame.codec_type() == kAudioCodecPcm && frame.sample_rate() > 0 &&
           frame.channels() > 0 && frame.channels() <= 2 && frame.data() != nullptr;
  }

  // Needs the lock held and a frame that passed IsUsable. The rate and channel count must reach
  // SoundTouch before any samples do.
  void CreateEngine(const AudioFrame& frame) {
    ring_ = RingBuffer::Create(kRingBytes);
    engine_ = std::make_unique<soundtouch::SoundTouch>();
    engine_->setSampleRate(static_cast<unsigned>(frame.sample_rate()));
    engine_->setChannels(static_cast<unsigned>(frame.channels()));
    engine_->setPitchOctaves(pitch_);
    engine_->setTempo(speed_);
    engine_->setSetting(SETTING_SEQUENCE_MS, 40);
    engine_->setSetting(SETTING_SEEKWINDOW_MS, 16);
    engine_->setSetting(SETTING_OVERLAP_MS, 8);
    engine_->setSetting(SETTING_USE_QUICKSEEK, 1);
    channels_ = frame.channels();
    bytes_per_frame_ = channels_ * 2;
    scratch_.set_sample_rate(frame.sample_rate());
    scratch_.set_channels(frame.channels());
    scratch_.EnsureCapacity(kScratchBytes);
  }

  // The caller holds lock_. Audio still inside the engine is lost, but pitch_ and speed_ survive
  // and CreateEngine hands them to the next engine.
  void ResetLocked() {
    engine_.reset();
    if (ring_)
      ring_->Clear();
  }

  // The engine works on float samples; ours are int16.
  void Put(const int16_t* samples, int32_t frames) {
    const size_t count = static_cast<size_t>(frames) * channels_;
    floats_.resize(count);
    for (size_t i = 0; i < count; ++i)
      floats_[i] = samples[i] * (1.0f / 32768.0f);
    // SoundTouch counts sample frames here, not single values: 960 stereo frames are 1920 floats.
    engine_->putSamples(floats_.data(), static_cast<unsigned>(frames));
  }

  int32_t Receive(int16_t* samples, int32_t max_frames) {
    floats_.resize(static_cast<size_t>(max_frames) * channels_);
    const int32_t got = static_cast<int32_t>(
        engine_->receiveSamples(floats_.data(), static_cast<unsigned>(max_frames)));
    const size_t count = static_cast<size_t>(got) * channels_;
    for (size_t i = 0; i < count; ++i) {
      const float value = std::nearbyint(floats_[i] * 32768.0f);
      // Processed audio can overshoot full scale; 1.0 already scales to 32768, one above the int16
      // range.
      samples[i] = static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f));
    }
    return got;
  }

  // Moves the engine's output into the ring, in scratch-sized pieces. What
  // does not fit stays in the engine until the next drain.
  void Drain() {
    const int32_t chunk = static_cast<int32_t>(kScratchBytes) / bytes_per_frame_;
    scratch_.SetSize(kScratchBytes);
    int16_t* samples = reinterpret_cast<int16_t*>(scratch_.MutableData());
    // With 2000 stereo frames waiting and an empty ring, the passes take 960, 960 and 80, and the
    // short one ends the loop. A nearly full ring ends it too, because want is then below chunk.
    while (true) {
      const int32_t room = (ring_->Capacity() - ring_->ReadableSize()) / bytes_per_frame_;
      const int32_t want = std::min(chunk, room);
      if (want <= 0)
        break;
      const int32_t got = Receive(samples, want);
      if (got > 0)
        ring_->Write(samples, got * bytes_per_frame_);
      if (got != chunk)
        break;
    }
  }

  // Guards the members below; the two atomics are written under it but may be read without it.
  std::mutex lock_;
  std::unique_ptr<soundtouch::SoundTouch> engine_;
  // Holds the output pieces of Drain and the format of the pushed audio.
  AudioFrame scratch_{kScratchBytes};
  std::unique_ptr<RingBuffer> ring_;
  int32_t channels_ = 2;
  int32_t bytes_per_frame_ = 4;
  // Atomics so that IsPitchActive and IsSpeedActive need no lock.
  std::atomic<float> pitch_{0.0f};
  std::atomic<float> speed_{1.0f};
  // Conversion buffer shared by Put and Receive. Each call overwrites it, so nothing in it may be
  // kept between calls.
  std::vector<float> floats_;
};

}  // namespace

std::unique_ptr<AudioPitchTempoEffector> CreatePitchTempoEffector() {
  return std::make_unique<AudioPitchTempoEffectorImpl>();
}

}  // namespace mirava
