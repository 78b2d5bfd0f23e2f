// Echo cancellation end to end in the engine: far-end speech is played
// through the process's I/O service on the stand-in speaker, the stand-in
// microphone hears it through a synthetic room (ohaudio::SetEchoPath), and
// the engine DSP filter, registered as the recognizer registers it, cancels
// it before it reaches a recognition capture track.
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_format.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "audio/engine2/io_service/interceptor/audio_interceptor.h"
#include "base/location.h"
#include "gtest/gtest.h"
#include "ohaudio/ohaudio_test_control.h"
#include "sdk/extensions/audio_zel_dsp/impl/audio_zel_dsp_filter.h"
#include "tests/src/common/dsp_test_signals.h"

namespace mirava {
namespace {

using dsp_test::Samples;

constexpr int32_t kRate = 16000;  // of the far end and of what the test reads
constexpr int32_t kDeviceRate = 48000;
constexpr int32_t kEchoDelayMs = 60;

// Serves the far end to the playout track as the mixer asks for it, 20 ms
// at a time, then silence.
class FarEndPlayer : public AudioTrackDataRequestObserver {
 public:
  FarEndPlayer(std::shared_ptr<AudioTrack> track, Samples far_end)
      : track_(std::move(track)), far_end_(std::move(far_end)) {}

  void OnTrackDataRequested(const std::string&, int32_t requested_ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    constexpr size_t kFrame = kRate / 50;
    for (int32_t ms = 0; ms < std::max(requested_ms, 20); ms += 20) {
      std::vector<int16_t> pcm(kFrame, 0);
      if (position_ < far_end_.size()) {
        const size_t count = std::min(kFrame, far_end_.size() - position_);
        std::copy_n(far_end_.begin() + position_, count, pcm.begin());
        position_ += count;
      }
      auto frame = std::make_shared<AudioFrame>();
      frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
      frame->set_sample_rate(kRate);
      frame->set_channels(1);
      track_->WriteFrame(frame);
    }
  }

 private:
  std::mutex lock_;
  const std::shared_ptr<AudioTrack> track_;
  const Samples far_end_;
  size_t position_ = 0;
};

// What the microphone delivered, before any processing, at 16 kHz mono.
class RawCaptureTap : public AudioInterceptorListener {
 public:
  void OnInterceptAudioFrame(InterceptorId,
                             const std::string&,
                             bool,
                             AudioFrame* frame,
                             bool*) override {
    std::lock_guard<std::mutex> hold(lock_);
    const auto* samples = reinterpret_cast<const int16_t*>(frame->data());
    samples_.insert(samples_.end(), samples, samples + frame->size() / sizeof(int16_t));
  }
  Samples Take() {
    std::lock_guard<std::mutex> hold(lock_);
    return samples_;
  }

