// RealtimeTTSPipeline: realtime speech synthesis behind the script class
// VAVodeviruRAVOrud (through its TtsPipelineAdaptor). The application
// appends text piece by piece; every sentence completed so far goes to the
// backend of the run's mode (online service, on-device engine), and the
// audio is played through the audio engine, handed to the listener as PCM,
// or both.
//
//   auto pipeline = std::make_shared<RealtimeTTSPipeline>();
//   pipeline->SetListener(listener);                 // weak
//   pipeline->Start(options);                        // 0: accepted -> onStarted
//   pipeline->AppendText("t1", "Hello wor", false);  // waits for the sentence end
//   pipeline->AppendText("t1", "ld. Bye", true);     // "Hello world." then " Bye"
//   ...                                              // -> onCompleted(0, "") once
//   pipeline->Stop();                                // a running run: onCompleted(0, "stopped")
//
// Ownership: made with make-shared by its owner. Tasks on the main queue
// hold it; listener reports hold it weakly and read the listener when they
// run, so nothing reaches a listener after the pipeline is gone or the
// listener detached.
//
// Turns: every start, stop and clear begins a new turn, numbered on the JS
// thread when it is called; requests, audio chunks, frames and progress
// reports carry the turn they belong to. A frame or progress report of an
// earlier turn is dropped when it runs on the JS thread, so after a stop or
// clear returns no audio of the text before it reaches the listener, even
// what was already on its way there. The report that ends a run carries
// the run's turn too: the run ends when that report runs on the JS thread
// (below), so a clear made before then keeps the run going.
//
// Mode 2 (both backends): the start initialises both, and the run starts
// with the first that reports success; the other's answer is ignored. The
// online answer always comes first (the start queues it before the offline
// engine begins), so a failed offline initialisation ends the run at once.
//
// Threads: the public operations are called on the JS thread; the work runs
// on the main dispatch queue, one task at a time; the player pulls audio on
// the audio engine's playout thread. Listener calls run on the JS thread, in
// posting order: onStarted, progress and frames, then one onCompleted. Lock
// order: the playout lock before the volume lock.
//
// Results: Start 0 accepted, 1 not idle (or not begun within 3 s), 2 empty
// voice name or missing online credential; AppendText 0 accepted, 1 not
// started or input already closed, 2 empty text without is_end; SetSpeed 2
// outside [0.5, 3.0]; Pause and Resume 3 (not supported); the others 0.
// onCompleted codes: 0 done ("") or stopped ("stopped"); 100-103 offline
// failures; 200-203 online failures (200 other, 201 network, 202 HTTP or
// service, 203 user signature rejected); 2 invalid parameters; 1 refused by
// the service; 300 the audio could not be played (player initialisation
// failed).
//
// Departures from the documented behaviour:
// - Where a run ends. Described: once the last request is done (or one
//   fails), the main queue reports onCompleted and sets the state to idle.
//   Here the main queue only decides it: it posts the report with the run's
//   turn and takes no more text. The run ends when the report runs on the
//   JS thread with that turn still the listener's: onCompleted is called,
//   appendText is refused from then on, and the main queue records the key
//   metrics and goes idle. A clear or stop made on the JS thread before
//   then withdraws the end: the report is dropped, a clear lets the run go
//   on with the text appended after it, a stop reports "stopped". Why: an
//   application calls clear() and appendText() from a frame callback that
//   was queued before the end of the cleared text was reported; the run
//   ended all the same, and the new text was refused or silently dropped.
// - Completions of an earlier turn. Described: a backend's completion frees
//   the pipeline (clears synthesizing) whatever its turn. Here only one of
//   the current turn does. Why: after a clear the next request may already
//   be with the backend; freeing the pipeline for a stale answer would let
//   the queue run dry and end the run before that request's audio.
// - A failed online start in mode 2. Described: a failed online
//   initialisation ends the run with "online init failed" (and, for mode
//   2, that the run starts with the first backend that reports success).
//   Here, in mode 2, it waits for the offline answer: the run starts when
//   the offline engine succeeds and ends with the offline failure when
//   that fails too. Why: ending at once would refuse the app's text that
//   the offline engine can still speak.
// - The online engine's start answer. Described: the answer carries its
//   code only, and its handling acts on whatever run is starting. Here an
//   answer from an engine that a stop released is dropped. Why: after
//   start(), stop(), start() the stopped run's answer reached the next run:
//   a refused credential ended a valid run, and a valid one started a run
//   whose own engine then refused every request, ending with success and
//   no audio.
// - Volume. Described: SetVolume stores the value as given and truncates it
//   to an integer where it is applied, without a range check. Here it is
//   held to [kMinVolume, kMaxVolume] when stored (NaN as kMinVolume). Why:
//   the conversion of NaN or of a value beyond the int range is undefined,
//   and the stored value is applied again at every start.
// - Experimental commands. Described: CallExperimentalAPI changes the
//   fields on the JS thread, without a lock, while the main queue reads
//   them, and logs the command's text. Here the command is parsed on the
//   JS thread and applied on the main queue, in order with the other calls;
//   the log line shows the command and the keys of its parameters, never
//   their values. Why: a command during a run raced the queue's reads of
//   the same strings, and extra request fields may carry credentials.
// - Blank requests. Described: the request that only closes the input
//   ("" or blanks after the last sentence) is submitted like any other.
//   Here it is skipped. Why: it has nothing to speak; a service refuses it,
//   which failed a run whose every sentence had been spoken.
// - A player that cannot play. Described as open: a run in audio output
//   mode 0 or 2 whose player failed to initialise never reaches the drain
//   and ends only by Stop. Here, once synthesis is done, it ends with
//   onCompleted(kPlaybackUnavailable, "player init failed"). The same holds
//   when the speaker fails to start (OnPlaybackFailed, message "start play
//   device failed"), after which the player has let its track go, so the
//   next start starts the speaker again; in mode 2 the queued chunks and
//   those still to come go to the listener as frames; the run ends at once
//   when synthesis was already done. Why: nothing else would ever end it,
//   and in mode 2 the listener would not get its audio.
// - Pull slices (PullAudio). Described: the requested duration's bytes,
//   limited to what is left of the chunk. Here whole sample frames, at
//   least one. Why: at rates such as 22050 Hz a duration's bytes split a
//   sample between two slices, and the stream lost its alignment.
// - A start that timed out. Described: Start returns 1 after waiting 3 s
//   for DoStart, and DoStart later sets the state and starts the run. Here
//   a DoStart that comes after Start stopped waiting does nothing ("DoStart
//   came after Start stopped waiting, ignore"). Why: the late run reported
//   onStarted and onCompleted to an application told the start was
//   refused.
// - Frames and progress of an earlier turn. Described: DeliverAudioFrame
//   and NotifyPlaybackProgress post their reports unchecked; only backend
//   answers are turn-checked. Here a frame or progress report whose turn
//   is no longer the JS thread's is dropped when it runs there (Turns,
//   above). Why: frames already posted before a stop or clear reached the
//   listener after it returned, against "stop and clear discard audio that
//   is still in flight".
// - The drain report. Described: the playback-completed report ends a
//   started run with 0. Here it carries the turn it was decided in and is
//   skipped when a clear moved the turn on. Why: a drain decided just
//   before a clear ended the run under the text appended after it.
// - The input's end. Described: AppendText refuses text after the is_end
//   append while end_received is set, and the completion clears that flag
//   before the playback drains. Here a flag of the JS thread's own
//   (end_accepted_) refuses it until the run ends or a start or clear.
//   Why: while the playback drained both described checks passed, so new
//   text was cut and synthesized and the drain then ended the run under it.
// - SetSpeed and NaN. Described: a speed below 0.5 or above 3.0 is
//   refused. Here NaN is refused too (2). Why: it is neither, and would
//   reach every request (online as 0.00, offline as NaN).
// - Dump file names. Described: the receive dump is named with the text id,
//   "_", the rate and the channels. Here "/", "\\", NUL and the second "."
//   of ".." in the id become "_". Why: the id is the application's, and an
//   id with "../" wrote the dump outside its folder.
#ifndef SDK_SONARIC_TTS_REALTIME_TTS_PIPELINE_H_
#define SDK_SONARIC_TTS_REALTIME_TTS_PIPELINE_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/values.h"
#include "sdk/sonaric/tts/offline/offline_tts_pipeline.h"
#include "sdk/sonaric/tts/online/online_tts_pipeline.h"
#include "sdk/sonaric/tts/realtime_tts_listener.h"

