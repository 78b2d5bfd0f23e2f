/*
 * Wraps the synthesis pipeline in an interface of raw pointers and int32 results. Calls go down to
 * the pipeline with null strings and out-of-range modes replaced by defaults, while events come
 * back through a forwarder that asks this object for the current listener.
 */
#include "script_binding/tts_pipeline_adaptor.h"

#include "script_binding/tts_listener_forwarder.h"

namespace script {

namespace {

// Constructing a std::string from a null pointer is undefined behaviour, so null becomes empty
// text first.
const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

TtsPipelineAdaptor::TtsPipelineAdaptor()
    : pipeline_(std::make_shared<sonaric::RealtimeTTSPipeline>()) {}

TtsPipelineAdaptor::~TtsPipelineAdaptor() = default;

int32_t TtsPipelineAdaptor::SetListener(TtsAdaptorListener* listener) {
  std::shared_ptr<TtsListenerForwarder> forwarder;
  {
    base::AutoLock lock(lock_);
    listener_ = listener;
    // Created for the first non-null listener and then reused, since it reads listener_ at each
    // event.
    if (listener != nullptr && !forwarder_)
      forwarder_ = std::make_shared<TtsListenerForwarder>(this);
    forwarder = forwarder_;
  }
  // Called after lock_ is released, so a GetListener call made meanwhile does not wait on the
  // pipeline.
  if (listener != nullptr)
    pipeline_->SetListener(forwarder);
  else
    pipeline_->SetListener(std::weak_ptr<sonaric::RealtimeTTSListener>());
  return 0;
}

int32_t TtsPipelineAdaptor::Start(const TtsStartParams& params) {
  sonaric::TtsPipelineOptions options;
  // Unknown values fall back to 0: a mode of 3 or -1 becomes 0, as does an audioOutputMode of 3.
  options.mode = (params.mode == 1 || params.mode == 2) ? params.mode : 0;
  options.appId = OrEmpty(params.appId);
  options.userId = OrEmpty(params.userId);
  options.userSig = OrEmpty(params.userSig);
  options.voiceName = OrEmpty(params.voiceName);
  options.audioOutputMode =
      (params.audioOutputMode >= 0 && params.audioOutputMode <= 2) ? params.audioOutputMode : 0;
  return pipeline_->Start(options);
}

int32_t TtsPipelineAdaptor::Stop() {
  return pipeline_->Stop();
}

int32_t TtsPipelineAdaptor::Pause() {
  return pipeline_->Pause();
}

int32_t TtsPipelineAdaptor::Resume() {
  return pipeline_->Resume();
}

int32_t TtsPipelineAdaptor::Clear() {
  return pipeline_->Clear();
}

int32_t TtsPipelineAdaptor::AppendText(const char* text_id, const char* text, bool is_end) {
  return pipeline_->AppendText(OrEmpty(text_id), OrEmpty(text), is_end);
}

int32_t TtsPipelineAdaptor::SetVolume(float volume) {
  return pipeline_->SetVolume(volume);
}

int32_t TtsPipelineAdaptor::SetSpeed(float speed) {
  return pipeline_->SetSpeed(speed);
}

const char* TtsPipelineAdaptor::CallExperimentalAPI(const char* json) {
  // Kept in a member so that the returned pointer outlives this call; the next call overwrites the
  // text, so callers must copy it before then.
  experimental_result_ = pipeline_->CallExperimentalAPI(OrEmpty(json));
  return experimental_result_.c_str();
}

TtsAdaptorListener* TtsPipelineAdaptor::GetListener() {
  base::AutoLock lock(lock_);
  return listener_;
}

}  // namespace script
