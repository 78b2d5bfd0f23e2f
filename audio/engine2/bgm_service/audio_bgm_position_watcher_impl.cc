/*
 * Keeps one position per registered playback in a map shared by all threads. AddBgm has to come
 * first, since SetCurrentPosition updates existing entries only, and after RemoveBgm a late update
 * is logged and dropped. Failed lookups are logged once the lock is released, so other threads do
 * not wait for the log.
 */
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"

#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {
constexpr int kUnknownIdLogIntervalMs = 20000;
}  // namespace

AudioBgmPositionWatcher* AudioBgmPositionWatcher::GetInstance() {
  // Never deleted, so threads that still run at process exit can use it. The language makes the
  // first call construct it once, even when several threads arrive together.
  static AudioBgmPositionWatcher* const instance = new AudioBgmPositionWatcher();
  return instance;
}

void AudioBgmPositionWatcher::SetCurrentPosition(int32_t bgm_id, int64_t position_ms) {
  {
    base::AutoWriteLock hold(lock_);
    const auto found = positions_.find(bgm_id);
    // Assigning through operator[] would bring back an entry that RemoveBgm has just erased.
    if (found != positions_.end()) {
      found->second = position_ms;
      return;
    }
  }
  LogPrintfPlainTaggedThrottled(1, __FILE__, __LINE__, &kAudioBgmLogTag, kUnknownIdLogIntervalMs,
                                "%sFailed set current position, bgm_id:%d not find in map", "",
                                bgm_id);
}

int64_t AudioBgmPositionWatcher::GetCurrentPosition(int32_t bgm_id) {
  {
    base::AutoReadLock hold(lock_);
    const auto found = positions_.find(bgm_id);
    if (found != positions_.end())
      return found->second;
  }
  LogPrintfPlainTaggedThrottled(1, __FILE__, __LINE__, &kAudioBgmLogTag, kUnknownIdLogIntervalMs,
                                "%sFailed get current position, bgm_id:%d not find in map", "",
                                bgm_id);
  return 0;
}

void AudioBgmPositionWatcher::AddBgm(int32_t bgm_id) {
  base::AutoWriteLock hold(lock_);
  const auto found = positions_.find(bgm_id);
  if (found != positions_.end()) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sAlready exits bgm bgm_id:%d pos_ms:%ld", "", bgm_id,
                    static_cast<long>(found->second));
  }
  // An entry already there is reset too, so an id used again does not start with the position of
  // its earlier playback.
  positions_[bgm_id] = 0;
}

void AudioBgmPositionWatcher::RemoveBgm(int32_t bgm_id) {
  bool removed;
  {
    base::AutoWriteLock hold(lock_);
    removed = positions_.erase(bgm_id) != 0;
  }
  if (!removed) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sFailed remove bgm bgm_id, bgm_id:%d not find in map", "", bgm_id);
  }
}

}  // namespace mirava
