// DenoisedFrameProvider: fills the denoise player's denoised playout track
// from its raw track, running the denoise processor on each 20 ms frame in
// place on the way.
//
//   auto provider = std::make_shared<DenoisedFrameProvider>();
//   provider->SetStrategy(1);                      // 0 passes frames unchanged
//   provider->SetSource(raw_track);
//   provider->SetSink(denoised_track->GetSharedHandle());
//   denoised_track->SetDataRequestObserver(provider);  // weakly
//   provider->SetEnabled(true);
//   ...the playout thread reads |denoised_track|, which asks the provider...
//
// The processor is set up on the first frame and again whenever the sample
// rate or channel count of the frames changes; one that cannot be set up
// leaves the frames unchanged and playback goes on.
//
// The end: once told that the raw track gets nothing more (SetSourceEnded),
// the provider empties the raw track, pushes out what the processor still
// holds, completes the denoised track's last 20 ms frame with silence (the
// track holds back a partial frame) and, at the first request that finds
// the denoised track empty, runs the drained callback once.
//
// Threads: the setters run on the main dispatch queue before the provider is
// registered with the denoised track, except SetSourceEnded, which may come
// at any time from any thread; OnTrackDataRequested then runs on the audio
// engine's playout thread (outside the denoised track's lock) and is the
// only user of the processor and the format fields. The drained callback
// runs on that thread.
// Ownership: the player owns the provider and the provider shares both
// tracks; the denoised track holds it weakly, so no cycle forms.
// Errors: none; frames that cannot be processed are passed on unchanged.
#ifndef SDK_SONARIC_DENOISE_PLAYER_DENOISED_FRAME_PROVIDER_H_
#define SDK_SONARIC_DENOISE_PLAYER_DENOISED_FRAME_PROVIDER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "audio/engine2/audio_track.h"
#include "base/callback.h"
#include "sdk/sonaric/denoise/kq_denoise_processor.h"

namespace mirava {
class AudioFrame;
}  // namespace mirava

namespace sonaric {

class DenoisedFrameProvider : public mirava::AudioTrackDataRequestObserver,
                              public std::enable_shared_from_this<DenoisedFrameProvider> {
 public:
  // The length of the frames pulled from the raw track.
  static constexpr int32_t kFrameMs = 20;

  DenoisedFrameProvider() = default;
  ~DenoisedFrameProvider() override = default;
  DenoisedFrameProvider(const DenoisedFrameProvider&) = delete;
  DenoisedFrameProvider& operator=(const DenoisedFrameProvider&) = delete;

  // The processor's strategy: 1 when |denoiser_type| is 1, else 0.
  void SetStrategyFromDenoiserType(int32_t denoiser_type);
  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  void SetSource(std::shared_ptr<mirava::AudioTrack> raw_track);
  void SetSink(std::shared_ptr<mirava::AudioTrackHandle> denoised_sink);
  // Run once the end was announced and the denoised track gave out all
  // that was pushed into it.
  void SetDrainedCallback(base::OneShotClosure on_drained);
  // The raw track gets nothing more than it holds now.
  void SetSourceEnded() { source_ended_.store(true); }

  // Pulls 20 ms frames from the source, denoises them and pushes them into
  // the sink until |requested_ms| have gone or the source runs dry; after
  // the end, finishes the stream as described above (playout thread).
  void OnTrackDataRequested(const std::string& track_id, int32_t requested_ms) override;

 private:
  // Pushes |frame| into the sink, keeping count of its partial frame.
  void Push(const std::shared_ptr<mirava::AudioFrame>& frame);
  // What follows the source's last frame: the processor's held audio and
  // the silence that completes the sink's last frame.
  void Finish();

  std::shared_ptr<mirava::AudioTrack> source_;
  std::shared_ptr<mirava::AudioTrackHandle> sink_;
  KQDenoiseProcessor processor_;
  std::atomic<int32_t> strategy_{0};
  std::atomic<bool> enabled_{false};
  // Playout thread only: the format the processor was last set up for, and
  // whether that set-up succeeded.
  bool initialised_ = false;
  bool processor_ready_ = false;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;

  std::atomic<bool> source_ended_{false};
  // Playout thread only (set before registration): the format of the last
  // frame pushed and the bytes pushed beyond the sink's last whole 20 ms
  // frame; whether Finish ran; the callback, emptied when it runs.
  int32_t pushed_rate_ = 0;
  int32_t pushed_channels_ = 0;
  size_t partial_bytes_ = 0;
  bool finished_ = false;
  base::OneShotClosure on_drained_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_DENOISE_PLAYER_DENOISED_FRAME_PROVIDER_H_
