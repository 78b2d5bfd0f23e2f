// AudioBgmDataProviderByLruCache: serves the PCM of a file that an earlier
// playback decoded completely and left in the service's PCM cache.
//
// Threads: everything runs on the caller's thread, except the open result:
// it comes on a later turn of the main dispatch queue (below). The buffer
// has its own lock, so reads on the playout thread are safe.
// Ownership: shares the cached storage.
// Errors: an invalid play range fails the open with -1.
//
// Departure from the documented behaviour, as the decoding provider's: the
// remaining whole sample frames at the file's end are handed out, and the
// range ends below 4 bytes (described: a whole ms x 192 bytes, and below
// 3840). Why: up to 19 ms at the end of every file were never played.
//
// The open result, a departure: described was posting it to the main queue
// with the plain post, which runs the task at once when the caller is on
// that queue already, and Open is always called there. The result then ran
// inside the source's start, before the start went on: a failed open
// stopped the playback, and the start set it playing over that, waiting
// for audio that never comes. The result goes out with the direct post, so
// it arrives after the start or preload that asked for it has finished, as
// the decoding provider's result does.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_LRU_CACHE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_LRU_CACHE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "audio/engine2/bgm_service/audio_bgm_data_provider.h"
#include "audio/engine2/bgm_service/seekable_pcm_buffer.h"

namespace mirava {

class AudioBgmDataProviderByLruCache : public AudioBgmDataProvider {
 public:
  explicit AudioBgmDataProviderByLruCache(int64_t bgm_id);
  ~AudioBgmDataProviderByLruCache() override;
  AudioBgmDataProviderByLruCache(const AudioBgmDataProviderByLruCache&) = delete;
  AudioBgmDataProviderByLruCache& operator=(const AudioBgmDataProviderByLruCache&) = delete;

  bool AttachPcmBuffer(BgmPcmStorage storage) override;
  BgmPcmStorage TakePcmBuffer() override { return nullptr; }
  void Open(const std::string& path,
            int64_t start_ms,
            int64_t end_ms,
            bool enable_seek_precisely,
            OpenCallback callback) override;
  void SetListener(std::weak_ptr<AudioBgmDataProviderListener>) override {}
  void Start(int32_t) override {}
  void Stop() override {}
  void Seek(int64_t position_ms, int64_t request_time_ms) override;
  std::shared_ptr<AudioFrame> ReadForward(int32_t ms) override;
  std::shared_ptr<AudioFrame> ReadBackward(int32_t ms) override;
  int64_t GetPosition() override;
  bool IsEnd() override;
  std::string GetTrackInfo(int32_t) override { return std::string(); }
  int64_t GetDuration() override { return duration_ms_.load(); }
  int64_t GetStartTime() override { return start_ms_.load(); }
  int64_t GetEndTime() override { return end_ms_.load(); }
  int32_t GetRetryCount() override { return 0; }
  bool IsFullyCached() override { return false; }
  BgmDecodeStatistics GetStatistics() override { return {0, 0}; }
  void SetTrackIndex(int32_t index) override;
  int32_t GetTrackCount() override { return -1; }
  void Release() override {}

 private:
  const int64_t bgm_id_;
  std::string path_;  // main queue only
  SeekablePcmBuffer buffer_;
  std::atomic<int64_t> duration_ms_{0};
  std::atomic<int64_t> start_ms_{0};
  std::atomic<int64_t> end_ms_{0};
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_LRU_CACHE_H_
