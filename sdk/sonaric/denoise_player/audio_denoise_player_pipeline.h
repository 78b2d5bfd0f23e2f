// AudioDenoisePlayerPipeline: plays a local file or an http(s) URL through
// the audio engine's background-music service with a denoised rendition; the
// native object behind the script class KQAudioDenoisePlayerNapi.
//
//   auto player = std::make_shared<AudioDenoisePlayerPipeline>();
//   player->SetListener(listener);           // weak
//   player->Start({"/data/song.mp3", 1});    // -> onStarted, onProgress..., onCompleted
//
// The background-music service decodes and paces the source into the raw
// playout track (type 4, "sonaric_denoise_player_raw_<id>"); the
// DenoisedFrameProvider fills the denoised track
// ("sonaric_denoise_player_denoised_<id>") from it, and only the denoised
// track is an input of the audio I/O service, so only it is heard. Each
// start takes a new playback id from a process-wide counter. When the
// service reports the end of the music, the denoised track is drained
// first (the provider's last frames, then the speaker's mix), and the end
// is reported once the audio has been handed to the speaker.
//
// Ownership: made with make-shared by its owner. Posted tasks, service
// events and reports hold only a weak reference to the player. The tracks,
// the provider and the service registrations belong to the player; one
// destroyed while playing hands them to the main dispatch queue, which
// releases them there (no report reaches the listener then).
//
// Threads: the public operations are called on the JS thread; all but
// SetListener, GetDuration and CallExperimentalAPI post their work to the
// main dispatch queue, where every state change happens (the service's
// events arrive there too). Listener calls run on the JS thread through the
// player's JS-thread task runner. GetDuration may block its caller for up to
// 4.5 s while it opens the source.
//
// Errors: playback failures reach the listener as onCompleted with a
// DenoisePlayerCompletionCode (see MapBgmCode); a speaker that fails to
// start ends the playback with kDenoisePlayerEngineUnavailable and "start
// play device failed". The operations return nothing.
//
// Departures from the documented behaviour:
// - The end. The service's end event was described as ending the playback
//   at once: clean up (tracks released) and report onCompleted. Here a
//   successful end first lets the denoised track drain, the provider's last
//   frames and then the speaker's mix, and the clean-up and report follow
//   once the audio has been handed to the speaker (failures still end at
//   once). Why: the decoder reaches the end of the file ahead of the
//   speaker, so the release cut off the last part of every file that the
//   tracks still held.
// - A speaker that fails to start (the I/O service's engine event 32 with
//   code -16). Not described: the playback then waited after onStarted for
//   pulls that never came, until Stop. Here it is cleaned up and ends with
//   onCompleted(kDenoisePlayerEngineUnavailable, "start play device
//   failed"); the next start adds its track anew, which starts the speaker
//   again. Why: nothing else would end it.
// - Destruction off the main queue. Described: a player destroyed without
//   Stop() off the main queue logs "... playback resources may leak" and
//   skips the clean-up. Here the observers, service entry and tracks are
//   handed to a main-queue task that releases them, logged as "destroyed
//   without Stop() off main queue, cleanup posted to main queue". Why: the
//   source kept decoding and the denoised track stayed in the speaker's mix
//   for the rest of the process.
// - A lock for the source. Described: one mutex guards the listener only.
//   Here the source has a lock of its own. Why: GetDuration reads it on the
//   JS thread while DoStart writes it on the main queue.
#ifndef SDK_SONARIC_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_PIPELINE_H_
#define SDK_SONARIC_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_PIPELINE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "sdk/sonaric/denoise_player/audio_denoise_player_listener.h"

namespace mirava {
class AudioTrack;
struct BgmEvent;
}  // namespace mirava

namespace sonaric {

class DenoisedFrameProvider;

class AudioDenoisePlayerPipeline : public std::enable_shared_from_this<AudioDenoisePlayerPipeline> {
 public:
  static constexpr int32_t kMinVolume = 0;
  static constexpr int32_t kMaxVolume = 200;

  // Takes a playback id, runs the base initialiser (once per process) and
  // makes the JS-thread task runner.
  AudioDenoisePlayerPipeline();
  ~AudioDenoisePlayerPipeline();

