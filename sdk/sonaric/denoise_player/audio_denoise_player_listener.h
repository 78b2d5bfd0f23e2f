// The options and the listener interface of the denoise player, shared by
// AudioDenoisePlayerPipeline and the script layer that listens to it.
#ifndef SDK_SONARIC_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_LISTENER_H_
#define SDK_SONARIC_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_LISTENER_H_

#include <stdint.h>

#include <string>

namespace sonaric {

// What AudioDenoisePlayerPipeline::Start plays.
struct DenoisePlayerOptions {
  // A local file path, or a URL beginning with "http://" or "https://".
  std::string source;
  // 1 denoises the decoded audio; any other value plays it unchanged.
  int32_t denoiserType = 1;
};

// Completion codes of onCompleted.
enum DenoisePlayerCompletionCode : int32_t {
  kDenoisePlayerPlayedToEnd = 0,
  kDenoisePlayerStopped = 1,
  // The audio engine's player service or the playout tracks are missing,
  // or the speaker could not be started.
  kDenoisePlayerEngineUnavailable = 3,
  // The source is not there or cannot be reached (a file or a URL), or a
  // local file cannot be opened as audio.
  kDenoisePlayerSourceUnavailable = 4,
  // A URL cannot be opened as audio: what it sent is not audio the decoder
  // opens, or the download was refused.
  kDenoisePlayerUrlOpenFailed = 5,
  // Any other failure: no audio stream in the source, a source that failed
  // to open and whose name has no known audio extension, decoding that
  // failed midway, too many playbacks at once.
  kDenoisePlayerPlaybackFailed = 6,
};

// Implemented by the script layer. Every call arrives on the JS thread; the
// player holds its listener weakly.
class AudioDenoisePlayerListener {
 public:
  virtual ~AudioDenoisePlayerListener() = default;

  virtual void onStarted() = 0;
  virtual void onProgress(int64_t position_ms, int64_t duration_ms) = 0;
  // Playback ended, was stopped or failed; |code| is a
  // DenoisePlayerCompletionCode.
  virtual void onCompleted(int32_t code, const std::string& message) = 0;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_LISTENER_H_
