// The records and the listener interface of realtime synthesis, shared by
// RealtimeTTSPipeline and the script layer that listens to it.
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
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bit_width = 16;
  // The caller's text id, and the piece of its text this chunk speaks.
  std::string text_id;
  std::string text_slice;
  // Fraction of the request's text spoken up to the end of this chunk.
  double progress = 0.0;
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

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_REALTIME_TTS_LISTENER_H_
