// RealtimeTTSPipeline: realtime speech synthesis behind the script class
// VAVodeviruRAVOrud (through its TtsPipelineAdaptor).
//
//   auto pipeline = std::make_shared<RealtimeTTSPipeline>();
//   pipeline->SetListener(listener);                 // weak
//   pipeline->Start(options);                        // 0: accepted -> onStarted
//   pipeline->AppendText("t1", "Hello.", /*is_end=*/true);
//   pipeline->Stop();                                // -> onCompleted(0, "stopped")
//
// Ownership: made with make-shared by its owner. Reports hold only a weak
// reference to the pipeline and read the listener when they run, so nothing
// reaches a listener after the pipeline is gone or the listener detached.
//
// Threads: the public operations are called on the JS thread; the report
// operations (DeliverAudioFrame, NotifyPlaybackProgress) from any thread.
// Listener calls run on the JS thread, through the pipeline's JS-thread
// task runner.
//
// Results: Start 0 accepted, 1 not idle, 2 empty voice name or missing
// online credential; AppendText 0 accepted, 1 not started or input already
// closed, 2 empty text without is_end; SetSpeed 2 outside [0.5, 3.0];
// Pause and Resume 3 (not supported); the others 0.
//
// This build has no synthesis backend yet: a start is reported as started,
// appended text is accepted and dropped, no audio is produced, and a run
// ends only through Stop.
#ifndef SDK_SONARIC_TTS_REALTIME_TTS_PIPELINE_H_
#define SDK_SONARIC_TTS_REALTIME_TTS_PIPELINE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "sdk/sonaric/tts/realtime_tts_listener.h"

namespace sonaric {

class RealtimeTTSPipeline : public std::enable_shared_from_this<RealtimeTTSPipeline> {
 public:
  static constexpr float kMinSpeed = 0.5f;
  static constexpr float kMaxSpeed = 3.0f;

  // Runs the base initialiser (once per process) and makes the JS-thread
  // task runner.
  RealtimeTTSPipeline();
  ~RealtimeTTSPipeline();

  RealtimeTTSPipeline(const RealtimeTTSPipeline&) = delete;
  RealtimeTTSPipeline& operator=(const RealtimeTTSPipeline&) = delete;

  // An empty pointer silences all reports. Answers 0.
  int32_t SetListener(std::weak_ptr<RealtimeTTSListener> listener);
  int32_t Start(const TtsPipelineOptions& options);
  // A running run reports onCompleted(0, "stopped"); answers 0.
  int32_t Stop();
  int32_t Pause();
  int32_t Resume();
  // Drops queued text and reopens the input; the run stays started.
  int32_t Clear();
  int32_t AppendText(const std::string& text_id, const std::string& text, bool is_end);
  int32_t SetVolume(float volume);
  int32_t SetSpeed(float speed);
  // A JSON command {"api": ..., "params": ...}; answers "".
  std::string CallExperimentalAPI(const std::string& json);

  // Reports of the synthesis backends and the player, from any thread.
  // DeliverAudioFrame copies the chunk before return.
  void DeliverAudioFrame(const TtsAudioChunk& chunk);
  void NotifyPlaybackProgress(const std::string& text_id, const std::string& text_slice);

 private:
  enum State : int32_t { kIdle = 0, kStarting = 1, kStarted = 2 };

  void SetState(int32_t state);
  void NotifyStarted();
  void NotifyCompleted(int32_t code, const std::string& message);

  // JS thread, when a report runs.
  std::shared_ptr<RealtimeTTSListener> GetListener();

  const base::scoped_refptr<base::TaskRunner> js_runner_;

  base::Lock listener_lock_;
  std::weak_ptr<RealtimeTTSListener> listener_;  // guarded by |listener_lock_|

  // JS thread only (the public operations).
  std::atomic<int32_t> state_{kIdle};
  int32_t mode_ = 0;
  int32_t audio_output_mode_ = 0;
  bool end_received_ = false;
  float volume_ = 100.0f;
  float speed_ = 1.0f;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_REALTIME_TTS_PIPELINE_H_
