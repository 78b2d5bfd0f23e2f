// TtsPipelineAdaptor: the flat, C-style face of the synthesis pipeline that
// the script class VAVodeviruRAVOrud talks to. It owns the
// sonaric::RealtimeTTSPipeline and translates between plain records and C
// strings on its side and the pipeline's options, chunks and std::strings on
// the other. The pipeline reports to a TtsListenerForwarder, which hands each
// event to whichever TtsAdaptorListener the adaptor currently has.
//
// Ownership: the script object owns the adaptor (and, separately, its
// listener, which the adaptor only points to); the adaptor owns the pipeline
// and the forwarder. Deleting the adaptor releases both without stopping the
// pipeline; its reports are then dropped.
//
// Threads: JS thread only; the listener's events arrive there too.
//
// Results: the pipeline's result codes (0 success; see
// sdk/sonaric/tts/realtime_tts_pipeline.h).
#ifndef SCRIPT_BINDING_TTS_PIPELINE_ADAPTOR_H_
#define SCRIPT_BINDING_TTS_PIPELINE_ADAPTOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/synchronization/lock.h"
#include "sdk/sonaric/tts/realtime_tts_pipeline.h"

namespace script {

class TtsListenerForwarder;

// The start options; the pointers point into strings that live for the call.
struct TtsStartParams {
  // 1 or 2 kept, any other value 0 (online).
  int32_t mode = 0;
  // Null when the options had no "online" object (or no such string).
  const char* appId = nullptr;
  const char* userId = nullptr;
  const char* userSig = nullptr;
  const char* voiceName = "";
  // 1 or 2 kept, any other value 0 (play only).
  int32_t audioOutputMode = 0;
};

// One synthesized chunk as the adaptor's listener sees it; the pointers are
// valid for the duration of the event only.
struct TtsAudioFrame {
  // Null when the chunk is empty.
  const uint8_t* pcmData = nullptr;
  uint32_t pcmDataSize = 0;
  uint32_t sampleRate = 0;
  uint32_t channelCount = 0;
  uint32_t bitWidth = 0;
  const char* textId = "";
  const char* textSlice = "";
  double progress = 0.0;
};

// The adaptor-level listener, implemented by the script class's holder.
class TtsAdaptorListener {
 public:
  virtual ~TtsAdaptorListener() = default;

  virtual void onStarted() = 0;
  virtual void onPlaybackProgress(const char* text_id, const char* text_slice) = 0;
  virtual void onSynthesizedAudioFrame(const TtsAudioFrame& frame) = 0;
  virtual void onCompleted(int32_t code, const char* message) = 0;
};

class TtsPipelineAdaptor {
 public:
  // Makes the pipeline.
  TtsPipelineAdaptor();
  virtual ~TtsPipelineAdaptor();

  TtsPipelineAdaptor(const TtsPipelineAdaptor&) = delete;
  TtsPipelineAdaptor& operator=(const TtsPipelineAdaptor&) = delete;

  // |listener| (not owned; null detaches) receives the pipeline's events
  // from now on. Answers 0.
  virtual int32_t SetListener(TtsAdaptorListener* listener);
  virtual int32_t Start(const TtsStartParams& params);
  virtual int32_t Stop();
  virtual int32_t Pause();
  virtual int32_t Resume();
  virtual int32_t Clear();
  // Null strings read as "".
  virtual int32_t AppendText(const char* text_id, const char* text, bool is_end);
  virtual int32_t SetVolume(float volume);
  virtual int32_t SetSpeed(float speed);
  // The answer stays valid until the next call (or the adaptor's end).
  virtual const char* CallExperimentalAPI(const char* json);

  // The current listener; the forwarder reads it for each event.
  TtsAdaptorListener* GetListener();

  sonaric::RealtimeTTSPipeline* pipeline() const { return pipeline_.get(); }

 private:
  // Destroyed in reverse order: the forwarder before the pipeline.
  const std::shared_ptr<sonaric::RealtimeTTSPipeline> pipeline_;
  base::Lock lock_;
  std::shared_ptr<TtsListenerForwarder> forwarder_;  // guarded by |lock_|
  TtsAdaptorListener* listener_ = nullptr;           // guarded by |lock_|
  std::string experimental_result_;
};

}  // namespace script

#endif  // SCRIPT_BINDING_TTS_PIPELINE_ADAPTOR_H_