  AudioDenoisePlayerPipeline(const AudioDenoisePlayerPipeline&) = delete;
  AudioDenoisePlayerPipeline& operator=(const AudioDenoisePlayerPipeline&) = delete;

  // An empty pointer detaches.
  void SetListener(std::weak_ptr<AudioDenoisePlayerListener> listener);
  // Replaces any current playback (which then reports nothing more).
  void Start(const DenoisePlayerOptions& options);
  // An active playback reports onCompleted(kDenoisePlayerStopped, "").
  void Stop();
  // Only while playing; Resume only while paused.
  void Pause();
  void Resume();
  // Clamped to [kMinVolume, kMaxVolume]; 100 is the source's own level.
  void SetVolume(int32_t volume);
  // Milliseconds from the start of the source.
  void SeekTo(int64_t position_ms);
  // Milliseconds: the length the service gave once playback started; before
  // that the length of the last source opened for it (blocking, at most
  // 4.5 s); -1 when unknown or without a source.
  int64_t GetDuration();
  // Answers "" (no commands yet); |json| is not read.
  std::string CallExperimentalAPI(const std::string& json);

  // The completion code of a background-music result |bgm_code| for
  // |source|: 0 for 0; a file not found or an unavailable network gives
  // kDenoisePlayerSourceUnavailable, whatever the source; an open failure
  // gives kDenoisePlayerUrlOpenFailed for a source that begins with
  // "http://" or "https://" and kDenoisePlayerSourceUnavailable for any
  // other; every other code kDenoisePlayerPlaybackFailed.
  static int32_t MapBgmCode(int32_t bgm_code, const std::string& source);

 private:
  enum State : int32_t { kIdle = 0, kStarting = 1, kPlaying = 2, kPaused = 3 };

  // What one playback holds; released together on the main queue.
  struct Playback {
    int64_t bgm_id = 0;
    std::shared_ptr<mirava::AudioTrack> raw_track;
    std::shared_ptr<mirava::AudioTrack> denoised_track;
    std::shared_ptr<DenoisedFrameProvider> provider;
    // The identity under which the service's event observers are
    // registered; set while they are.
    std::shared_ptr<int> observer_token;
    // The service reported the end of the music; the message of its end
    // event, reported once the audio played out.
    bool ended = false;
    std::string end_message;
  };

  // Main queue.
  void DoStart(const DenoisePlayerOptions& options);
  void DoStop();
  void DoPause();
  void DoResume();
  void DoSetVolume(int32_t volume);
  void DoSeekTo(int64_t position_ms);
  bool MakeTracks();
  void RegisterObservers();
  void OnPlayStarted(const mirava::BgmEvent& event);
  void OnPlayProgress(const mirava::BgmEvent& event);
  void OnPlayEnded(const mirava::BgmEvent& event);
  // The audio of playback |bgm_id| reached the speaker after its end.
  void OnPlayedOut(int64_t bgm_id);
  // The speaker failed to start during playback |bgm_id|.
  void OnSpeakerFailed(int64_t bgm_id, const std::string& message);
  void CleanUp();
  // Each runs on the main queue with what it is handed, the player gone or
  // not.
  static void UnregisterObservers(Playback* playback);
  static void ReleaseTracks(Playback* playback);
  static void StopAndDestroy(const Playback& playback);

  // Reports through the JS-thread task runner.
  void NotifyStarted();
  void NotifyProgress(int64_t position_ms, int64_t duration_ms);
  void NotifyCompleted(int32_t code, const std::string& message);
  // JS thread, when a report runs.
  std::shared_ptr<AudioDenoisePlayerListener> GetListener();

  const base::scoped_refptr<base::TaskRunner> js_runner_;

  base::Lock listener_lock_;
  std::weak_ptr<AudioDenoisePlayerListener> listener_;  // guarded by |listener_lock_|

  std::atomic<int32_t> state_{kIdle};
  std::atomic<int64_t> duration_ms_{-1};
  std::atomic<int32_t> volume_{100};

  // The source of the current or last start; written on the main queue,
  // read by GetDuration on the JS thread.
  base::Lock source_lock_;
  std::string source_;  // guarded by |source_lock_|

  // Main queue only (and the destructor).
  DenoisePlayerOptions options_;
  Playback playback_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_PIPELINE_H_
