// AudioBgmPositionWatcher: the process-wide table of the play positions of
// the background-music playbacks, by the low 32 bits of their id.
//
//   AudioBgmPositionWatcher::GetInstance()->AddBgm(id);
//   AudioBgmPositionWatcher::GetInstance()->SetCurrentPosition(id, position_ms);
//
// Threads: any; a read-write lock guards the table. The instance lives for
// the process.
// Errors: unknown ids are logged (at most once per 20 s per call site);
// GetCurrentPosition then answers 0.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_POSITION_WATCHER_IMPL_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_POSITION_WATCHER_IMPL_H_

#include <stdint.h>

#include <map>

#include "base/synchronization/read_write_lock.h"

namespace mirava {

class AudioBgmPositionWatcher {
 public:
  static AudioBgmPositionWatcher* GetInstance();

  AudioBgmPositionWatcher() = default;
  virtual ~AudioBgmPositionWatcher() = default;
  AudioBgmPositionWatcher(const AudioBgmPositionWatcher&) = delete;
  AudioBgmPositionWatcher& operator=(const AudioBgmPositionWatcher&) = delete;

  virtual void SetCurrentPosition(int32_t bgm_id, int64_t position_ms);
  virtual int64_t GetCurrentPosition(int32_t bgm_id);
  // Stores position 0 (logging when the id is already there).
  virtual void AddBgm(int32_t bgm_id);
  virtual void RemoveBgm(int32_t bgm_id);

 private:
  base::ReadWriteLock lock_;
  std::map<int32_t, int64_t> positions_;  // guarded by |lock_|
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_POSITION_WATCHER_IMPL_H_
