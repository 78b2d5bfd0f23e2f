// The records and the listener interface of streaming recognition, shared by
// the recognizer (KQRealtimeASRImpl) and the script layer that listens to it.
#ifndef SDK_SONARIC_ASR_REALTIME_ASR_LISTENER_H_
#define SDK_SONARIC_ASR_REALTIME_ASR_LISTENER_H_

#include <stdint.h>

#include <string>

namespace sonaric {

// What the application passes to KQRealtimeASRImpl::Start.
struct RealtimeASRParams {
  std::string sdkAppId;
  // A credential: logged only by its length.
  std::string userSig;
  std::string voiceId;
  std::string sourceLanguage;
  // True when the application feeds the audio itself (FeedPcmData) instead
  // of the microphone.
  bool enableCustomCapture = false;
};

// One recognition result as the listener receives it. Times are
// milliseconds on the recognition's timeline; -1 when unknown.
struct RealtimeASRMessage {
  std::string segmentId;
  std::string sourceText;
  bool isCompleted = false;
  int32_t speakerId = -1;
  int32_t startTime = -1;
  int32_t endTime = -1;
  std::string extraInfo;
};

// Implemented by whoever listens to a recognizer. Every call arrives on the
// JS thread; the recognizer holds its listener weakly, so a listener that is
// gone simply misses the events.
class RealtimeASRListener {
 public:
  virtual ~RealtimeASRListener() = default;

  virtual void onRealtimeASRStarted(const std::string& voice_id) = 0;
  virtual void onReceiveRealtimeASRMessage(const RealtimeASRMessage& message) = 0;
  virtual void onRealtimeASRStopped() = 0;
  virtual void onRealtimeASRError(int32_t code, const std::string& message) = 0;
  // 0 (silence) to 100 (full scale).
  virtual void onRealtimeASRVolume(int32_t volume) = 0;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_ASR_REALTIME_ASR_LISTENER_H_
