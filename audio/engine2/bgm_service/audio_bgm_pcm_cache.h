// AudioBgmPcmCache: the service's cache of decoded PCM, from file path to the
// PCM storage of the whole file, least recently used first out.
//
//   BgmPcmStorage pcm = cache->Get(path);  // refreshes the entry
//   cache->Put(path, std::move(storage));  // at a source's Destroy
//
// Threads: every operation takes the cache's lock; any thread.
// Ownership: entries are shared with the providers that serve them.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_

#include <stddef.h>

#include <list>
#include <map>
#include <string>
#include <utility>

#include "audio/engine2/bgm_service/seekable_pcm_buffer.h"
#include "base/synchronization/lock.h"

namespace mirava {

class AudioBgmPcmCache {
 public:
  static constexpr size_t kDefaultCapacity = 10;

  explicit AudioBgmPcmCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  AudioBgmPcmCache(const AudioBgmPcmCache&) = delete;
  AudioBgmPcmCache& operator=(const AudioBgmPcmCache&) = delete;

  // The storage of |path| (moved to the most recent end), or null.
  BgmPcmStorage Get(const std::string& path);
  // Replaces an entry of the same path; otherwise evicts from the least
  // recent end until there is room, then inserts as the most recent.
  void Put(const std::string& path, BgmPcmStorage storage);
  void Remove(const std::string& path);
  void Clear();
  size_t size();

 private:
  using Entries = std::list<std::pair<std::string, BgmPcmStorage>>;

  const size_t capacity_;
  base::Lock lock_;
  Entries entries_;  // most recent first; guarded by |lock_|
  std::map<std::string, Entries::iterator> index_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_
