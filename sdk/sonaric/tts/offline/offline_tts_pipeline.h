// OfflineTTSPipeline: on-device synthesis, the realtime pipeline's offline
// backend. It binds the common and voice folders through the model file
// manager, loads the synthesis engine (tts_engine.h) on its own worker
// thread, cuts every request into sentence slices and synthesizes them one
// slice per task, so that cancellation and new requests are handled between
// slices.
//
//   auto offline = OfflineTTSPipeline::Create(weak_listener);
//   offline->Initialize(config);   // -> OnOfflinePipelineInitializeCompleted
//   offline->Synthesize(request);  // -> OnAudioChunk..., OnSynthesizeCompleted
//   offline->Uninitialize();       // queued and running work is dropped
//   offline.reset();               // the last handle: Destroy
//
// Requests carry the generation they were posted in; Uninitialize and
// Destroy advance it, and every queued request, chunk and completion of an
// older generation is dropped without a callback, even one already posted
// to the JS thread.
//
// Threads: every operation may be called from any thread and only posts to
// the worker queue (purpose 111), except GetRtfStatistics, which answers on
// the calling thread. Listener calls run on the JS thread.
// Ownership: Create hands out a shared handle; when its last reference goes
// the pipeline is destroyed (Destroy), and the pipeline object itself is
// deleted on its worker thread once no queued task holds it. The listener is
// held weakly.
// Errors: initialisation answers an OfflineStatus; a request answers one
// completion with 0 or its internal status (1 not initialized, 2 invalid
// request, 4 split or synthesis failure); a text with only white space is a
// success without audio.
//
// Departures from the documented behaviour:
// - Request statuses. Described: every request completes with status 0,
//   also when it failed; the failure is only logged as a warning ("synthesis
//   failed internally, return success to client, ..."). Here a failed
//   request completes with its internal status (1 not initialized, 2
//   invalid request, 4 split or synthesis failure), which the realtime
//   pipeline ends the run with ("offline synthesize failed"); a text with
//   only white space is a success without audio. Why: a failure reported as
//   success dropped that request's audio with no word to the application,
//   and the realtime pipeline's handling of a failed request could never
//   run (earlier fixes rely on the status: a failed slice reads 4).
// - Model files that cannot be had. Described: Initialize asks the model
//   file manager for both ids and waits for the two answers. Here, with
//   model files off, it reports status 3 at once ("OfflineTTS model files
//   are off (model table disabled), ids:%d,%d"), and when the manager
//   refuses a request it withdraws those it made and reports 3 ("OfflineTTS
//   model file request refused, id:%d"). Why: a refused request is never
//   answered, so the pipeline stayed initialising and the run neither
//   started nor ended.
#ifndef SDK_SONARIC_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_
#define SDK_SONARIC_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/memory/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "base/time/tick_clock.h"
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

// Request statuses of OnSynthesizeCompleted besides 0.
enum OfflineRequestStatus : int32_t {
  kOfflineRequestNotInitialized = 1,
  kOfflineRequestInvalid = 2,
  kOfflineRequestFailed = 4,  // split or synthesis failure
};

struct OfflineTTSConfig {
  std::string common_resource_path;
  std::string voice_resource_path;
  std::string voice_name;  // "velora" or "kadmir"

  bool operator==(const OfflineTTSConfig& other) const {
    return common_resource_path == other.common_resource_path &&
           voice_resource_path == other.voice_resource_path && voice_name == other.voice_name;
  }
  bool operator!=(const OfflineTTSConfig& other) const { return !(*this == other); }
};

struct OfflineSynthesisRequest {
  std::string text_id;  // echoed in every answer
  std::string text;     // UTF-8
  float speed = 1.0f;
  float volume = 1.0f;
};

// Real-time factors of the slices synthesized so far. Levels: 0 unknown (no
// audio yet), 1 good (below 0.9), 2 medium (below 1.0), 3 poor (below 1.3),
// 4 very poor.
struct RtfStatistics {
  double avg_rtf = 0.0;
  double p99_rtf = 0.0;
  int32_t avg_level = 0;
  int32_t p99_level = 0;
};

// "unknown", "good", "medium", "poor", "very_poor"; "unknown" outside 0-4.
const char* RtfLevelName(int32_t level);

class OfflineTTSPipeline {
 public:
  // |js_runner| runs the listener calls; null means the JS thread (tests
  // hand in a thread of their own). |clock| (not owned, outlives the
  // pipeline; null: the monotonic clock) times the engine's work and spaces
  // the "slow" performance lines.
  static std::shared_ptr<OfflineTTSPipeline> Create(
      std::weak_ptr<OfflineTTSPipelineListener> listener,
      base::scoped_refptr<base::TaskRunner> js_runner = nullptr,
      const base::TickClock* clock = nullptr);
  ~OfflineTTSPipeline();  // Destroy
  OfflineTTSPipeline(const OfflineTTSPipeline&) = delete;
  OfflineTTSPipeline& operator=(const OfflineTTSPipeline&) = delete;

  void Initialize(const OfflineTTSConfig& config);
  void Synthesize(const OfflineSynthesisRequest& request);
  // Cancels every queued and running request without a callback; the
  // engine stays loaded.
  void Uninitialize();
  RtfStatistics GetRtfStatistics() const;

  class Core;

 private:
  explicit OfflineTTSPipeline(std::shared_ptr<Core> core);

  const std::shared_ptr<Core> core_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_
