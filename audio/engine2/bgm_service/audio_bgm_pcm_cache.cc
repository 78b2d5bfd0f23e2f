/*
 * Turns the entries of an LruMap into plain answers: a path that is missing and a path whose
 * storage was dropped both read as null.
 */
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"

#include <utility>

namespace mirava {

BgmPcmStorage AudioBgmPcmCache::Get(const std::string& path) {
  const BgmPcmStorage* storage = entries_.Get(path);
  return storage ? *storage : nullptr;
}

void AudioBgmPcmCache::Put(const std::string& path, BgmPcmStorage storage) {
  entries_.Insert(path, std::move(storage));
}

void AudioBgmPcmCache::Remove(const std::string& path) {
  // An unknown path is left alone, with no empty entry made for it.
  if (BgmPcmStorage* storage = entries_.Get(path))
    storage->reset();
}

void AudioBgmPcmCache::Clear() {
  entries_.Clear();
}

}  // namespace mirava
