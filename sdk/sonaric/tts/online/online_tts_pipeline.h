// OnlineTTSPipeline: synthesizes one request at a time with the online
// synthesis service. The text goes out as a JSON POST; the answer is a
// stream of server-sent events whose base64 Ogg/Opus audio is decoded to
// 48 kHz PCM chunks for the listener, followed by one completion.
//
//   auto online = std::make_shared<OnlineTTSPipeline>(weak_listener);
//   online->Initialize(params);  // -> OnOnlinePipelineInitializeCompleted
//   online->Synthesize(request); // -> OnOnlineAudioChunk..., OnOnlineSynthesizeCompleted
//   online->CancelAll();         // the current request reports nothing more
//
// Ownership: made with make-shared (the tasks it posts hold it weakly). It
// owns the SSE client of the current request; destruction stops and joins
// that client's worker.
//
// Threads: the public operations may be called from any thread; all work
// runs on the main dispatch queue, and every listener call is made there.
// The SSE worker only posts. Each request gets its own serial number, and
// what its SSE client posts carries it: events and finishes of a request
// that was cancelled or replaced are dropped, so they can neither feed the
// next request's decoder nor complete it.
//
// Errors: Synthesize answers 3 when the pipeline is not initialised or
// already synthesizing, else 0. Every request ends in exactly one
// OnOnlineSynthesizeCompleted (unless cancelled) with an OnlineTtsResult
// and a message; a server "error" event, an audio stream that fails to
// decode and a stream cut inside an Ogg page are failures, never success.
// After a server "error" event the service's code and message are the
// result, whether the stream stays open or the service closes it first.
//
// Secrets: the user signature is sent only in the request body and is
// logged only as "***".
//
// Departures from the documented behaviour:
// - TLS verified. Described: TLS peer and host verification switched off
//   for the request. Here both are on, against the CA bundle setting
//   ("com.mirava.sonaric.tts.ca.bundle") or the system's store. Why: the
//   body carries the user signature; an unchecked peer could read it.
// - Requests numbered. Described: the pipeline is the SSE client's
//   listener, and a stopped request's finish is handled with whatever
//   request is current when it runs. Here each request's client posts with
//   the request's serial, and events and finishes of a cancelled or
//   replaced request are dropped. Why: after a cancel and the next request,
//   the old stream's bytes fed the new decoder and its finish completed the
//   new request early with 0.
// - Extra fields kept out of the logs. Described: Synthesize logs the
//   extra params as JSON, and the body log hides "UserSig" only. Here the
//   Synthesize line names their keys only, and the body log hides every
//   member they hold. Why: extra fields may carry credentials.
// - A stream past its bounds. Described: no transport result beyond 10.
//   Here the client's code 11 (an event line or event past 1 MiB) maps to
//   result 6, "event stream exceeds its size limit". Why: it is the SSE
//   client's bound (its departure), and "unknown server error" would hide
//   it.
// - The service's address: see SynthesisEndpoint (online_tts_protocol.h).
#ifndef SDK_SONARIC_TTS_ONLINE_ONLINE_TTS_PIPELINE_H_
#define SDK_SONARIC_TTS_ONLINE_ONLINE_TTS_PIPELINE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "sdk/sonaric/ogg_opus_reader/ogg_opus_reader.h"
#include "sdk/sonaric/tts/online/online_tts_protocol.h"
#include "sdk/sonaric/tts/online/sse_client.h"

namespace sonaric {

// Decoded audio of an online request: 48 kHz, the stream's channel count.
struct OnlineAudioChunk {
  int64_t turn_id = 0;
  std::string text_id;
  std::string text_slice;  // always empty
  double progress = 0.0;   // always 0
  std::vector<int16_t> pcm;
  int32_t sample_rate = 0;
  int32_t channels = 0;
};

// Called on the main dispatch queue; held weakly.
class OnlineTTSPipelineListener {
 public:
  virtual ~OnlineTTSPipelineListener() = default;
  virtual void OnOnlinePipelineInitializeCompleted(int32_t code) = 0;
  virtual void OnOnlineAudioChunk(const OnlineAudioChunk& chunk) = 0;
  virtual void OnOnlineSynthesizeCompleted(int64_t turn_id,
                                           int32_t code,
                                           const std::string& message) = 0;
};

class OnlineTTSPipeline : public std::enable_shared_from_this<OnlineTTSPipeline> {
 public:
  enum Status : int32_t { kIdle = 0, kReady = 1, kSynthesizing = 2 };

  explicit OnlineTTSPipeline(std::weak_ptr<OnlineTTSPipelineListener> listener);
  ~OnlineTTSPipeline();

  OnlineTTSPipeline(const OnlineTTSPipeline&) = delete;
  OnlineTTSPipeline& operator=(const OnlineTTSPipeline&) = delete;

  // Answers through OnOnlinePipelineInitializeCompleted: 0, 2 (app id 0 or
  // an empty user id or signature) or 3 (initialised before).
  void Initialize(const OnlineTtsInitParams& params);
  int32_t Synthesize(const OnlineSynthesisRequest& request);
  // Stops the current request; it reports nothing more.
  void CancelAll();

  Status status() const;

 private:
  class RequestListener;
  // Why the pipeline itself stopped the current transfer.
  enum class StopReason { kNone, kAudioEnd, kServerError, kAudioError };

  void DoInitialize(const OnlineTtsInitParams& params);
  void DoSynthesize(const OnlineSynthesisRequest& request);
  void DoCancelAll();
  void HandleSseEvent(uint64_t serial, const SseEvent& event);
  void HandleSseFinish(uint64_t serial, int32_t sse_code, const SseResponse& response);
  void DeliverPcmFrames(const mirava::OggOpusReader::FrameList& frames, int32_t seq);
  void StopSseClient(StopReason reason);
  void SetStatus(Status status);

  const std::weak_ptr<OnlineTTSPipelineListener> listener_;
  OnlineTtsInitParams params_;
  mutable base::Lock status_lock_;
  Status status_ = kIdle;

  // Main-queue state of the current request.
  std::unique_ptr<SseClient> sse_client_;
  std::shared_ptr<RequestListener> request_listener_;
  uint64_t request_serial_ = 0;
  int64_t current_turn_id_ = 0;
  std::string current_text_id_;
  bool audio_stream_error_ = false;
  StopReason stop_reason_ = StopReason::kNone;
  std::string server_error_code_;
  std::string server_error_message_;
  mirava::OggOpusReader ogg_reader_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_ONLINE_ONLINE_TTS_PIPELINE_H_
