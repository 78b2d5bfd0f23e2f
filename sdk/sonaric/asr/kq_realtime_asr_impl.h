// KQRealtimeASRImpl: the streaming speech recognizer behind the script class
// KQRealtimeASRNapi. It converts pushed (or captured) 16-bit PCM to 16 kHz
// mono 20 ms frames, reports their volume, streams them to the recognition
// service over a WebSocket, and turns the service's results into segment
// messages that a typing emitter releases to the listener.
//
//   auto recognizer = std::make_shared<KQRealtimeASRImpl>();
//   recognizer->SetListener(listener);          // kept weakly
//   recognizer->Start(params);                  // -> onRealtimeASRStarted
//   recognizer->FeedPcmData(samples, count, 44100, 2);  // -> volume, messages
//   recognizer->Stop();                         // -> onRealtimeASRStopped
//
// Audio comes from the application (enableCustomCapture, FeedPcmData) or
// from the microphone: a capture track registered with the audio I/O
// service, read in 20 ms frames at 16 kHz mono on the capture thread. A
// capture device that fails (a refused microphone permission, a failed
// start) ends the recognition with its own (negative) error code and text.
//
// One recognition runs at a time. A recognition whose first connection
// fails (refused, host not resolved, timed out, certificate or host name not
// verified) reports kRealtimeASRConnectError with the cause at once. Once
// connected, retryable failures reconnect after 2 s, replaying up to 5 s of
// buffered audio; result times and segment ids run on across reconnects.
// Audio beyond those 5 s is dropped, and the next open (or a stop before
// it) reports how much with kRealtimeASRAudioDropped, an error event after
// which the recognition goes on. Audio pushed faster than real time is
// held and sent as fast as the connection takes it. A stop sends the rest
// of the audio and the end frame and ends on the service's final result,
// or 5 s after the end frame went out. A stop during a reconnect lets the
// reconnect finish (within those 5 s) and then stops on it likewise; when
// it does not come back, kRealtimeASRAudioNotRecognized names the audio
// that never reached the service instead of a plain stop. A stop while the
// first connection is still opening waits for it the same way when audio
// is held (with none it ends at once); when that connection fails, the
// connect error with its cause ends the recognition instead. Every
// recognition that started ends with exactly one onRealtimeASRStopped or
// (ending) onRealtimeASRError, also when a Start cuts its stop short.
//
// Departures from the recognizer as first described. (1) Its stop sent
// only the send buffer, and the realtime voiceprint filter's delay line
// (half a window plus one period, 600 ms by default) never left: the end of
// the speech was lost. A stop drains the filter first, through its last
// decision (the delayed audio, or silence), and sends that before the end
// frame; so does a filter stopped or replaced while recognition runs. The
// denoiser likewise kept the last of its input (its transform's overlap,
// about 14 ms): the stop drains it after the filter, and a denoise strategy
// changed while recognition runs drains the old denoiser before dropping it.
// (2) "enableVoiceprintDenoise" stored every number as given, and some
// silently broke the filter (a negative window turned it off, a threshold
// above 1 muted everything). Each numeric setting has a range
// (VoiceprintDenoiseConfig): a value outside it is held at the nearest
// bound or refused, as the setting says, with a warning.
// (3) Every connect failure (3002 "WebSocket connect error") was retryable,
// also before any connection had opened and for a handshake the service
// refused. A failure before the first open, or a refusal with an HTTP 4xx
// status, ends the recognition at once with 3002 and the cause in the
// message ("WebSocket connect error: HTTP 401: ..."). Why: such a
// recognition cannot reach the service with its settings (address,
// certificate, credentials), and a hundred retries 2 s apart hid that, and
// the audio with it, for minutes.
// (4) Audio beyond the 5 s held while not connected was dropped silently,
// and a stop that could not bring the held audio to the service ended as a
// plain stop, or with no event at all. The first is reported as 3005 (the recognition goes on), the
// second as 3006 in place of the stop, each with the milliseconds
// concerned. Why: the application must be able to tell a recognition that
// lost speech from one that heard everything.
// (5) A stop while not connected reported onRealtimeASRStopped at once,
// also while the first connection was still opening or a reconnect was
// under way. With audio held, such a stop waits for that connection (within
// the stop's 5 s) and sends the audio and the end frame on it; a first
// connection that fails ends with the connect error. Why: an application
// that feeds a short utterance and stops at once (a push-to-talk release)
// lost all of it.
// (6) A capture start failure only logged, and the recognition went on
// without microphone audio. A capture device error (engine event 31) ends
// the recognition with the device's negative code and text. Why: a
// recognition that cannot hear ran silent until stopped.
// (7) Start, FeedPcmData and Stop were gated on is_running_, which the
// main queue sets later: audio pushed right after Start was dropped and a
// Stop right after Start did nothing. Audio is accepted between Start and
// Stop on the JS thread, and Stop is always posted.
// (8) A push was cut into chunks of rate × channels / 50 samples and
// refused when rate × channels < 50. Chunks are (rate / 50) × channels
// samples and a rate below 50 Hz is refused. Why: at 11025 Hz stereo a
// chunk split a channel pair, so the channels swapped every other chunk.
// (9) At a stop, a pushed remainder shorter than a chunk waited for a push
// that never came; it is processed as whole frames. The rest of the send
// buffer goes out in frames of at most 640 samples, not in one frame,
// which the client refuses from 20480 bytes on (the audio was lost).
// (10) The capture sink read one frame per write notification, so a
// backlog never drained; it reads every whole frame the track holds.
// (11) The Start line, "setExtraParams extraRequestParams" and the
// experimental commands' lines showed the texts. They show the parameter
// and setting names only (values masked, an unreadable command by its
// length). Why: they may carry keys and tokens.
// (12) The listener was held without a lock. It is guarded by
// |listener_lock_|. Why: SetListener replaces it on the JS thread while the
// main queue reads it to post events: a data race on a weak pointer.
// (13) A push was converted in one main-queue task. It is converted in
// slices of kPushSliceChunks chunks, one task each, with a start or stop
// posted after it run behind it, and the heartbeat sends no silence while
// pushes are on the way: the same frames in the same order. Why: a 50 MiB
// push held the main queue, and every recognizer's work on it, for 13 s.
//
// Where the service is: the endpoint settings of realtime_asr_protocol.h
// (config centre keys), read at every connection attempt.
//
// Ownership: made with make-shared and owned by its script object; there is
// no explicit shutdown, the recognizer winds itself down when the last
// reference goes. Work it posts (tasks, timer ticks, client events) holds
// only a weak reference to it, so work for a destroyed recognizer is
// dropped.
//
// Threads: the public operations are called on the JS thread. Start,
// FeedPcmData and Stop post their work to the main dispatch queue, where
// every other step runs. Pushed audio is converted there in slices of at
// most kPushSliceChunks 20 ms chunks, one task each, so that a large push
// never holds the queue for long; a start or stop posted after a push runs
// once the push has been converted (pushes keep their order, and a stop
// sends all of them); events of the WebSocket client are posted there
// too, tagged with their connection so that a replaced connection's late
// events are dropped, and so are captured frames and capture device
// errors, tagged with their capture. Listener events come back to the JS thread through
// the recognizer's JS-thread task runner. callExperimentalAPI writes
// settings under |settings_lock_|; the queue copies them when it needs them.
//
// Errors: nothing is returned that callers act on; failures reach the
// listener as onRealtimeASRError (codes in realtime_asr_protocol.h, the
// service's own, or the capture device's negative ones).
#ifndef SDK_SONARIC_ASR_KQ_REALTIME_ASR_IMPL_H_
#define SDK_SONARIC_ASR_KQ_REALTIME_ASR_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame_utils.h"
#include "audio/engine2/audio_format_converter.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"
#include "mirava_base/core/interval_limiter.h"
#include "mirava_base/core/repeating_timer.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"
#include "sdk/sonaric/asr/kq_typing_emitter.h"
#include "sdk/sonaric/asr/realtime_asr_listener.h"
#include "sdk/sonaric/asr/realtime_asr_result_assembler.h"
#include "sdk/sonaric/denoise/kq_denoise_processor.h"

