// The pipeline without its backends: argument checks, results and the run's
// start and stop follow the full pipeline, and reports travel the same road
// to the listener; text goes nowhere and no audio is made.
#include "sdk/sonaric/tts/realtime_tts_pipeline.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/ohos/js_thread_task_runner.h"
#include "mirava_base/core/base_initializer.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/logger/log_printf.h"

namespace sonaric {

namespace {

// The first SDK object of the process runs the base initialiser.
base::scoped_refptr<base::TaskRunner> InitializeBaseAndMakeJsRunner() {
  mirava::BaseInitializer::Initialize(mirava::BaseInitializer());
  return base::CreateJsThreadTaskRunner();
}

}  // namespace

RealtimeTTSPipeline::RealtimeTTSPipeline() : js_runner_(InitializeBaseAndMakeJsRunner()) {}

RealtimeTTSPipeline::~RealtimeTTSPipeline() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts]~RealtimeTTSPipeline this=%p",
                         static_cast<void*>(this));
}

int32_t RealtimeTTSPipeline::SetListener(std::weak_ptr<RealtimeTTSListener> listener) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts-api]SetListener");
  base::AutoLock lock(listener_lock_);
  listener_ = std::move(listener);
  return 0;
}

int32_t RealtimeTTSPipeline::Start(const TtsPipelineOptions& options) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                         "[sonaric-tts-api]Start sdkVersion=%s mode=%d voiceName=%s "
                         "audioOutputMode=%d",
                         mirava::GetSdkVersion().c_str(), options.mode, options.voiceName.c_str(),
                         options.audioOutputMode);
  if (options.voiceName.empty()) {
    mirava::LogPrintfPlain(2, __FILE__, __LINE__,
                           "[sonaric-tts]start invalid param: empty voiceName");
    return 2;
  }
  if ((options.mode == 0 || options.mode == 2) &&
      (options.appId.empty() || options.userId.empty() || options.userSig.empty())) {
    mirava::LogPrintfPlain(2, __FILE__, __LINE__,
                           "[sonaric-tts]start invalid param: online credential invalid, mode=%d",
                           options.mode);
    return 2;
  }
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts]DoStart");
  if (state_ != kIdle) {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__, "[sonaric-tts]DoStart invalid state: %d, ignore",
                           state_.load());
    return 1;
  }
  mode_ = options.mode;
  audio_output_mode_ = options.audioOutputMode;
  end_received_ = false;
  SetState(kStarting);
  // Nothing to initialise: the run is started at once.
  SetState(kStarted);
  NotifyStarted();
  return 0;
}

int32_t RealtimeTTSPipeline::Stop() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts-api]Stop");
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts]DoStop");
  if (state_ == kIdle)
    return 0;
  end_received_ = false;
  NotifyCompleted(0, "stopped");
  SetState(kIdle);
  return 0;
}

int32_t RealtimeTTSPipeline::Pause() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts-api]Pause");
  return 3;
}

int32_t RealtimeTTSPipeline::Resume() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts-api]Resume");
  return 3;
}

int32_t RealtimeTTSPipeline::Clear() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts-api]Clear");
  end_received_ = false;
  return 0;
}

int32_t RealtimeTTSPipeline::AppendText(const std::string& text_id,
                                        const std::string& text,
                                        bool is_end) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                         "[sonaric-tts-api]AppendText textId=%s textLength=%zu isEnd=%d",
                         text_id.c_str(), text.size(), is_end ? 1 : 0);
  if (text.empty() && !is_end) {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__, "[sonaric-tts]appendText empty text, reject");
    return 2;
  }
  if (state_ == kIdle) {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__, "[sonaric-tts]appendText invalid state: %d",
                           state_.load());
    return 1;
  }
  if (end_received_) {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__, "[sonaric-tts]appendText after end, reject");
    return 1;
  }
  end_received_ = is_end;
  return 0;
}

int32_t RealtimeTTSPipeline::SetVolume(float volume) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts-api]SetVolume volume=%f",
                         static_cast<double>(volume));
  volume_ = volume;
  return 0;
}

int32_t RealtimeTTSPipeline::SetSpeed(float speed) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts-api]SetSpeed speed=%f",
                         static_cast<double>(speed));
  // Written so that NaN is refused too.
  if (!(speed >= kMinSpeed && speed <= kMaxSpeed)) {
    mirava::LogPrintfPlain(
        2, __FILE__, __LINE__, "[sonaric-tts]SetSpeed invalid speed=%f, valid range is [%f, %f]",
        static_cast<double>(speed), static_cast<double>(kMinSpeed), static_cast<double>(kMaxSpeed));
    return 2;
  }
  speed_ = speed;
  return 0;
}

std::string RealtimeTTSPipeline::CallExperimentalAPI(const std::string& json) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                         "[sonaric-tts-api]CallExperimentalAPI jsonParams=%s", json.c_str());
  return "";
}

void RealtimeTTSPipeline::DeliverAudioFrame(const TtsAudioChunk& chunk) {
  js_runner_->PostTask(FROM_HERE,
                       base::BindOnce(
                           [](std::weak_ptr<RealtimeTTSPipeline> weak_self, TtsAudioChunk chunk) {
                             auto self = weak_self.lock();
                             if (!self)
                               return;
                             if (auto listener = self->GetListener())
                               listener->onSynthesizedAudioFrame(chunk);
                           },
                           weak_from_this(), chunk));
}

void RealtimeTTSPipeline::NotifyPlaybackProgress(const std::string& text_id,
                                                 const std::string& text_slice) {
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<RealtimeTTSPipeline> weak_self,
                                         std::string text_id, std::string text_slice) {
                                        auto self = weak_self.lock();
                                        if (!self)
                                          return;
                                        if (auto listener = self->GetListener())
                                          listener->onPlaybackProgress(text_id, text_slice);
                                      },
                                      weak_from_this(), text_id, text_slice));
}

void RealtimeTTSPipeline::SetState(int32_t state) {
  const int32_t old_state = state_.exchange(state);
  if (old_state != state) {
    mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-tts]state change: %d -> %d", old_state,
                           state);
  }
}

void RealtimeTTSPipeline::NotifyStarted() {
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<RealtimeTTSPipeline> weak_self) {
                                        auto self = weak_self.lock();
                                        if (!self)
                                          return;
                                        if (auto listener = self->GetListener())
                                          listener->onStarted();
                                      },
                                      weak_from_this()));
}

void RealtimeTTSPipeline::NotifyCompleted(int32_t code, const std::string& message) {
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<RealtimeTTSPipeline> weak_self, int32_t code,
                                         std::string message) {
                                        auto self = weak_self.lock();
                                        if (!self)
                                          return;
                                        if (auto listener = self->GetListener())
                                          listener->onCompleted(code, message);
                                      },
                                      weak_from_this(), code, message));
}

std::shared_ptr<RealtimeTTSListener> RealtimeTTSPipeline::GetListener() {
  base::AutoLock lock(listener_lock_);
  return listener_.lock();
}

}  // namespace sonaric
