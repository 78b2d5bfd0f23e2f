// TtsListenerForwarder: the synthesis pipeline's listener on the adaptor's
// behalf. For each event it reads the adaptor's current listener and, when
// there is one, hands it the event in the adaptor's flat form.
//
// Ownership: the adaptor owns it (shared) and outlives it in use: the
// pipeline holds it weakly and the adaptor releases it before the pipeline.
//
// Threads: events arrive on the JS thread. A listener may delete the adaptor
// from inside an event; the forwarder touches nothing after that call.
#ifndef SCRIPT_BINDING_TTS_LISTENER_FORWARDER_H_
#define SCRIPT_BINDING_TTS_LISTENER_FORWARDER_H_

#include <stdint.h>

#include <string>

#include "sdk/sonaric/tts/realtime_tts_listener.h"

namespace script {

class TtsPipelineAdaptor;

class TtsListenerForwarder : public sonaric::RealtimeTTSListener {
 public:
  explicit TtsListenerForwarder(TtsPipelineAdaptor* adaptor) : adaptor_(adaptor) {}
  ~TtsListenerForwarder() override = default;

  void onStarted() override;
  void onPlaybackProgress(const std::string& text_id, const std::string& text_slice) override;
  void onSynthesizedAudioFrame(const sonaric::TtsAudioChunk& chunk) override;
  void onCompleted(int32_t code, const std::string& message) override;

 private:
  TtsPipelineAdaptor* const adaptor_;
};

}  // namespace script

#endif  // SCRIPT_BINDING_TTS_LISTENER_FORWARDER_H_