namespace mirava {
class AudioFrame;
class AudioTrack;
}  // namespace mirava

namespace vek {
class WebsocketsClient;
class WebsocketsClientCallback;
}  // namespace vek

namespace sonaric {

class KQRealtimeASRImpl : public std::enable_shared_from_this<KQRealtimeASRImpl> {
 public:
  // Runs the base initialiser (once per process) and makes the JS-thread
  // task runner.
  KQRealtimeASRImpl();
  ~KQRealtimeASRImpl();

  KQRealtimeASRImpl(const KQRealtimeASRImpl&) = delete;
  KQRealtimeASRImpl& operator=(const KQRealtimeASRImpl&) = delete;

  // Keeps |listener| weakly, replacing the previous one. The first call
  // also makes the typing emitter; without a listener results are only
  // logged.
  void SetListener(std::shared_ptr<RealtimeASRListener> listener);

  // Starts a recognition unless one is running (a recognition that is
  // stopping is reset first). Always answers 0: the outcome reaches the
  // listener.
  int32_t Start(const RealtimeASRParams& params);

  // |length| counts the samples of all channels together. Ignored when
  // |data| is null or any number is 0, and while no recognition runs. The
  // samples are copied before return.
  void FeedPcmData(const int16_t* data, size_t length, uint32_t sample_rate, uint32_t channels);

