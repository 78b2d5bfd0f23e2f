#include "sdk/sonaric/tts/offline/offline_tts_pipeline.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/ohos/js_thread_task_runner.h"
#include "mirava_base/logger/log_printf.h"

namespace sonaric {

std::shared_ptr<OfflineTTSPipeline> OfflineTTSPipeline::Create(
    std::weak_ptr<OfflineTTSPipelineListener> listener) {
  return std::make_shared<OfflineTTSPipeline>(std::move(listener));
}

OfflineTTSPipeline::OfflineTTSPipeline(std::weak_ptr<OfflineTTSPipelineListener> listener)
    : listener_(std::move(listener)), js_runner_(base::CreateJsThreadTaskRunner()) {}

void OfflineTTSPipeline::Initialize(const OfflineTTSConfig& config) {
  mirava::LogPrintfPlain(2, __FILE__, __LINE__,
                         "[sonaric-tts]offline synthesis not available in this build, voice=%s",
                         config.voice_name.c_str());
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<OfflineTTSPipelineListener> weak_listener) {
                                        if (auto listener = weak_listener.lock())
                                          listener->OnOfflinePipelineInitializeCompleted(
                                              kOfflineStatusEngineFailed, 0, 0);
                                      },
                                      listener_));
}

void OfflineTTSPipeline::Synthesize(const OfflineSynthesisRequest& request) {
  // Never initialised, so never asked; nothing to answer with.
  mirava::LogPrintfPlain(1, __FILE__, __LINE__,
                         "[sonaric-tts]offline synthesis not available, text_id=%s dropped",
                         request.text_id.c_str());
}

void OfflineTTSPipeline::Uninitialize() {}

RtfStatistics OfflineTTSPipeline::GetRtfStatistics() const {
  return RtfStatistics();
}

}  // namespace sonaric
