/*
 * Runs online synthesis requests over an SSE client and turns their Base64 Ogg Opus audio into PCM
 * chunks for a listener. The public calls post to the main queue, where the Do methods run;
 * RequestListener posts the client's reports to the same queue for the Handle methods.
 * DoInitialize moves the status from kIdle to kReady, DoSynthesize to kSynthesizing, and a finish,
 * a failed start or a cancel back to kReady. Each request has a serial number, and reports with an
 * outdated one are dropped.
 */
#include "sdk/sonaric/tts/online/online_tts_pipeline.h"

#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/strings/string_util.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/logger/log_redaction.h"

#define ONLINE_LOG(severity, ...) \
  mirava::LogPrintfPlain(severity, __FILE__, __LINE__, "[sonaric-tts][online]" __VA_ARGS__)

namespace sonaric {

namespace {

constexpr int kInfo = 0;
constexpr int kWarning = 1;
constexpr int kError = 2;

constexpr int64_t kConnectTimeoutMs = 10000;

// Extra request fields may carry credentials: their keys only.
std::string ExtraParamsText(const base::Value& extra_params) {
  // A value that is not a dictionary has no keys to list, so it is logged as empty text instead of
  // by its content.
  if (extra_params.type() != base::Value::Type::kDictionary)
    return std::string();
  return mirava::JsonKeysForLog(extra_params);
}

// Keeps a null pointer away from a %s format. The result points into |text|, so that string must
// outlive its use.
const char* TextOr(const std::string* text, const char* fallback) {
  return text ? text->c_str() : fallback;
}

}  // namespace

// The SSE client's listener for one request: posts what the worker reports
// to the main queue, tagged with the request's serial number.
class OnlineTTSPipeline::RequestListener : public SseClientListener {
 public:
  // The weak pointer lets queued reports outlive the pipeline without keeping it alive. The serial
  // is fixed for the listener's lifetime, so a late report still names the request it came from.
  RequestListener(std::weak_ptr<OnlineTTSPipeline> owner, uint64_t serial)
      : owner_(std::move(owner)), serial_(serial) {}

  void OnSseEvent(const SseEvent& event) override {
    // BindOnce stores its own copy of the event, so the task does not depend on the caller's
    // reference once this method has returned.
    mirava::PostTaskToMainQueue(FROM_HERE, base::BindOnce(
                                               [](std::weak_ptr<OnlineTTSPipeline> weak_owner,
                                                  uint64_t serial, SseEvent event) {
                                                 if (auto owner = weak_owner.lock())
                                                   owner->HandleSseEvent(serial, event);
                                               },
                                               owner_, serial_, event));
  }

  void OnSseRawData(const char*, size_t) override {}

  void OnSseFinish(int32_t code, const SseResponse& response) override {
    // The finish takes the same queue as the events and must be handled behind them:
    // HandleSseFinish sets kReady, and HandleSseEvent drops whatever comes after that.
    mirava::PostTaskToMainQueue(FROM_HERE,
                                base::BindOnce(
                                    [](std::weak_ptr<OnlineTTSPipeline> weak_owner, uint64_t serial,
                                       int32_t code, SseResponse response) {
                                      if (auto owner = weak_owner.lock())
                                        owner->HandleSseFinish(serial, code, response);
                                    },
                                    owner_, serial_, code, response));
  }

 private:
  const std::weak_ptr<OnlineTTSPipeline> owner_;
  const uint64_t serial_;
};

OnlineTTSPipeline::OnlineTTSPipeline(std::weak_ptr<OnlineTTSPipelineListener> listener)
    : listener_(std::move(listener)) {
  ogg_reader_.Reset();
}

OnlineTTSPipeline::~OnlineTTSPipeline() {
  ONLINE_LOG(kInfo, "OnlineTTSPipeline::~OnlineTTSPipeline");
  // The client's worker is joined here; its last posts find no owner.
  sse_client_.reset();
}

void OnlineTTSPipeline::Initialize(const OnlineTtsInitParams& params) {
  ONLINE_LOG(kInfo, "Initialize appid=%u userid=%s", params.app_id, params.user_id.c_str());
  // Needs a pipeline owned by a shared_ptr; otherwise the weak pointer is empty and the task does
  // nothing. The same holds for the other posting methods.
  std::weak_ptr<OnlineTTSPipeline> weak_self = weak_from_this();
  mirava::PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<OnlineTTSPipeline> weak_self, OnlineTtsInitParams params) {
                       if (auto self = weak_self.lock())
                         self->DoInitialize(params);
                     },
                     weak_self, params));
}

