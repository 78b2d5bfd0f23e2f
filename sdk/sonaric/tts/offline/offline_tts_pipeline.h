// OfflineTTSPipeline: on-device synthesis, the realtime pipeline's offline
// backend.
//
//   auto offline = OfflineTTSPipeline::Create(weak_listener);
//   offline->Initialize(config);  // -> OnOfflinePipelineInitializeCompleted
//   offline->Synthesize(request); // -> OnAudioChunk..., OnSynthesizeCompleted
//   offline->Uninitialize();      // queued and running work is dropped
//
// This build carries no on-device synthesis engine: every initialisation
// fails with kOfflineStatusEngineFailed and Synthesize answers nothing, so a
// run never takes silence for success.
//
// Threads: any thread; every listener call is posted to the JS thread.
// Ownership: shared; the listener is held weakly.
#ifndef SDK_SONARIC_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_
#define SDK_SONARIC_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/memory/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "sdk/sonaric/tts/realtime_tts_listener.h"

namespace sonaric {

// Initialisation statuses.
enum OfflineStatus : int32_t {
  kOfflineStatusOk = 0,
  kOfflineStatusBusy = 1,           // already initialised or initialising
  kOfflineStatusInvalidConfig = 2,  // unknown voice, empty folder
  kOfflineStatusMissingModel = 3,   // missing or invalid model or resource file
  kOfflineStatusEngineFailed = 4,   // the engine failed to initialise
};

struct OfflineTTSConfig {
  std::string common_resource_path;
  std::string voice_resource_path;
  std::string voice_name;

  bool operator==(const OfflineTTSConfig& other) const {
    return common_resource_path == other.common_resource_path &&
           voice_resource_path == other.voice_resource_path && voice_name == other.voice_name;
  }
  bool operator!=(const OfflineTTSConfig& other) const { return !(*this == other); }
};

struct OfflineSynthesisRequest {
  std::string text_id;
  std::string text;
  float speed = 1.0f;
  float volume = 1.0f;
};

// Real-time factors of the requests synthesized so far; level 0 when there
// were none, else 1 (fastest) to 4.
struct RtfStatistics {
  double average_rtf = 0.0;
  double p99_rtf = 0.0;
  int32_t level = 0;
};

class OfflineTTSPipeline {
 public:
  // False while the build has no on-device engine.
  static constexpr bool kEngineAvailable = false;

  static std::shared_ptr<OfflineTTSPipeline> Create(
      std::weak_ptr<OfflineTTSPipelineListener> listener);

  explicit OfflineTTSPipeline(std::weak_ptr<OfflineTTSPipelineListener> listener);
  OfflineTTSPipeline(const OfflineTTSPipeline&) = delete;
  OfflineTTSPipeline& operator=(const OfflineTTSPipeline&) = delete;

  void Initialize(const OfflineTTSConfig& config);
  void Synthesize(const OfflineSynthesisRequest& request);
  void Uninitialize();
  RtfStatistics GetRtfStatistics() const;

 private:
  const std::weak_ptr<OfflineTTSPipelineListener> listener_;
  const base::scoped_refptr<base::TaskRunner> js_runner_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_