  // The most 20 ms chunks of pushed audio one task converts and queues for
  // the service. A chunk costs about 0.25 ms of CPU on a desktop with the
  // classic noise suppression (conversion, volume, denoise, send; 16 kHz
  // mono, plain build), a few times that on a phone or with an AI
  // denoiser: 200 ms of audio a slice stays far below the 100 ms a task
  // may take.
  static constexpr size_t kPushSliceChunks = 10;

  // Ends the running recognition; nothing happens when none runs.
  void Stop();

  // A JSON command {"api": name, "params": {...}}: "setExtraParams",
  // "setPrivateConfig" or "enableVoiceprintDenoise". Answers ""; problems
  // are logged.
  std::string callExperimentalAPI(const std::string& json);

 private:
  class ClientEventSink;
  class CaptureSink;

  // What callExperimentalAPI sets; guarded by |settings_lock_|.
  struct Settings {
    std::string extra_request_params;
    int32_t client_denoise_strategy = 3;
    int32_t client_typing_step_interval_ms = 150;
    int32_t max_reconnect_times = 100;
    bool voiceprint_enabled = false;
    int32_t voiceprint_mode = 0;
    VoiceprintDenoiseConfig voiceprint_config;
  };

  // A push waiting to be converted, or (|work| set) work from the JS
  // thread that was posted after pushes still waiting.
  struct PendingPush {
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    uint32_t channels = 0;
    // Samples of |samples| already taken.
    size_t taken = 0;
    bool begun = false;
    base::OneShotClosure work;
  };

  // |method| with |args|, bound to the weak self.
  template <typename... Params, typename... Args>
  base::OneShotClosure BindToWeakSelf(void (KQRealtimeASRImpl::*method)(Params...), Args&&... args);
  // Posts |method| with |args| to the main queue, bound to the weak self.
  template <typename... Params, typename... Args>
  void PostToMainQueue(const base::Location& from_here,
                       void (KQRealtimeASRImpl::*method)(Params...),
                       Args&&... args);
  Settings CopySettings();
  // Starts |*timer| (made on first use, ticking on the main queue) with
  // |method| bound to the weak self.
  void StartTimer(const base::Location& from_here,
                  std::shared_ptr<mirava::RepeatingTimer>* timer,
                  int64_t interval_us,
                  void (KQRealtimeASRImpl::*method)());

