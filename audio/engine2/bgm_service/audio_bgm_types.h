// The records, result codes and events of the background-music service, its
// sources and their data providers.
//
//   EventNotifier::Get(1)->AddObserver(kBgmEventPlayEnd, std::to_string(bgm_id), self,
//       base::BindRepeating([](uint64_t value) {
//         const BgmEvent& event = *reinterpret_cast<const BgmEvent*>(value);
//         ...
//       }));
//
// Events: the service raises them through EventNotifier family 1; the uint64
// value that observers get is the address of a const BgmEvent, valid only
// during the call (observers copy what they keep). Events about one playback
// use the decimal id as name; echoes of the service's commands (6 to 10) use
// the empty name. Warnings go to family 0, event kBgmWarningEvent, empty name,
// as the address of a const BgmWarning.
//
// Threads: plain records and constants; any thread. The progress interval is
// an atomic.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_TYPES_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_TYPES_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"

namespace mirava {

class AudioTrack;

// Results of background-music playbacks (0 and -4001 to -4010).
enum BgmResultCode : int32_t {
  kBgmOk = 0,
  kBgmOpenFailed = -4001,
  kBgmDecodeFailed = -4002,
  kBgmNumberOverLimit = -4003,
  kBgmPreloadUnderWrongState = -4004,
  kBgmFileNotFound = -4005,
  kBgmNetworkUnavailable = -4006,
  kBgmNoAudioStream = -4007,
  kBgmUnsupportedFormat = -4008,
  kBgmPlayCountOverLimit = -4009,
  kBgmTrackSwitchFailed = -4010,
};

// Events of family 1 (see the file comment).
enum BgmEventId : int32_t {
  kBgmEventPlayStart = 0,        // start_result
  kBgmEventPlayProgress = 1,     // bgm_id, position_ms, duration_ms
  kBgmEventLoopRemain = 2,       // bgm_id, remaining
  kBgmEventPlayEnd = 3,          // bgm_id, code, message, progress
  kBgmEventPreloadProgress = 4,  // bgm_id, percent
  kBgmEventPreloadResult = 5,    // bgm_id, code, message
  kBgmEventStart = 6,            // bgm_id, params
  kBgmEventStop = 7,             // bgm_id
  kBgmEventSeek = 8,             // bgm_id, position_ms
  kBgmEventPause = 9,            // bgm_id
  kBgmEventResume = 10,          // bgm_id
};

// Family 0, empty name: warnings (payload BgmWarning) and the SDK-wide clear
// event that empties the PCM cache (raised elsewhere; value unused).
inline constexpr int32_t kBgmWarningEvent = 2;
inline constexpr int32_t kBgmClearEvent = 8;

// Warning codes of kBgmWarningEvent.
enum BgmWarningCode : int32_t {
  kBgmWarningPreloadOpenFailed = 10015,
  kBgmWarningDecodeFailed = 10016,
  kBgmWarningRecoveredFromError = 10017,
};

// The argument of OnPlayStart and the payload of kBgmEventPlayStart.
struct BgmStartResult {
  int64_t bgm_id = 0;
  int32_t code = 0;
  // The raw open result of the source's last start (0 before any).
  int32_t open_error_code = 0;
  std::string message;
};

// One event of family 1; which fields count depends on |id| (BgmEventId).
struct BgmEvent {
  int32_t id = 0;
  int64_t bgm_id = 0;
  int32_t code = 0;
  std::string message;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  int64_t remaining = 0;
  int32_t percent = 0;
  BgmProgress progress;
  BgmStartResult start_result;
  BgmPlayParams params;
};

struct BgmWarning {
  int32_t code = 0;
  std::string message;
};

// Settings given for an id before its source exists.
struct BgmSourceParams {
  int64_t bgm_id = 0;
  float pitch = 0.0f;
  float speed_rate = 1.0f;
  float scratch_speed_rate = 1.0f;
  int32_t playout_volume = 60;
  int32_t publish_volume = 60;
  int32_t active_channel = 0;  // ActiveChannel
  std::shared_ptr<AudioTrack> playout_track;
  std::shared_ptr<AudioTrack> publish_track;
};

// "bgm_id:1 playout_volume:60 publish_volume:60 pitch:0 ... publish_track:null".
std::string BgmSourceParamsToString(const BgmSourceParams& params);

// How a source reports to the service; every call arrives on the main
// dispatch queue.
class AudioBgmSourceListener {
 public:
  virtual ~AudioBgmSourceListener() = default;
  virtual void OnPlayStart(const BgmStartResult& result) = 0;
  virtual void OnPlayProgress(int64_t bgm_id, int64_t position_ms, int64_t duration_ms) = 0;
  virtual void OnPlayEnd(int64_t bgm_id,
                         int32_t code,
                         const std::string& message,
                         const BgmProgress& progress) = 0;
  virtual void OnLoopRemain(int64_t bgm_id, int64_t remaining) = 0;
  virtual void OnPreloadProgress(int64_t bgm_id, int32_t percent) = 0;
  virtual void OnPreloadResult(int64_t bgm_id, int32_t code, const std::string& message) = 0;
};

// The process-wide progress report interval of every source, in ms
// (initially 300). The setter clamps to [100, 1000] and answers the value
// stored.
int32_t GetBgmProgressIntervalMs();
int32_t SetBgmProgressIntervalMs(int32_t interval_ms);

// "OK", the names of -4001 to -4010, else the decimal text.
std::string BgmResultCodeToString(int32_t code);

// True for paths that begin with "https://", "http://" or
// "CopyRightMusic://".
bool IsBgmUrlPath(const std::string& path);

// PCM of the service: 48000 Hz, 2 channels, 16-bit.
inline constexpr int32_t kBgmSampleRate = 48000;
inline constexpr int32_t kBgmChannels = 2;
inline constexpr int64_t kBgmBytesPerMs = 192;

// The raw memory cache duration of key 43 in seconds (default 31); callers
// accept 1 to 31.
int32_t GetBgmMemoryCacheSeconds();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_TYPES_H_
