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
// thread; the listener's OnPlaybackCompleted and OnPlaybackFailed are
// called on the main queue. A player released inside a pull (the playout
// thread held its last reference, or its listener's) hands the teardown to
// the main queue without waiting for it, since that teardown stops the
// very thread it would wait on. Once the process winds down the main queue
// runs nothing more: Init and Uninit then run their work on the calling
// thread.
//
// Ownership: made with make-shared (work it posts holds it weakly). The
// track, the frame provider and the I/O service registration belong to the
// player; the listener is held weakly. A player destroyed while initialised
// is uninitialised first.
//
// Errors: Init answers kInitFailed when no track can be made or no I/O
// service had; the player then stays uninitialised and plays nothing. A
// speaker that fails to start while the track is registered uninitialises
// the player, and the listener hears OnPlaybackFailed, on the main queue.
//
// Departures from the documented behaviour:
// - Pulls. A request for audio was described as one pull of one slice,
//   which never spans two chunks (so a pull at a chunk boundary gives less
//   than asked), and an empty pull pushes nothing. Here OnProvideFrames
//   pulls until the requested duration is pushed, across chunk boundaries,
//   and when the queue runs dry inside one of the track's 20 ms frames it
//   completes that frame with silence. Why: a short answer at a chunk
//   boundary left the track short of what it asked for, so it ran dry while
//   audio was queued and speech broke up at chunk boundaries, and a partly
//   filled frame waited for audio that might come late or never (the end of
//   a run).
// - Completion. Described: the pull that finds nothing more to play, with
//   all text synthesized and the track down to kDrainedCacheMs, calls
//   OnPlaybackCompleted at once, on the playout thread. Here that pull only
//   decides it; the listener is called, on the main queue, once the audio
//   the track gave up has been played (the I/O service's played-out
//   notice), provided nothing was pushed since (else a later pull decides
//   again). Why: at that pull the last
//   45-60 ms were still in the mixer's queue and the device, and an
//   application that released the object in onCompleted removed the last
//   input track, which drops that queue: the end of every run was cut.
// - A speaker that does not start. Not described: the run then waited for
//   pulls that never came. Here the player observes the I/O service's
//   start failures (engine event 32, code -16) while its track is
//   registered; at one it uninitialises itself and reports OnPlaybackFailed.
//   Why: nothing else would end the run (see RealtimeTTSPipeline), and a
//   track kept on a speaker that never started left the next run silent
//   too, since only a first input track starts the speaker.
// - Waiting at wind-down. Described: work for the main queue is posted
//   there and waited for without a time limit. Here, once the process winds
//   down, it runs on the calling thread, and a task the parked queue drops
//   releases its waiter. Why: the wind-down parks the main queue for good,
//   so the wait never returned.
// - Uninit inside a pull. Described: Uninit runs DoUninit on the main
//   queue and waits. Here, called inside a pull (the playout thread held the
//   last reference of the player or of its listener), it posts the teardown
//   without waiting. Why: that teardown removes the last input track, which
//   stops and joins the very playout thread that would wait: a deadlock.
// - The track under the player's lock. Described: the lock guards the
//   listener only. Here it also guards the track and the service
//   registration. Why: the pull reads the track on the playout thread while
//   the main queue replaces it.
#ifndef SDK_SONARIC_TTS_REALTIME_TTS_PLAYER_H_
#define SDK_SONARIC_TTS_REALTIME_TTS_PLAYER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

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
    // The identity under which the speaker's failures are observed.
    std::shared_ptr<int> failure_observer;
  };

  // Unregisters and releases |state| (main queue).
  static void TearDown(TrackState state, const IoServiceGetter& io_service);

  int32_t DoInit();
  void DoUninit();
  // Main queue: the speaker failed to start.
  void OnSpeakerFailed(const std::string& message);
  // Playout thread: the pull found playback at its end. Asks for the
  // played-out notice unless one is on its way.
  void RequestPlayedOutNotice();
  // The notice for the audio pushed before |pushes| came.
  void OnPlayedOut(uint64_t pushes);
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
  // The service the track is registered with.
  std::weak_ptr<mirava::AudioIOService> registered_service_;  // guarded by |lock_|
  // Written on the main queue (or by a release inside a pull, when nothing
  // else runs for this player).
  std::shared_ptr<TtsPlayerFrameProvider> frame_provider_;
  std::shared_ptr<int> failure_observer_;

  // Held by a pull for its whole fill and by the track's reset, so a reset
  // never falls between a pull and its push.
  base::Lock fill_lock_;
  // Bytes written past the track's last whole 20 ms frame, in the format of
  // the last write; guarded by |fill_lock_|.
  size_t partial_frame_bytes_ = 0;
  int32_t last_sample_rate_ = 0;  // guarded by |fill_lock_|
  int32_t last_channels_ = 0;     // guarded by |fill_lock_|

  // Pushes into the track so far; a played-out notice whose audio was
  // followed by more is stale.
  std::atomic<uint64_t> pushes_{0};
  // A played-out notice was asked for and has not come yet.
  std::atomic<bool> played_out_pending_{false};

  std::atomic<bool> inited_{false};
  std::atomic<bool> track_registered_{false};
  std::atomic<int32_t> volume_{100};
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_REALTIME_TTS_PLAYER_H_
