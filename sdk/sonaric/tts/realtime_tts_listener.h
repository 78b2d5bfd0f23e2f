// The records and listener interfaces of realtime synthesis: what the
// script layer hears from RealtimeTTSPipeline, and what the pipeline hears
// from its offline backend and its player. (The online backend's listener
// lives with it, in online/online_tts_pipeline.h.)
#ifndef SDK_SONARIC_TTS_REALTIME_TTS_LISTENER_H_
#define SDK_SONARIC_TTS_REALTIME_TTS_LISTENER_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace sonaric {

// What RealtimeTTSPipeline::Start takes.
struct TtsPipelineOptions {
  // 0 online, 1 offline, 2 both.
  int32_t mode = 0;
  // The online credential; required in modes 0 and 2. userSig is a secret:
  // it is never logged.
  std::string appId;
  std::string userId;
  std::string userSig;
  std::string voiceName;
  // 0 play only, 1 PCM callback only, 2 play and PCM callback.
  int32_t audioOutputMode = 0;
};

// One piece of synthesized audio: the unit of playout and of
// onSynthesizedAudioFrame.
struct TtsAudioChunk {
  // Signed 16-bit little-endian interleaved samples; may be empty.
  std::vector<uint8_t> pcm;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bit_width = 16;
  // The caller's text id, and the piece of its text this chunk speaks.
  std::string text_id;
  std::string text_slice;
  // Fraction of the request's text spoken up to the end of this chunk.
  double progress = 0.0;
  // The run's turn the chunk was synthesized in: once a stop or clear moved
  // the turn on, the chunk reaches no listener.
  uint32_t turn = 0;
};

// One request of the text queue: whole sentences (or, once the input is
// closed, the rest of the text) under the text id of the append that
// completed them, tagged with the run's turn when it was queued.
struct TtsSynthesisRequest {
  std::string text_id;
  std::string text;
  bool is_end = false;
  uint32_t turn = 0;
};

// Implemented by the script layer. Every call arrives on the JS thread; the
// pipeline holds its listener weakly.
class RealtimeTTSListener {
 public:
  virtual ~RealtimeTTSListener() = default;

  virtual void onStarted() = 0;
  virtual void onPlaybackProgress(const std::string& text_id, const std::string& text_slice) = 0;
  virtual void onSynthesizedAudioFrame(const TtsAudioChunk& chunk) = 0;
  // Exactly once per run: 0 when all text was done or the run was stopped,
  // else the failure's code.
  virtual void onCompleted(int32_t code, const std::string& message) = 0;
};

// Audio of the offline backend. |text_id| is "<turn>#<caller's text id>".
struct OfflineAudioChunk {
  std::string text_id;
  std::string text_slice;
  double progress = 0.0;
  std::vector<int16_t> pcm;
  int32_t sample_rate = 0;
  int32_t channels = 0;
};

// Work of one offline slice or request, durations in microseconds.
struct SynthesisPerf {
  int64_t frontend_us = 0;   // normalisation, segmentation, group conversion
  int64_t inference_us = 0;  // duration preflight, group synthesis, post-processing
  int64_t vexa_us = 0;       // inside the neural-network runtime
  int64_t total_us = 0;      // wall time of the engine call
  int64_t sample_count = 0;  // 16-bit samples produced
  int64_t group_count = 0;   // synthesis groups that produced audio
};

// The offline pipeline's answers, each posted to the JS thread.
class OfflineTTSPipelineListener {
 public:
  virtual ~OfflineTTSPipelineListener() = default;
  virtual void OnOfflinePipelineInitializeCompleted(int32_t status,
                                                    int32_t sample_rate,
                                                    int32_t channels) = 0;
  virtual void OnAudioChunk(OfflineAudioChunk chunk) = 0;
  virtual void OnSynthesizeCompleted(const std::string& text_id,
                                     int32_t status,
                                     const SynthesisPerf& perf) = 0;
};

// The answer to a player's pull: at most the asked duration of one chunk.
struct TtsPlayoutSlice {
  std::vector<uint8_t> pcm;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  // Nothing is queued and nothing more will come: playback may end.
  bool all_synthesized = false;
};

// The player's questions to the pipeline, asked on the audio engine's
// playout thread, and its reports, made on the main queue.
class RealtimeTTSPlayerListener {
 public:
  virtual ~RealtimeTTSPlayerListener() = default;
  virtual TtsPlayoutSlice PullAudio(int32_t duration_ms) = 0;
  // Everything pulled has been played (main queue).
  virtual void OnPlaybackCompleted() = 0;
  // The speaker could not be started (|message| says why): nothing pulls
  // the queue until the player is initialised again (main queue).
  virtual void OnPlaybackFailed(const std::string& message) = 0;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_REALTIME_TTS_LISTENER_H_