 private:
  std::mutex lock_;
  Samples samples_;
};

double Energy(const Samples& samples, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < std::min(to, samples.size()); ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

// Single-talk ERLE in dB as the median over the 250 ms blocks of
// [from, to) in which the microphone hears echo (rms above 300). On a loaded
// machine a stalled capture thread makes the filter drop playout frames, as
// on a device, and the canceller re-converges for a moment: a ratio over the
// whole stretch would count that moment in full, the median does not, while
// a canceller that does not work fails in every block.
double MedianBlockErle(const Samples& raw, const Samples& processed, size_t from, size_t to) {
  constexpr size_t kBlock = kRate / 4;
  std::vector<double> erles;
  for (size_t start = from; start + kBlock <= to; start += kBlock) {
    const double echo = Energy(raw, start, start + kBlock);
    if (echo < 300.0 * 300.0 * kBlock)
      continue;
    erles.push_back(10.0 * log10(echo / std::max(Energy(processed, start, start + kBlock), 1.0)));
  }
  if (erles.empty())
    return 0.0;
  std::nth_element(erles.begin(), erles.begin() + erles.size() / 2, erles.end());
  return erles[erles.size() / 2];
}

// 10 ms of decaying reverberation after the direct sound, at the device
// rate.
std::vector<float> RoomResponse() {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const int32_t taps = kDeviceRate / 100;
  std::vector<float> room(taps);
  for (int32_t k = 0; k < taps; ++k)
    room[k] = normal(random) * 0.08f * expf(-6.0f * k / taps);
  room[0] = 0.6f;
  return room;
}

TEST(AudioZelDspEchoTest, CancelsFarEndSpeechBeforeTheCaptureTrack) {
  // The far end: three sentences; then the near-end talker alone.
  const Samples sentence = dsp_test::Speech(kRate);
  ASSERT_GT(sentence.size(), static_cast<size_t>(kRate));
  Samples far_end;
  for (int i = 0; i < 3; ++i)
    far_end.insert(far_end.end(), sentence.begin(), sentence.end());
  const Samples talker = dsp_test::RunPipeline(
      "espeak-ng -v en+f3 --stdout 'Bright red kites drift above the quiet harbour.' | sox -D "
      "-t wav - " +
      dsp_test::RawFormat(kDeviceRate, 1) + " -");
  const size_t near_start = far_end.size() + kRate / 2;  // in 16 kHz samples
  Samples near_end(near_start * (kDeviceRate / kRate), 0);
  near_end.insert(near_end.end(), talker.begin(), talker.end());
  const size_t total = near_start + talker.size() / (kDeviceRate / kRate) + kRate / 4;

  ohaudio::SetEchoPath(RoomResponse(), kEchoDelayMs, ohaudio::MakeMemoryCaptureSource(near_end, 1));
  std::shared_ptr<AudioIOService> io = GetAudioIOService();
  ASSERT_TRUE(io);
  AudioZelDspFilter::GetInstance()->Initialize();

  auto tap = std::make_shared<RawCaptureTap>();
  io->AddInterceptor(FROM_HERE, {{kRate, 1, 0}, InterceptorId::kInterceptor_RawCapture, true}, tap);
  std::shared_ptr<AudioTrack> capture =
      CreateAudioTrack(AudioTrackType::kVoicePublish, "recognition_capture");
  std::shared_ptr<AudioTrack> playout = CreateAudioTrack(AudioTrackType::kExternalPlayout, "far");
  auto player = std::make_shared<FarEndPlayer>(playout, far_end);
  playout->SetDataRequestObserver(player);
  io->AddOutputTrack(capture->GetSharedHandle());
  io->AddInputTrack(playout->GetSharedHandle());

  // Read the processed capture as the recognizer does, 20 ms at a time.
  Samples processed;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(total * 1000 / kRate + 30000);
  while (processed.size() < total && std::chrono::steady_clock::now() < deadline) {
    std::shared_ptr<AudioFrame> frame = capture->ReadFrameInFormat({kRate, 1, kAudioCodecPcm}, 20);
    if (!frame) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const auto* samples = reinterpret_cast<const int16_t*>(frame->data());
    processed.insert(processed.end(), samples, samples + frame->size() / sizeof(int16_t));
  }
  io->RemoveInputTrack(playout->GetSharedHandle());
  io->RemoveOutputTrack(capture->GetSharedHandle());
  io->RemoveInterceptor(InterceptorId::kInterceptor_RawCapture, tap);
  playout->SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver>());
  ohaudio::ResetForTesting();
  const Samples raw = tap->Take();
  // The two streams end a frame or two apart.
  const size_t end = std::min(raw.size(), processed.size());
  ASSERT_GE(end, total - kRate / 8);

  // Single talk: the second half of the far end, once the canceller has
  // converged.
  const size_t from = far_end.size() / 2;
  const size_t to = far_end.size();
  const double echo_rms = sqrt(Energy(raw, from, to) / static_cast<double>(to - from));
  const double erle =
      10.0 * log10(Energy(raw, from, to) / std::max(Energy(processed, from, to), 1.0));
  const double block_erle = MedianBlockErle(raw, processed, from, to);
  printf("echo at the microphone %.0f rms, single-talk ERLE %.1f dB (median of 250 ms blocks "
         "%.1f dB)\n",
         echo_rms, erle, block_erle);
  EXPECT_GT(echo_rms, 300.0);  // the microphone does hear the speaker
  EXPECT_GE(block_erle, 25.0);

  // The near end alone passes.
  const size_t talk_from = near_start + kRate / 10;
  const size_t talk_to = end - kRate / 8;
  const double kept = 10.0 * log10(Energy(processed, talk_from, talk_to) /
                                   std::max(Energy(raw, talk_from, talk_to), 1.0));
  printf("near end kept at %+.1f dB\n", kept);
  EXPECT_GT(kept, -6.0);
}

}  // namespace
}  // namespace mirava