namespace mirava {
class VolumeAdjuster;
}

namespace sonaric {

class RealtimeTTSPlayer;

class RealtimeTTSPipeline : public OfflineTTSPipelineListener,
                            public OnlineTTSPipelineListener,
                            public RealtimeTTSPlayerListener,
                            public std::enable_shared_from_this<RealtimeTTSPipeline> {
 public:
  static constexpr float kMinSpeed = 0.5f;
  static constexpr float kMaxSpeed = 3.0f;
  // The volume range: 100 leaves the audio unchanged, above boosts.
  static constexpr float kMinVolume = 0.0f;
  static constexpr float kMaxVolume = 150.0f;
  // onCompleted code when audio was to be played but the player could not
  // be set up.
  static constexpr int32_t kPlaybackUnavailable = 300;

  // Runs the base initialiser (once per process) and makes the volume
  // processor of PCM handed to the listener. |js_runner| runs the listener
  // reports and the offline backend's answers; null means the JS thread
  // (tests hand in a runner of their own). |offline_clock| (not owned,
  // outlives the offline engines; null: the monotonic clock) times the
  // offline engines' work (tests).
  explicit RealtimeTTSPipeline(base::scoped_refptr<base::TaskRunner> js_runner = nullptr,
                               const base::TickClock* offline_clock = nullptr);
  ~RealtimeTTSPipeline() override;

  RealtimeTTSPipeline(const RealtimeTTSPipeline&) = delete;
  RealtimeTTSPipeline& operator=(const RealtimeTTSPipeline&) = delete;

  // An empty pointer silences all reports. Answers 0.
  int32_t SetListener(std::weak_ptr<RealtimeTTSListener> listener);
  // Blocks until the main queue took the start (3 s at most).
  int32_t Start(const TtsPipelineOptions& options);
  // Ends a started run with onCompleted(0, "stopped"); frames and progress
  // of the run that have not reached the listener yet never do.
  int32_t Stop();
  int32_t Pause();
  int32_t Resume();
  // Drops queued text, queued audio, answers in flight and the frames and
  // progress not yet reported, and reopens the input; the run stays started
  // and reports nothing.
  int32_t Clear();
  int32_t AppendText(const std::string& text_id, const std::string& text, bool is_end);
  // Volume of the played audio and of PCM handed to the listener: 0 to
  // 150, 100 unchanged. Other values are held to that range when stored
  // (NaN as 0); fractions are cut to whole numbers where applied.
  int32_t SetVolume(float volume);
  // Applies from the next request on.
  int32_t SetSpeed(float speed);
  // A JSON command {"api": ..., "params": ...}, applied on the main queue in
  // order with the other calls; answers "".
  std::string CallExperimentalAPI(const std::string& json);

  // Reports of the backends and the player, from any thread, for the
  // chunk's turn (|turn|): the JS thread drops them once a later turn began.
  // DeliverAudioFrame copies the chunk before return.
  void DeliverAudioFrame(const TtsAudioChunk& chunk);
  void NotifyPlaybackProgress(const std::string& text_id,
                              const std::string& text_slice,
                              uint32_t turn);

  // OfflineTTSPipelineListener (JS thread).
  void OnOfflinePipelineInitializeCompleted(int32_t status,
                                            int32_t sample_rate,
                                            int32_t channels) override;
  void OnAudioChunk(OfflineAudioChunk chunk) override;
  void OnSynthesizeCompleted(const std::string& text_id,
                             int32_t status,
                             const SynthesisPerf& perf) override;

  // OnlineTTSPipelineListener (main queue).
  void OnOnlinePipelineInitializeCompleted(int32_t code) override;
  void OnOnlineAudioChunk(const OnlineAudioChunk& chunk) override;
  void OnOnlineSynthesizeCompleted(int64_t turn_id,
                                   int32_t code,
                                   const std::string& message) override;

  // RealtimeTTSPlayerListener: PullAudio on the playout thread, the
  // reports on the main queue.
  TtsPlayoutSlice PullAudio(int32_t duration_ms) override;
  void OnPlaybackCompleted() override;
  void OnPlaybackFailed(const std::string& message) override;

 private:
  enum State : int32_t { kIdle = 0, kStarting = 1, kStarted = 2 };
  enum Mode : int32_t { kModeOnline = 0, kModeOffline = 1, kModeBoth = 2 };
  enum AudioOutputMode : int32_t { kPlayOnly = 0, kCallbackOnly = 1, kPlayAndCallback = 2 };
  enum class Backend { kNone, kOnline, kOffline };
  struct StartCall;
  struct Command;

  // Main queue.
  // |turn|: the turn the JS thread gave the call.
  void DoStart(const TtsPipelineOptions& options,
               const std::shared_ptr<StartCall>& call,
               uint32_t turn);
  void DoStop(uint32_t turn);
  void DoClear(uint32_t turn);
  void DoAppendText(const std::string& text_id, const std::string& text, bool is_end);
  void DoCommand(const Command& command);
  void StartOfflineEngine(const std::string& voice_name);
  void ReleaseOfflineEngine();
  void AutoSegmentSentences(const std::string& text_id, const std::string& text, bool is_end);
  void EnqueueSynthesisRequest(const std::string& text_id, const std::string& text, bool is_end);
  void TrySynthesizeNext();
  bool SubmitRequest(const TtsSynthesisRequest& request);
  bool SubmitOnlineSynthesis(const TtsSynthesisRequest& request);
  bool SubmitOfflineSynthesis(const TtsSynthesisRequest& request);
  void MaybeNotifyAllCompleted();
  // A backend initialised (Backend::kNone when it failed, with |code| the
  // listener code and |message|).
  void OnBackendInitialized(Backend backend, int32_t code, const char* message);
  void DoOnlinePipelineInitializeCompleted(int32_t code,
                                           const std::weak_ptr<OnlineTTSPipeline>& engine);
  void DoOnlineSynthesizeCompleted(int64_t turn_id, int32_t code, const std::string& message);
  void DoOfflinePipelineInitializeCompleted(int32_t status);
  void DoOfflineSynthesizeCompleted(const std::string& text_id, int32_t status);
  void DoNotifyPlaybackCompleted(uint32_t turn);
  void FailRun(int32_t code, const std::string& message);
  // The current turn's run is over: takes no more text and posts its
  // report, which ends the run when it runs on the JS thread
  // (ReportRunEnd) unless a clear or stop came first.
  void EndRun(int32_t code, const std::string& message);
  // JS thread.
  void ReportRunEnd(uint32_t turn, int32_t code, const std::string& message);
  // Main queue: the report of |turn| reached the listener.
  void DoEndRun(uint32_t turn, int32_t code);
  bool PlaysAudio() const;

  // Main queue, or the JS thread for offline chunks: dumps |chunk| and
  // routes it by the audio output mode, unless |turn| is over.
  void AcceptAudioChunk(TtsAudioChunk chunk, uint32_t turn);

  void SetState(int32_t state);
  void NotifyStarted();
  void NotifyCompleted(int32_t code, const std::string& message);
  void ResetQueues();
  // Moves the turn on to |turn|, which the JS thread numbered.
  void AdvanceTurn(uint32_t turn);
  void RecordCompletionMetrics(int32_t code);

  // JS thread, when a report runs.
  std::shared_ptr<RealtimeTTSListener> GetListener();

  const base::scoped_refptr<base::TaskRunner> js_runner_;
  const base::TickClock* const offline_clock_;

  // JS thread only: SetListener and every report read it there.
  std::weak_ptr<RealtimeTTSListener> listener_;

  // Read off the main queue (AppendText's checks, the pull, offline chunks).
  std::atomic<int32_t> state_{kIdle};
  std::atomic<uint32_t> turn_{0};
  std::atomic<int32_t> audio_output_mode_{kPlayOnly};
  // The player of this run is initialised: something pulls the playout queue.
  std::atomic<bool> player_ready_{false};

  // The turn whose frames and progress still reach the listener: moved on
  // by Start (once accepted), Stop and Clear on the JS thread, ahead of
  // |turn_|, which follows when their tasks run. Read on the JS thread when
  // a report runs.
  std::atomic<uint32_t> listener_turn_{0};

  // JS thread only: AppendText accepted the last piece of the run. Start
  // and Clear reopen the input, so later pieces are refused at once instead
  // of being accepted and then dropped by the queue.
  bool end_accepted_ = false;
  // JS thread only: the report that ended the run reached the listener;
  // AppendText refuses text until the next start, also before the main
  // queue has gone idle.
  bool run_ended_ = false;

  // Main queue only.
  int32_t mode_ = kModeOnline;
  std::string offline_common_resource_path_;
  std::string offline_voice_resource_path_;
  base::Value online_extra_params_;
  // Within [kMinVolume, kMaxVolume] (SetVolume bounds it).
  float volume_ = 100.0f;
  float speed_ = 1.0f;
  bool end_received_ = false;
  std::string text_buffer_;
  std::vector<std::string> extra_sentence_delimiters_;
  std::shared_ptr<RealtimeTTSPlayer> player_;
  // Why the run cannot play, when |player_ready_| is false in mode 0 or 2.
  std::string playback_failure_;
  std::shared_ptr<OnlineTTSPipeline> online_engine_;
  std::shared_ptr<OfflineTTSPipeline> offline_engine_;
  OfflineTTSConfig offline_engine_config_;
  bool offline_engine_ready_ = false;
  // Mode 2: whether the offline initialisation is still out (the online
  // answer always comes first: DoStart queues it), and the backend that
  // started the run, which synthesizes it.
  bool offline_init_pending_ = false;
  Backend active_backend_ = Backend::kNone;
  std::deque<TtsSynthesisRequest> request_queue_;
  bool synthesizing_ = false;
  // EndRun posted the run's report; until the JS thread answers (DoEndRun)
  // or a clear or stop withdraws it, no text is taken or submitted.
  bool run_ending_ = false;
  std::string report_app_id_;
  std::string report_user_id_;

  base::Lock volume_lock_;
  std::unique_ptr<mirava::VolumeAdjuster> volume_processor_;  // guarded by |volume_lock_|

  base::Lock playout_lock_;
  std::deque<TtsAudioChunk> playout_queue_;  // guarded by |playout_lock_|
  size_t read_offset_ = 0;                   // guarded by |playout_lock_|
  bool waiting_for_drain_ = false;           // guarded by |playout_lock_|
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_REALTIME_TTS_PIPELINE_H_
