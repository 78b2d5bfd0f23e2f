// AudioBgmDataProvider: where a background-music source reads its PCM
// (48000 Hz, 2 channels, 16-bit; 192 bytes per ms), with the listener through
// which a provider reports decoding progress and errors.
//
// Two implementations: AudioBgmDataProviderByDecode decodes the file on a
// queue of its own; AudioBgmDataProviderByLruCache serves PCM that the
// service's cache kept from an earlier playback.
//
// Threads: Open, SetListener, Start, Stop, Seek, SetTrackIndex and Release
// are called on the main dispatch queue; reads, GetPosition and IsEnd on the
// playout thread; the other getters on any thread. Listener calls and open
// results arrive on the main dispatch queue, an open result never inside
// Open itself.
// Ownership: shared (std::shared_ptr); the listener is held weakly.
// Errors: open results carry the decoder's open code (0 on success) and a
// message; mid-stream failures reach OnDecodeError.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#include "audio/engine2/bgm_service/seekable_pcm_buffer.h"
#include "base/callback.h"

namespace mirava {

class AudioFrame;

class AudioBgmDataProviderListener {
 public:
  virtual ~AudioBgmDataProviderListener() = default;
  virtual void OnDecodeProgress(const std::string& path,
                                int64_t position_ms,
                                int64_t start_ms,
                                int64_t end_ms) = 0;
  virtual void OnDecodeError(int32_t code, const std::string& message) = 0;
};

// The decoder's two statistics counters.
using BgmDecodeStatistics = std::pair<int64_t, int64_t>;

class AudioBgmDataProvider {
 public:
  // (path, open code, message), on the main dispatch queue.
  using OpenCallback = base::OneShotCallback<void(const std::string&, int32_t, const std::string&)>;

  virtual ~AudioBgmDataProvider() = default;

  virtual bool AttachPcmBuffer(BgmPcmStorage storage) = 0;
  virtual BgmPcmStorage TakePcmBuffer() = 0;
  // An end of 0 (or beyond the file) means the end of the file.
  virtual void Open(const std::string& path,
                    int64_t start_ms,
                    int64_t end_ms,
                    bool enable_seek_precisely,
                    OpenCallback callback) = 0;
  virtual void SetListener(std::weak_ptr<AudioBgmDataProviderListener> listener) = 0;
  virtual void Start(int32_t tick_ms) = 0;
  virtual void Stop() = 0;
  // |request_time_ms|: the caller's monotonic ms when it asked, 0 for none.
  virtual void Seek(int64_t position_ms, int64_t request_time_ms) = 0;
  // |ms| of PCM from the read position onwards, or null when not ready. At
  // the end of the file the last audio comes as a shorter frame when less
  // than |ms| is left.
  virtual std::shared_ptr<AudioFrame> ReadForward(int32_t ms) = 0;
  // The |ms| just before the read position, which moves back by as much.
  virtual std::shared_ptr<AudioFrame> ReadBackward(int32_t ms) = 0;
  virtual int64_t GetPosition() = 0;
  virtual bool IsEnd() = 0;
  virtual std::string GetTrackInfo(int32_t index) = 0;
  virtual int64_t GetDuration() = 0;
  virtual int64_t GetStartTime() = 0;
  virtual int64_t GetEndTime() = 0;
  virtual int32_t GetRetryCount() = 0;
  virtual bool IsFullyCached() = 0;
  virtual BgmDecodeStatistics GetStatistics() = 0;
  virtual void SetTrackIndex(int32_t index) = 0;
  virtual int32_t GetTrackCount() = 0;
  virtual void Release() = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_H_