  // Main dispatch queue.
  void EnsureTypingEmitter();
  void DoStart(RealtimeASRParams params);
  void StartMicCapture();
  void StopMicCapture();
  // A 20 ms frame of 16 kHz mono microphone audio of capture |capture|.
  void OnCaptureFrame(int32_t capture, std::vector<int16_t> samples);
  // The capture device of capture |capture| failed (|code| is the device's
  // negative error code): the recognition ends with it.
  void OnCaptureDeviceError(int32_t capture, int64_t code, const std::string& text);
  void QueueExternalPcm(std::vector<int16_t> samples, uint32_t rate, uint32_t channels);
  // Runs |work| now, or after the pushes still waiting to be converted.
  void RunBehindPushedAudio(base::OneShotClosure work);
  // One slice: at most kPushSliceChunks chunks of the waiting pushes (and
  // the work queued between them); posts the next slice while any remain.
  void ConvertPushedAudio();
  // Feeds whole chunks of |push|, at most |*budget|, which it lowers by
  // the chunks fed; true once the push is used up (a rest shorter than a
  // chunk waits in |external_buffer_| for the next push).
  bool FeedPushedChunks(PendingPush* push, size_t* budget);
  void DoFeedPcm(const int16_t* samples, size_t count, uint32_t rate, uint32_t channels);
  void ProcessFrame(const int16_t* samples, size_t count, uint32_t rate, uint32_t channels);
  // 16 kHz mono audio past the voiceprint filter: through the denoiser into
  // the send buffer, counted in |total_fed_ms_|, and on to the service.
  void QueueFilteredAudio(int16_t* pcm, size_t n);
  // 16 kHz mono audio past both filters: into the send buffer, counted in
  // |total_fed_ms_|, and on to the service.
  void QueueForService(const int16_t* pcm, size_t n);
  // While running: the audio the denoiser still holds of what it was given
  // (its overlap, pushed out by a frame of silence), queued for the service.
  // Before the denoiser goes, or the recognition stops: once drained it
  // holds nothing, so a second call adds nothing.
  void DrainDenoiser();
  // While running: the audio the voiceprint filter still holds back (the
  // realtime filter's delay line), queued as the filter lets it out. Before
  // the filter stops, or the recognition does: once drained, the filter
  // holds nothing, so a second call adds nothing.
  void DrainVoiceprintFilter();
  bool ConvertTo16kMono(const int16_t* samples,
                        size_t count,
                        uint32_t rate,
                        uint32_t channels,
                        mirava::AudioFrame* out);
  void FlushSendBuffer(size_t n);
  // Sends whole frames from the front of |send_buffer_|, at most
  // |max_samples|; false when the client stopped taking them (the rest
  // waits for its kEventSendReady, or for the failure on its way).
  bool SendBufferedFrames(size_t max_samples);
  // Sends |count| samples from the front of |send_buffer_| in one frame and
  // removes them; the client's SendResult.
  int32_t SendFrontSamples(size_t count);
  // Keeps the newest kMaxUnsentSamples of |send_buffer_|, counting what
  // goes in |dropped_samples_|.
  void TrimUnsentAudio();
  void NotifyAudioDropped();
  // While stopping: the rest of the audio, then the end frame and the stop
  // timeout; resumed by kEventSendReady when the client's queue is full.
  void FinishSending();
  void OnHeartbeatTimer();
  void DoStop();
  void OnStopTimeout();
  // Reports the end of a stop that gets no final result: a stop, or an
  // error naming the audio that never reached the service.
  void EndStopWithoutFinal();
  void ConnectToServer(const RealtimeASRParams& params);
  void OnWebsocketEvent(int32_t connection, int32_t code, std::string text);
  void OnConnectionOpened();
  // A connection attempt failed with |cause| (the client's text).
  void OnConnectFailed(const std::string& cause);
  void ParseResponse(const std::string& text);
  void HandleError(int32_t code, const std::string& message);
  void GiveUpReconnect(int32_t code, const std::string& message);
  void ScheduleReconnect();
  void OnReconnectTimerFired();
  // Closes and drops the client; answers the audio it never sent.
  std::vector<int16_t> CloseClient();
  void ResetRecognizer();
  void ApplyDenoiseStrategy(int32_t strategy);
  void CheckDenoiseStrategy();
  void EnsureVoiceprintProcessor();
  void ApplyVoiceprintState();
  void NotifyReceiveRealtimeASRMessage(const RealtimeASRMessage& message);
  void OnTypingEmitted(const RealtimeASRMessage& message, const std::string& text, bool completed);