int32_t OnlineTTSPipeline::Synthesize(const OnlineSynthesisRequest& request) {
  ONLINE_LOG(kInfo,
             "Synthesize text_id=%s turn_id=%s textLength=%zu speed=%f volume=%f extra_params=%s",
             request.text_id.c_str(), std::to_string(request.turn_id).c_str(), request.text.size(),
             static_cast<double>(request.speed), static_cast<double>(request.volume),
             ExtraParamsText(request.extra_params).c_str());
  // The status changes when a posted task runs, not when a call is made. A Synthesize right after
  // Initialize can therefore be refused until DoInitialize has set kReady.
  const Status current = status();
  if (current == kIdle || current == kSynthesizing) {
    ONLINE_LOG(kError, "Synthesize invalid state: %d (kIdle or kSynthesizing)", current);
    return kOnlineTtsRefused;
  }
  std::weak_ptr<OnlineTTSPipeline> weak_self = weak_from_this();
  // The request is rebuilt field by field, with an explicit copy of extra_params. A field added to
  // OnlineSynthesisRequest has to be added here too, or DoSynthesize will not see the caller's
  // value.
  mirava::PostTaskToMainQueue(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<OnlineTTSPipeline> weak_self, OnlineSynthesisRequest request) {
            if (auto self = weak_self.lock())
              self->DoSynthesize(request);
          },
          weak_self,
          OnlineSynthesisRequest{request.text_id, request.turn_id, request.text, request.speed,
                                 request.volume, base::Value(request.extra_params)}));
  return kOnlineTtsOk;
}

void OnlineTTSPipeline::CancelAll() {
  ONLINE_LOG(kInfo, "CancelAll");
  std::weak_ptr<OnlineTTSPipeline> weak_self = weak_from_this();
  // Cancelling takes effect when the task runs. Until then the status can still be kSynthesizing,
  // and Synthesize refuses a new request.
  mirava::PostTaskToMainQueue(FROM_HERE, base::BindOnce(
                                             [](std::weak_ptr<OnlineTTSPipeline> weak_self) {
                                               if (auto self = weak_self.lock())
                                                 self->DoCancelAll();
                                             },
                                             weak_self));
}

OnlineTTSPipeline::Status OnlineTTSPipeline::status() const {
  // Synthesize reads the status on its caller's thread while main-queue tasks change it, hence the
  // lock.
  base::AutoLock lock(status_lock_);
  return status_;
}

void OnlineTTSPipeline::SetStatus(Status status) {
  base::AutoLock lock(status_lock_);
  // Reads status_ directly: status() would take the same lock again, and base::Lock is not
  // recursive.
  if (status_ != status)
    ONLINE_LOG(kInfo, "status changed: %d -> %d", status_, status);
  status_ = status;
}

void OnlineTTSPipeline::DoInitialize(const OnlineTtsInitParams& params) {
  int32_t code = kOnlineTtsOk;
  const Status current = status();
  // A second initialization is refused and leaves the stored parameters as they were. The listener
  // is told the outcome in this case as well.
  if (current != kIdle) {
    ONLINE_LOG(kError, "DoInitialize invalid state: %d (expected kIdle)", current);
    code = kOnlineTtsRefused;
  } else if (params.app_id == 0 || params.user_id.empty() || params.user_sig.empty()) {
    ONLINE_LOG(kError, "DoInitialize invalid params: appid=%u userid_empty=%d usersig_empty=%d",
               params.app_id, params.user_id.empty(), params.user_sig.empty());
    code = kOnlineTtsInvalidParams;
  } else {
    params_ = params;
    SetStatus(kReady);
  }
  if (auto listener = listener_.lock())
    listener->OnOnlinePipelineInitializeCompleted(code);
}

