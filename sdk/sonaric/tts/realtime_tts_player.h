// RealtimeTTSPlayer: plays synthesized speech through the audio engine. It
// owns one playout track (type ExternalPlayout) registered as an input of
// the audio I/O service's speaker mix. The track pulls: whenever it has room
// it asks the player's frame provider, the player asks its listener (the
// pipeline) for a slice of the queued audio and writes what it gets into the
// track. The same pull sees the end of playback: the listener has nothing
// more to give, all text was synthesized and the track is nearly empty.
//
//   auto player = std::make_shared<RealtimeTTSPlayer>();
//   player->SetListener(pipeline);   // weak
//   player->SetVolume(80);           // kept for the next Init when no track
//   player->Init();                  // 0, or kInitFailed
//   ...                              // the playout thread pulls the listener
//   player->Uninit();
//
// Every Init makes a new track named "sonaric_tts_player_track_<n>", n from
// a process-wide counter starting at 1.
//
// Threads: Init and Uninit run the track's set-up and teardown on the main
// dispatch queue and wait for it (inline when called there). SetVolume and
// Clear post their work there and return. SetListener from any thread.
// OnProvideFrames is called by the track on the audio engine's playout
// thread. A player released inside a pull (the playout thread held its last
// reference, or its listener's) hands the teardown to the main queue without
// waiting for it, since that teardown stops the very thread it would wait on.
// Once the process winds down the main queue runs nothing more: Init and
// Uninit then run their work on the calling thread.
//
// Ownership: made with make-shared (work it posts holds it weakly). The
// track, the frame provider and the I/O service registration belong to the
// player; the listener is held weakly. A player destroyed while initialised
// is uninitialised first.
//
// Errors: Init answers kInitFailed when no track can be made or no I/O
// service had; the player then stays uninitialised and plays nothing.
//
// Departure from the documented behaviour: a request for audio was
// described as one pull of one slice, which never spans two chunks (so a
// pull at a chunk boundary gives less than asked), and an empty pull pushes
// nothing. Here OnProvideFrames pulls until the requested duration is
// pushed, across chunk boundaries, and when the queue runs dry inside one
// of the track's 20 ms frames it completes that frame with silence. Why:
// a short answer at a chunk boundary left the track short of what it asked
// for, so it ran dry while audio was queued and speech broke up at chunk
// boundaries, and a partly filled frame waited for audio that might come
// late or never (the end of a run).
#ifndef SDK_SONARIC_TTS_REALTIME_TTS_PLAYER_H_
#define SDK_SONARIC_TTS_REALTIME_TTS_PLAYER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>

#include "base/synchronization/lock.h"
#include "sdk/sonaric/tts/realtime_tts_listener.h"

namespace mirava {
class AudioIOService;
class AudioTrack;
}  // namespace mirava

namespace sonaric {

class TtsPlayerFrameProvider;

class RealtimeTTSPlayer : public std::enable_shared_from_this<RealtimeTTSPlayer> {
 public:
  static constexpr int32_t kInitFailed = -3;
  // A pull that finds nothing more to play ends playback once the track
  // holds no more than this: a last 20 ms frame still counts as playing.
  static constexpr int32_t kDrainedCacheMs = 19;

  // Answers the I/O service to register the track with, null when there is
  // none. Defaults to the process's service.
  using IoServiceGetter = std::function<std::shared_ptr<mirava::AudioIOService>()>;

  explicit RealtimeTTSPlayer(IoServiceGetter io_service = nullptr);
  ~RealtimeTTSPlayer();

  RealtimeTTSPlayer(const RealtimeTTSPlayer&) = delete;
  RealtimeTTSPlayer& operator=(const RealtimeTTSPlayer&) = delete;

  // Makes and registers a new track. A second Init while initialised does
  // nothing (0).
  int32_t Init();
  // Unregisters and releases the track; nothing when not initialised.
  void Uninit();
  // The track's playout volume (0..150, 100 unchanged), applied now or at the
  // next Init.
  void SetVolume(int32_t volume);
  void SetListener(std::weak_ptr<RealtimeTTSPlayerListener> listener);
  // Drops the audio buffered in the track.
  void Clear();

  // The track wants |duration_ms| more audio (playout thread). Pulls
  // until that much is pushed, across chunk boundaries, so the track does
  // not run dry while audio is queued; when the queue runs dry inside one of
  // the track's 20 ms frames, the frame is completed with silence so that
  // its audio plays now instead of waiting for audio that may come late or
  // never.
  void OnProvideFrames(int32_t duration_ms);

  // For tests: the current track, null when not initialised.
  std::shared_ptr<mirava::AudioTrack> GetTrackForTesting();

 private:
  // What DoInit makes and DoUninit releases.
  struct TrackState {
    std::shared_ptr<mirava::AudioTrack> track;
    std::shared_ptr<TtsPlayerFrameProvider> frame_provider;
    bool registered = false;
  };

  // Unregisters and releases |state| (main queue).
  static void TearDown(TrackState state, const IoServiceGetter& io_service);

  int32_t DoInit();
  void DoUninit();
  // Takes the track state out of the player.
  TrackState TakeTrackState();
  std::shared_ptr<mirava::AudioTrack> GetTrack();
  // Pushes |pcm| into |track|, keeping |partial_frame_bytes_| (caller holds
  // |fill_lock_|).
  void PushLocked(mirava::AudioTrack* track,
                  const uint8_t* pcm,
                  size_t bytes,
                  int32_t sample_rate,
                  int32_t channels);

  const IoServiceGetter io_service_;

  // Guards |listener_| and the track pointer, which the playout thread reads
  // while the main queue replaces it.
  base::Lock lock_;
  std::weak_ptr<RealtimeTTSPlayerListener> listener_;  // guarded by |lock_|
  std::shared_ptr<mirava::AudioTrack> track_;          // guarded by |lock_|
  // Written on the main queue (or by a release inside a pull, when nothing
  // else runs for this player).
  std::shared_ptr<TtsPlayerFrameProvider> frame_provider_;

  // Held by a pull for its whole fill and by the track's reset, so a reset
  // never falls between a pull and its push.
  base::Lock fill_lock_;
  // Bytes written past the track's last whole 20 ms frame, in the format of
  // the last write; guarded by |fill_lock_|.
  size_t partial_frame_bytes_ = 0;
  int32_t last_sample_rate_ = 0;  // guarded by |fill_lock_|
  int32_t last_channels_ = 0;     // guarded by |fill_lock_|

  std::atomic<bool> inited_{false};
  std::atomic<bool> track_registered_{false};
  std::atomic<int32_t> volume_{100};
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_REALTIME_TTS_PLAYER_H_
