// The recognizer without its engine: the start, feed and stop sequence runs
// on the main dispatch queue as the full recognizer's does, and the events it
// can report honestly (started, the volume of pushed audio, stopped) reach
// the listener. Recognition itself is not part of this build.
#include "sdk/sonaric/asr/kq_realtime_asr_impl.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/values.h"
#include "mirava_base/config_center/private_config_command.h"
#include "mirava_base/core/base_initializer.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/logger/log_printf.h"

namespace sonaric {

namespace {

// 0 for silence up to 100 for a full-scale peak, linear in the amplitude.
int32_t PeakToVolume(const std::vector<int16_t>& samples) {
  int32_t peak = 0;
  for (int16_t sample : samples)
    peak = std::max(peak, abs(static_cast<int32_t>(sample)));
  return std::min<int32_t>(100, peak * 100 / 32767);
}

// The first SDK object of the process runs the base initialiser.
base::scoped_refptr<base::TaskRunner> InitializeBaseAndMakeJsRunner() {
  mirava::BaseInitializer::Initialize(mirava::BaseInitializer());
  return base::CreateJsThreadTaskRunner();
}

}  // namespace

KQRealtimeASRImpl::KQRealtimeASRImpl() : js_runner_(InitializeBaseAndMakeJsRunner()) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                         "[sonaric-asr]KQRealtimeASRImpl created, SDK version: %s",
                         mirava::GetSdkVersion().c_str());
}

KQRealtimeASRImpl::~KQRealtimeASRImpl() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-asr]KQRealtimeASRImpl destroyed");
}

void KQRealtimeASRImpl::SetListener(std::shared_ptr<RealtimeASRListener> listener) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-asr]%s", "SetListener");
  base::AutoLock lock(listener_lock_);
  listener_ = listener;
}

int32_t KQRealtimeASRImpl::Start(const RealtimeASRParams& params) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                         "[sonaric-asr]%s sdk_app_id:%s user_sig_len:%zu voice_id:%s "
                         "source_language:%s enable_custom_capture:%s "
                         "experimental_request_params:%s",
                         "Start", params.sdkAppId.c_str(), params.userSig.size(),
                         params.voiceId.c_str(), params.sourceLanguage.c_str(),
                         params.enableCustomCapture ? "true" : "false", "");
  accepting_audio_ = true;
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<KQRealtimeASRImpl> weak_self, RealtimeASRParams params) {
                       if (auto self = weak_self.lock())
                         self->DoStart(std::move(params));
                     },
                     weak_from_this(), params));
  return 0;
}

void KQRealtimeASRImpl::FeedPcmData(const int16_t* data,
                                    size_t length,
                                    uint32_t sample_rate,
                                    uint32_t channels) {
  if (feed_log_limiter_.Check()) {
    mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                           "[sonaric-asr]%s length:%zu sample_rate:%u channels:%u", "FeedPcmData",
                           length, sample_rate, channels);
  }
  if (data == nullptr || length == 0 || sample_rate == 0 || channels == 0 || !accepting_audio_)
    return;
  // The caller's buffer is not used after return.
  std::vector<int16_t> samples(data, data + length);
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<KQRealtimeASRImpl> weak_self, std::vector<int16_t> samples) {
                       if (auto self = weak_self.lock())
                         self->DoFeedPcm(std::move(samples));
                     },
                     weak_from_this(), std::move(samples)));
}

void KQRealtimeASRImpl::Stop() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-asr]%s", "Stop");
  accepting_audio_ = false;
  // Checked on the queue, after any start posted before it.
  mirava::PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce(
                                                   [](std::weak_ptr<KQRealtimeASRImpl> weak_self) {
                                                     if (auto self = weak_self.lock())
                                                       self->DoStop();
                                                   },
                                                   weak_from_this()));
}

std::string KQRealtimeASRImpl::callExperimentalAPI(const std::string& json) {
  std::optional<base::Value> command = base::JsonReader::Read(json.data(), json.size());
  if (!command || command->type() != base::Value::Type::kDictionary) {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__,
                           "[sonaric-asr]callExperimentalAPI invalid json: %s", json.c_str());
    return "";
  }
  const std::string* api = command->FindStringKey("api");
  if (api == nullptr) {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__,
                           "[sonaric-asr]callExperimentalAPI missing 'api': %s", json.c_str());
    return "";
  }
  const base::Value* params = command->FindDictKey("params");
  if (params == nullptr) {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__, "[sonaric-asr]%s missing 'params': %s",
                           api->c_str(), json.c_str());
    return "";
  }
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-asr]callExperimentalAPI json: %s",
                         json.c_str());
  if (*api == "setPrivateConfig") {
    mirava::ApplyPrivateConfigCommand(*params);
  } else {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__,
                           "[sonaric-asr]callExperimentalAPI unknown api: %s", api->c_str());
  }
  return "";
}

void KQRealtimeASRImpl::DoStart(RealtimeASRParams params) {
  if (is_running_)
    return;
  is_running_ = true;
  voice_id_ = std::move(params.voiceId);
  NotifyRealtimeASRStarted(voice_id_);
}

void KQRealtimeASRImpl::DoFeedPcm(std::vector<int16_t> samples) {
  if (!is_running_)
    return;
  NotifyRealtimeASRVolume(PeakToVolume(samples));
}

void KQRealtimeASRImpl::DoStop() {
  if (!is_running_)
    return;
  is_running_ = false;
  NotifyStopped();
}

void KQRealtimeASRImpl::NotifyRealtimeASRStarted(const std::string& voice_id) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-asr]%s voice_id:%s",
                         "NotifyRealtimeASRStarted", voice_id.c_str());
  js_runner_->PostTask(FROM_HERE,
                       base::BindOnce(
                           [](std::weak_ptr<KQRealtimeASRImpl> weak_self, std::string voice_id) {
                             auto self = weak_self.lock();
                             if (!self)
                               return;
                             if (auto listener = self->GetListener())
                               listener->onRealtimeASRStarted(voice_id);
                           },
                           weak_from_this(), voice_id));
}

void KQRealtimeASRImpl::NotifyRealtimeASRVolume(int32_t volume) {
  js_runner_->PostTask(FROM_HERE,
                       base::BindOnce(
                           [](std::weak_ptr<KQRealtimeASRImpl> weak_self, int32_t volume) {
                             auto self = weak_self.lock();
                             if (!self)
                               return;
                             if (auto listener = self->GetListener())
                               listener->onRealtimeASRVolume(volume);
                           },
                           weak_from_this(), volume));
}

void KQRealtimeASRImpl::NotifyStopped() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-asr]NotifyStopped");
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<KQRealtimeASRImpl> weak_self) {
                                        auto self = weak_self.lock();
                                        if (!self)
                                          return;
                                        if (auto listener = self->GetListener())
                                          listener->onRealtimeASRStopped();
                                      },
                                      weak_from_this()));
}

std::shared_ptr<RealtimeASRListener> KQRealtimeASRImpl::GetListener() {
  base::AutoLock lock(listener_lock_);
  return listener_.lock();
}

}  // namespace sonaric