void OnlineTTSPipeline::DoSynthesize(const OnlineSynthesisRequest& request) {
  const SynthesisEndpoint endpoint = ReadSynthesisEndpoint();
  SseRequest sse_request;
  sse_request.url = SynthesisUrl(endpoint);
  ONLINE_LOG(kInfo,
             "DoSynthesize start sse request, text_id=%s turn_id=%s textLength=%zu text=%s "
             "speed=%f volume=%f extra_params=%s appid=%u userid=%s voice_name=%s sample_rate=%d",
             request.text_id.c_str(), std::to_string(request.turn_id).c_str(), request.text.size(),
             request.text.c_str(), static_cast<double>(request.speed),
             static_cast<double>(request.volume), ExtraParamsText(request.extra_params).c_str(),
             params_.app_id, params_.user_id.c_str(), params_.voice_name.c_str(),
             kSynthesisRequestSampleRate);
  SetStatus(kSynthesizing);
  ogg_reader_.Reset();
  audio_stream_error_ = false;
  // Must be cleared for each request: a leftover reason would make HandleSseEvent ignore the new
  // events, and a leftover kServerError would decide the new result.
  stop_reason_ = StopReason::kNone;
  server_error_code_.clear();
  server_error_message_.clear();

  sse_request.method = "POST";
  sse_request.headers["Content-Type"] = "application/json";
  // The body is kept as a value because it is used twice, serialized for sending and passed to the
  // redaction for the log.
  const base::Value body = BuildTtsRequest(params_, request, MakeTtsRequestId());
  sse_request.body = WriteTtsRequest(body);
  sse_request.connect_timeout_ms = kConnectTimeoutMs;
  sse_request.timeout_ms = 0;
  // The service is reached over verified TLS only: the body holds the
  // user signature.
  sse_request.verify_tls = true;
  sse_request.ca_bundle_path = endpoint.ca_bundle_path;
  ONLINE_LOG(kInfo, "DoSynthesize request body=%s",
             RedactedTtsRequestBody(body, request.extra_params).c_str());

  current_turn_id_ = request.turn_id;
  current_text_id_ = request.text_id;

  // The previous request's client is stopped and joined here; what it still
  // posts carries the old serial and is dropped.
  sse_client_.reset();
  // Incrementing first makes the listener's serial equal to request_serial_. If the last request
  // had 4, this one gets 5, and tasks still queued with 4 fail the comparison in the handlers.
  request_listener_ = std::make_shared<RequestListener>(weak_from_this(), ++request_serial_);
  sse_client_ = std::make_unique<SseClient>();
  sse_client_->SetListener(request_listener_);
  // A failed start is reported from this task. The status returns to kReady before the callback,
  // so the listener may call Synthesize from inside it without being refused.
  if (!sse_client_->Start(sse_request)) {
    ONLINE_LOG(kError, "DoSynthesize sse client start failed, text_id=%s", request.text_id.c_str());
    sse_client_.reset();
    SetStatus(kReady);
    if (auto listener = listener_.lock())
      listener->OnOnlineSynthesizeCompleted(current_turn_id_, kOnlineTtsFailed,
                                            "sse client start failed");
  }
}

void OnlineTTSPipeline::DoCancelAll() {
  // A cancelled request reports nothing more: the serial moves on, so the
  // finish its client posts while stopping is dropped.
  ++request_serial_;
  sse_client_.reset();
  request_listener_.reset();
  // A pipeline that was never initialized stays in kIdle; cancelling must not make it look ready.
  if (status() == kSynthesizing)
    SetStatus(kReady);
}

// Ends the transfer but not the request: unlike DoCancelAll it leaves the serial and the status
// alone, so the finish is accepted and HandleSseFinish reports the result. The first reason is
// kept if this is called again.
void OnlineTTSPipeline::StopSseClient(StopReason reason) {
  if (stop_reason_ == StopReason::kNone)
    stop_reason_ = reason;
  // Joins the worker; its finish is posted and handled after this task.
  sse_client_.reset();
}