  // Post the listener event to the JS thread (any thread may call them).
  void NotifyRealtimeASRStarted(const std::string& voice_id);
  void NotifyRealtimeASRVolume(int32_t level);
  void NotifyStopped();
  void NotifyError(int32_t code, const std::string& message);
  template <typename Event>
  void PostListenerEvent(Event event);

  // The object's identity in the capture track id and the dump sub-point.
  std::string Identity() const;

  const base::scoped_refptr<base::TaskRunner> js_runner_;

  base::Lock listener_lock_;
  std::weak_ptr<RealtimeASRListener> listener_;  // guarded by |listener_lock_|

  base::Lock settings_lock_;
  Settings settings_;  // guarded by |settings_lock_|

  // JS thread only.
  mirava::IntervalLimiter feed_log_limiter_{4000};
  // Between Start and Stop: pushed audio is copied and posted (a start is
  // only running once its queue task ran; audio pushed right after Start
  // must not be lost). The queue checks again.
  bool accepting_audio_ = false;

  // Written on the main queue; Start reads it on the JS thread.
  std::atomic<bool> is_running_{false};
  // Pushes between FeedPcmData and their QueueExternalPcm: the audio has
  // arrived, it is only being copied and posted, so no silence is due.
  std::atomic<int32_t> pushes_on_the_way_{0};

  // Main dispatch queue only.
  std::unique_ptr<mirava::AudioFormatConverter> converter_;
  std::unique_ptr<KQDenoiseProcessor> denoiser_;
  int32_t applied_denoise_strategy_ = 0;
  std::shared_ptr<vek::WebsocketsClient> client_;
  // The sink of |client_| (the client holds it weakly) and the connection
  // number it reports under; events of other numbers are stale.
  std::shared_ptr<vek::WebsocketsClientCallback> client_sink_;
  int32_t connection_ = 0;
  // 16 kHz mono samples not yet taken by the client: a backlog of audio
  // pushed faster than the connection takes it may be long, so it is taken
  // from the front without moving the rest.
  std::deque<int16_t> send_buffer_;
  // Samples dropped by the 5 s bound since the last report.
  int64_t dropped_samples_ = 0;
  // A connection of this recognition has opened.
  bool has_opened_ = false;
  // While stopping: the end frame has been queued.
  bool end_frame_sent_ = false;
  // Pushes (and work behind them) in posting order; while any wait, a
  // slice task is posted.
  std::deque<PendingPush> pending_pushes_;
  std::vector<int16_t> external_buffer_;
  uint32_t external_rate_ = 0;
  uint32_t external_channels_ = 0;
  mirava::PeakLevelMeter peak_meter_;
  bool is_connected_ = false;
  bool is_stopping_ = false;
  std::shared_ptr<TypingEmitter> typing_emitter_;
  std::string voice_id_;
  SegmentState segments_;
  int64_t total_fed_ms_ = 0;
  std::shared_ptr<mirava::RepeatingTimer> heartbeat_timer_;
  std::shared_ptr<mirava::RepeatingTimer> stop_timer_;
  std::shared_ptr<mirava::RepeatingTimer> reconnect_timer_;
  base::MonotonicTime last_feed_time_;
  bool capture_started_ = false;
  // The microphone's track while capturing, and its write observer (the
  // track holds it weakly). |capture_number_| counts captures.
  std::shared_ptr<mirava::AudioTrack> capture_track_;
  std::shared_ptr<CaptureSink> capture_sink_;
  int32_t capture_number_ = 0;
  bool enable_custom_capture_ = false;
  bool voiceprint_started_ = false;
  std::shared_ptr<VoiceprintDenoiseProcessor> voiceprint_processor_;
  int32_t voiceprint_created_mode_ = -1;
  bool word_info_requested_ = false;
  RealtimeASRParams saved_params_;
  int32_t reconnect_times_ = 0;
  bool is_reconnecting_ = false;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_ASR_KQ_REALTIME_ASR_IMPL_H_
