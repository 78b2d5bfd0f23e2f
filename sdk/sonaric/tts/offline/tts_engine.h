// TtsEngine: one voice's on-device synthesis, text to 16-bit mono PCM. It
// owns the text frontend with its Chinese and English converters, the VITS
// synthesizer and the F0 denoise post-processor; a call normalises the text,
// cuts it into synthesis groups, converts each group to tokens, repairs
// abnormal pauses, runs the model, post-processes the group's audio and
// appends it to the result.
//
//   std::unique_ptr<TtsEngine> engine = TtsEngine::Create();   // empty
//   if (engine->Initialize(config) != 0) ...                   // logged
//   TtsSynthesisResult result;
//   if (engine->Synthesize(slice_text, options, &result) != 0) ...  // logged
//
// An engine is empty until Initialize succeeds and keeps its voice from
// then on; a failed Initialize leaves it empty, so it may be tried again.
// Once the process is winding down, Initialize stops before the next model
// file it would decipher and fails (internal/resources/model_file_gate.h).
//
// Threads: not thread-safe; the offline pipeline calls it from its one
// worker thread.
// Errors: 0 or -1, each failure logged once at error level through
// OfflineTTSLog; warnings (F0 bypass, long-PAD trim) keep a call going. A
// failed synthesis leaves the result reset or partly filled.
//
// Departures from the documented behaviour:
// - A text with nothing to say. Described: a text that normalises to
//   nothing or to white space alone (a full-width or non-breaking space, a
//   line separator, a "- " bullet) fails ("text is empty after
//   normalization", "text produced no synthesis segments"). Here it
//   succeeds without audio, as a text whose groups hold nothing
//   pronounceable does. Why: the offline pipeline dropped the rest of its
//   request, and a request whose audio had all been delivered ended as
//   failed.
// - No deciphering once the process winds down. Described: Initialize loads
//   the common pack and the graph files without such a check. Here, once
//   the process winds down, it stops before the next file is deciphered and
//   fails (logged at info level). Why: the exit tears down the TLS library
//   that deciphers while the synthesis thread may still be loading, and the
//   wind-down parks that thread only after its running task.
#ifndef SDK_SONARIC_TTS_OFFLINE_TTS_ENGINE_H_
#define SDK_SONARIC_TTS_OFFLINE_TTS_ENGINE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"

#include "sdk/sonaric/tts/realtime_tts_listener.h"

namespace sonaric {

struct TtsEngineConfig {
  std::string model_dir;  // the voice folder
  std::string voice_name;
  std::string frontend_resource_dir;  // the folder holding the common resources
  int32_t num_inference_threads = 1;
  bool use_local_pool_allocator = false;
  // 0 (the configuration's rate, file names without a rate suffix), 16000 or
  // 22050.
  int32_t model_sample_rate = 0;
};

struct TtsSynthesisOptions {
  float speed = 1.0f;
  float volume = 1.0f;
  bool pause_repair_enabled = true;
  int32_t pause_threshold_frames = 18;
  float phone_scale = 0.7f;
  float pad_scale = 0.7f;
  bool f0_postprocess_enabled = false;
};

struct TtsSynthesisResult {
  std::vector<int16_t> pcm;  // mono
  int32_t sample_rate = 0;
  int32_t channels = 1;
  SynthesisPerf perf;
};

class TtsEngine {
 public:
  // |clock| (not owned, outlives the engine; null: the monotonic clock)
  // times the durations of SynthesisPerf, the runtime's own excepted.
  static std::unique_ptr<TtsEngine> Create(const base::TickClock* clock = nullptr);
  ~TtsEngine();
  TtsEngine(const TtsEngine&) = delete;
  TtsEngine& operator=(const TtsEngine&) = delete;

  // Fails on an engine that already holds a voice (which it keeps).
  int Initialize(const TtsEngineConfig& config);
  int Synthesize(const std::string& text,
                 const TtsSynthesisOptions& options,
                 TtsSynthesisResult* result);

  // The synthesizer's output rate; 0 while empty.
  int32_t SampleRate() const;
  bool IsInitialized() const { return loaded_ != nullptr; }

 private:
  struct Loaded;
  explicit TtsEngine(const base::TickClock* clock);

  const base::TickClock* const clock_;
  std::unique_ptr<Loaded> loaded_;
};

// Appends |samples| as 16-bit PCM scaled by |volume|: volume 0 gives zeros,
// a non-finite sample 0, and volume x sample x 32768 is held to
// [-32768, 32767] and rounded half away from zero.
void AppendPcm16(const std::vector<float>& samples, float volume, std::vector<int16_t>* out);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_TTS_ENGINE_H_