void OnlineTTSPipeline::HandleSseEvent(uint64_t serial, const SseEvent& event) {
  // The serial rejects reports of replaced or cancelled requests, the status those of a request
  // that has already completed.
  if (serial != request_serial_ || status() != kSynthesizing)
    return;
  ONLINE_LOG(kInfo, "OnSseEvent event=%s data_size=%zu", event.name.c_str(), event.data.size());
  // Events queued before the stop still carry the current serial. Ignoring them keeps further
  // audio out of the decoder once the end or an error has been seen.
  if (event.data.empty() || stop_reason_ != StopReason::kNone)
    return;
  std::optional<base::Value> root =
      base::JsonReader::Read(event.data.data(), event.data.size(), 0, base::kJsonNestingLimit);
  // Malformed JSON costs this one event; the transfer goes on and the result is left to later
  // events and the finish.
  if (!root || root->type() != base::Value::Type::kDictionary) {
    ONLINE_LOG(kError, "OnSseEvent parse json failed, data=%s", event.data.c_str());
    return;
  }
  const std::string* type = root->FindStringKey("Type");
  if (!type || (*type != "error" && *type != "audio")) {
    ONLINE_LOG(kInfo, "OnSseEvent ignore unknown event, type=%s", TextOr(type, "(null)"));
    return;
  }
  if (*type == "error") {
    const base::Value* error = root->FindDictKey("Error");
    const std::string* code = error ? error->FindStringKey("Code") : nullptr;
    const std::string* message = error ? error->FindStringKey("Message") : nullptr;
    // A missing code becomes an empty string, which HandleSseFinish maps to the general
    // kOnlineTtsServiceError.
    server_error_code_ = code ? *code : "";
    server_error_message_ = message ? *message : "";
    ONLINE_LOG(kError, "OnSseEvent server error event, code=%s message=%s",
               server_error_code_.c_str(), server_error_message_.c_str());
    StopSseClient(StopReason::kServerError);
    return;
  }

  // The sequence number goes to the log alone and does not order the audio; -1 marks an event
  // without one.
  const int32_t seq = root->FindIntKey("Seq").value_or(-1);
  const bool is_end = root->FindBoolKey("IsEnd").value_or(false);
  const std::string* chunk_id = root->FindStringKey("ChunkId");
  const char* chunk_text = TextOr(chunk_id, "");
  mirava::OggOpusReader::FrameList frames;
  const std::string* audio = root->FindStringKey("Audio");
  if (audio && !audio->empty()) {
    std::string bytes;
    if (!base::Base64Decode(*audio, &bytes)) {
      // The flag ends the stream further down instead of returning here, so the common path below
      // still delivers frames and stops the client.
      audio_stream_error_ = true;
      ONLINE_LOG(kError, "OnSseEvent base64 decode failed, audio_len=%zu", audio->size());
    } else {
      ONLINE_LOG(kInfo, "OnSseEvent audio decoded, seq=%d is_end=%d chunk_id=%s bytes=%zu", seq,
                 is_end, chunk_text, bytes.size());
      if (!ogg_reader_.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                            &frames)) {
        audio_stream_error_ = true;
        ONLINE_LOG(kError, "OnSseEvent ogg opus feed failed, seq=%d chunk_id=%s bytes=%zu", seq,
                   chunk_text, bytes.size());
      }
    }
  }
  // Flushing after the feed puts the decoder's tail behind this event's own frames in the same
  // list. An end event without audio is flushed as well.
  if (is_end && !ogg_reader_.Flush(&frames)) {
    audio_stream_error_ = true;
    ONLINE_LOG(kError, "OnSseEvent ogg opus flush failed, seq=%d", seq);
  }
  // Delivery does not depend on audio_stream_error_, so frames obtained before a failure still
  // reach the listener, ahead of the completion.
  if (!frames.empty())
    DeliverPcmFrames(frames, seq);
  if (is_end || audio_stream_error_) {
    ONLINE_LOG(kInfo, "OnSseEvent audio stream end, seq=%d chunk_id=%s audio_stream_error=%d", seq,
               chunk_text, audio_stream_error_);
    StopSseClient(audio_stream_error_ ? StopReason::kAudioError : StopReason::kAudioEnd);
  }
}

void OnlineTTSPipeline::DeliverPcmFrames(const mirava::OggOpusReader::FrameList& frames,
                                         int32_t seq) {
  // The locked pointer is held until the method returns, so the listener cannot be destroyed
  // during the callback.
  std::shared_ptr<OnlineTTSPipelineListener> listener = listener_.lock();
  if (!listener) {
    ONLINE_LOG(kWarning, "DeliverPcmFrames client gone, drop %zu frames, seq=%d", frames.size(),
               seq);
    return;
  }
  OnlineAudioChunk chunk;
  chunk.turn_id = current_turn_id_;
  chunk.text_id = current_text_id_;
  for (const auto& frame : frames) {
    if (!frame || !frame->data() || frame->size() == 0)
      continue;
    // A rate of 0 means that no usable frame has been seen yet. The first one sets rate and
    // channels for the whole chunk, into which the later frames are merged.
    if (chunk.sample_rate == 0) {
      chunk.sample_rate = frame->sample_rate();
      chunk.channels = frame->channels();
    }
    // Frame sizes are in bytes: 1920 bytes append 960 samples, counted over all channels.
    const int16_t* samples = reinterpret_cast<const int16_t*>(frame->data());
    chunk.pcm.insert(chunk.pcm.end(), samples, samples + frame->size() / sizeof(int16_t));
  }
  if (chunk.pcm.empty())
    return;
  ONLINE_LOG(kInfo, "OnSseEvent audio seq=%d pcm samples=%zu rate=%d ch=%d", seq, chunk.pcm.size(),
             chunk.sample_rate, chunk.channels);
  listener->OnOnlineAudioChunk(chunk);
}

