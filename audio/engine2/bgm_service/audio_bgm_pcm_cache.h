// AudioBgmPcmCache: the service's cache of decoded PCM, from file path to the
// PCM storage of the whole file, least recently used first out: an LruMap of
// capacity 10.
//
//   BgmPcmStorage pcm = cache->Get(path);  // refreshes the entry
//   cache->Put(path, std::move(storage));  // at a source's Destroy
//
// Threads: the main dispatch queue only (the service, its sources'
// construction, SetTrackIndex and Destroy, and the clear event all run
// there); it takes no lock.
// Ownership: entries are shared with the providers that serve them.
//
// Departures from the documented behaviour:
// - Remove. Described: a source's SetTrackIndex removes its path's entry.
//   Here the entry's storage is dropped and the path keeps its place in the
//   recency list (as the most recent) until it is put again or evicted; Get
//   answers null for it, as for a path never cached. Why: the cache is the
//   LruMap, which offers lookup, insertion with eviction and clearing, and no
//   removal of one key.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_

#include <stddef.h>

#include <string>

#include "audio/engine2/bgm_service/seekable_pcm_buffer.h"
#include "mirava_base/logger/lru_map.h"

namespace mirava {

class AudioBgmPcmCache {
 public:
  static constexpr size_t kDefaultCapacity = 10;

  explicit AudioBgmPcmCache(size_t capacity = kDefaultCapacity) : entries_(capacity) {}
  AudioBgmPcmCache(const AudioBgmPcmCache&) = delete;
  AudioBgmPcmCache& operator=(const AudioBgmPcmCache&) = delete;

  // The storage of |path| (moved to the most recent end), or null.
  BgmPcmStorage Get(const std::string& path);
  // Replaces an entry of the same path; otherwise evicts from the least
  // recent end until there is room, then inserts as the most recent.
  void Put(const std::string& path, BgmPcmStorage storage);
  // Drops the storage of |path| (see the departures above).
  void Remove(const std::string& path);
  void Clear();
  // Paths held, those whose storage was removed included.
  size_t size() const { return entries_.size(); }

 private:
  LruMap<std::string, BgmPcmStorage> entries_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_
