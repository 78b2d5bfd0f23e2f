/*
 * Serves playback from PCM that is already complete in memory, so nothing is decoded here and the
 * Start and Stop of the interface have no work to do. AttachPcmBuffer must come before Open,
 * because it sets the duration that the play range is checked against. Open then stores the range
 * and seeks to its start, and from there the reads and seeks act on the buffer, whose read
 * position answers GetPosition and IsEnd.
 */
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_lru_cache.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"
#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "audio/engine2/bgm_service/internal/bgm_provider_util.h"
#include "base/bind.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

AudioBgmDataProviderByLruCache::AudioBgmDataProviderByLruCache(int64_t bgm_id) : bgm_id_(bgm_id) {}

AudioBgmDataProviderByLruCache::~AudioBgmDataProviderByLruCache() = default;

bool AudioBgmDataProviderByLruCache::AttachPcmBuffer(BgmPcmStorage storage) {
  // Null or empty storage is refused before anything is changed, so an earlier buffer and its
  // duration stay in place.
  if (!storage || storage->size() == 0) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sLru cache data provider  get invalid buffer", "");
    return false;
  }
  // The size has to be read before the move below empties |storage|. At 192 bytes per ms, 1920000
  // bytes make a duration of 10000 ms.
  duration_ms_.store(bgm_internal::BgmBytesToMs(static_cast<int64_t>(storage->size())));
  buffer_.AttachStorage(std::move(storage));
  return true;
}

void AudioBgmDataProviderByLruCache::Open(const std::string& path,
                                          int64_t start_ms,
                                          int64_t end_ms,
                                          bool /*enable_seek_precisely*/,
                                          OpenCallback callback) {
  path_ = path;
  const bgm_internal::PlayRange range =
      bgm_internal::CheckPlayRange(duration_ms_.load(), start_ms, end_ms);
  int32_t code = 0;
  std::string message;
  // An invalid range leaves the stored start and end and the read position as they were; the
  // caller learns of it through the callback alone.
  if (range.valid) {
    start_ms_.store(range.start_ms);
    end_ms_.store(range.end_ms);
    Seek(range.start_ms, 0);
  } else {
    code = -1;
    message = "The play range is invalid";
  }
  // Never at once: the caller finishes its own work first (see the header).
  PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce(
                                           [](OpenCallback done, const std::string& opened_path,
                                              int32_t result, const std::string& text) {
                                             if (done)
                                               done.RunWith(opened_path, result, text);
                                           },
                                           std::move(callback), path, code, message));
}

void AudioBgmDataProviderByLruCache::Seek(int64_t position_ms, int64_t /*request_time_ms*/) {
  // The buffer counts in bytes: 1000 ms is byte 192000. A refused seek is logged but not returned
  // to the caller.
  const int64_t result = buffer_.Seek(position_ms * kBgmBytesPerMs);
  if (result != 0) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sLru cache data provider  seek out of cache range, ret:%d", "",
                    static_cast<int>(result));
  }
  // The position is read back from the buffer, so the watcher gets the one in effect and not the
  // one asked for.
  AudioBgmPositionWatcher::GetInstance()->SetCurrentPosition(static_cast<int32_t>(bgm_id_),
                                                             GetPosition());
}

std::shared_ptr<AudioFrame> AudioBgmDataProviderByLruCache::ReadForward(int32_t ms) {
  // The cache holds the whole file: played to the file's end, its last few
  // milliseconds come as a shorter frame.
  return bgm_internal::ReadPcmFrame(&buffer_, ms, /*backward=*/false,
                                    end_ms_.load() >= duration_ms_.load());
}

std::shared_ptr<AudioFrame> AudioBgmDataProviderByLruCache::ReadBackward(int32_t ms) {
  return bgm_internal::ReadPcmFrame(&buffer_, ms, /*backward=*/true);
}

int64_t AudioBgmDataProviderByLruCache::GetPosition() {
  return bgm_internal::BgmBytesToMs(buffer_.GetRead());
}

bool AudioBgmDataProviderByLruCache::IsEnd() {
  return bgm_internal::IsPcmRangeEnd(&buffer_, end_ms_.load(), duration_ms_.load());
}

void AudioBgmDataProviderByLruCache::SetTrackIndex(int32_t /*index*/) {
  LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%sLru cache data provider  not support SetTrackIndex", "");
}

}  // namespace mirava