void OnlineTTSPipeline::HandleSseFinish(uint64_t serial,
                                        int32_t sse_code,
                                        const SseResponse& response) {
  // Also makes completion a one-time report: the status is kReady after the first finish, so a
  // second one with the same serial is ignored.
  if (serial != request_serial_ || status() != kSynthesizing)
    return;
  ONLINE_LOG(kInfo,
             "OnSseFinish begin, sse_error_code=%d http_status=%ld header_count=%zu "
             "body_size=%zu",
             sse_code, static_cast<long>(response.http_status), response.headers.size(),
             response.body.size());
  if (!response.body.empty())
    ONLINE_LOG(kInfo, "OnSseFinish body=%s", response.body.c_str());
  bool is_event_stream = false;
  for (const auto& header : response.headers) {
    // HTTP header names are case-insensitive. The first match decides, and its value is searched
    // rather than compared because parameters such as a charset may follow the media type.
    if (base::EqualsCaseInsensitiveASCII(header.first, "content-type")) {
      is_event_stream =
          base::ToLowerASCII(header.second).find("text/event-stream") != std::string::npos;
      break;
    }
  }

  std::string message;
  int32_t result = ResultForTransportCode(sse_code, response.http_status, &message);
  std::string business_error;
  // A completed transfer can still carry an error: a 200 response of type application/json holds
  // no events, so its body is parsed for a business error. Other transport codes keep the result
  // derived from them.
  if ((sse_code == kSseOk || sse_code == kSseHttpError) && !is_event_stream) {
    BusinessError error = ParseBusinessError(response.body);
    if (error.found) {
      ONLINE_LOG(kError, "OnSseFinish server business error, http_status=%ld msg=%s",
                 static_cast<long>(response.http_status), error.message.c_str());
      result = error.result;
      message = error.message;
    } else {
      ONLINE_LOG(kError,
                 "OnSseFinish unexpected non-event-stream response, http_status=%ld body=%s",
                 static_cast<long>(response.http_status), response.body.c_str());
      result = kOnlineTtsServiceError;
      // Drops the transport's text, so the listener gets kOnlineTtsServiceError with an empty
      // message and the details stay in the log.
      message.clear();
    }
    business_error = message;
  }

  mirava::OggOpusReader::FrameList frames;
  // Covers a stream that closed without an IsEnd event. The tail has to be delivered before the
  // completion callback below; its sequence number is -1 because no event belongs to it.
  if (!ogg_reader_.Flush(&frames)) {
    audio_stream_error_ = true;
    ONLINE_LOG(kWarning, "OnSseFinish flush decoder failed, sse_error_code=%d", sse_code);
  }
  if (!frames.empty()) {
    ONLINE_LOG(kInfo, "OnSseFinish flush tail frames=%zu", frames.size());
    DeliverPcmFrames(frames, -1);
  }

  // A server error event decides the result, however the transfer ended:
  // stopped by the pipeline, or ended by the service closing the stream
  // before the event was handled (the finish was then already on its way,
  // and the decoder holds a stream the error cut short). Otherwise a
  // transfer the pipeline stopped itself ends as "stopped" (cancelled ones
  // never get here), and broken audio is a failure, also when the stream
  // ended by itself (cut inside an Ogg page).
  if (stop_reason_ == StopReason::kServerError) {
    result = server_error_code_.empty() ? kOnlineTtsServiceError
                                        : ResultForServiceErrorCode(server_error_code_);
    message = ServiceErrorText(server_error_code_, server_error_message_);
    if (message.empty())
      message = "server error event";
  } else if (result == kOnlineTtsOk && audio_stream_error_) {
    result = kOnlineTtsFailed;
    message = "invalid or incomplete Ogg Opus audio stream";
  }
  ONLINE_LOG(kInfo,
             "OnSseFinish sse_error_code=%d -> tts_code=%d, http_status=%ld, "
             "business_error=%s",
             sse_code, result, static_cast<long>(response.http_status), business_error.c_str());
  // This runs as a main-queue task and not on the client's worker, so destroying the client can
  // join that worker without a thread waiting for itself.
  sse_client_.reset();
  request_listener_.reset();
  // Set before the callback, so that a listener starting its next text from inside it finds the
  // pipeline ready.
  SetStatus(kReady);
  if (auto listener = listener_.lock())
    listener->OnOnlineSynthesizeCompleted(current_turn_id_, result, message);
}

}  // namespace sonaric
