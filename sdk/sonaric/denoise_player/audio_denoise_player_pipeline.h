// AudioDenoisePlayerPipeline: plays a local file or a network source through
// the audio engine with a denoised rendition; the native object behind the
// script class KQAudioDenoisePlayerNapi.
//
//   auto player = std::make_shared<AudioDenoisePlayerPipeline>();
//   player->SetListener(listener);           // weak
//   player->Start({"/data/song.mp3", 1});    // -> onStarted, onProgress..., onCompleted
//
// Ownership: made with make-shared by its owner. Reports hold only a weak
// reference to the player and read the listener when they run.
//
// Threads: the public operations are called on the JS thread; listener calls
// run on the JS thread through the player's JS-thread task runner.
//
// Errors: playback failures reach the listener as onCompleted with a
// DenoisePlayerCompletionCode; the operations return nothing.
//
// This build has no playback engine yet: every start fails with
// kDenoisePlayerEngineUnavailable ("audio bgm service unavailable").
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

namespace sonaric {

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
  // Replaces any current playback.
  void Start(const DenoisePlayerOptions& options);
  // An active playback reports onCompleted(kDenoisePlayerStopped, "").
  void Stop();
  void Pause();
  void Resume();
  // Clamped to [kMinVolume, kMaxVolume]; 100 is the source's own level.
  void SetVolume(int32_t volume);
  // Milliseconds from the start of the source.
  void SeekTo(int64_t position_ms);
  // Milliseconds; -1 while unknown.
  int64_t GetDuration();
  // Answers "" (no commands yet); |json| is not read.
  std::string CallExperimentalAPI(const std::string& json);

 private:
  enum State : int32_t { kIdle = 0, kStarting = 1, kPlaying = 2, kPaused = 3 };

  void NotifyCompleted(int32_t code, const std::string& message);
  // JS thread, when a report runs.
  std::shared_ptr<AudioDenoisePlayerListener> GetListener();

  // The engine's id of the current playback; unique in the process.
  int64_t bgm_id_;
  const base::scoped_refptr<base::TaskRunner> js_runner_;

  base::Lock listener_lock_;
  std::weak_ptr<AudioDenoisePlayerListener> listener_;  // guarded by |listener_lock_|

  std::atomic<int32_t> state_{kIdle};
  std::atomic<int64_t> duration_ms_{-1};
  std::atomic<int32_t> volume_{100};
};

}  // namespace sonaric

#endif  // SDK_SONARIC_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_PIPELINE_H_
