#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"

namespace mirava {

BgmPcmStorage AudioBgmPcmCache::Get(const std::string& path) {
  base::AutoLock hold(lock_);
  const auto found = index_.find(path);
  if (found == index_.end())
    return nullptr;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->second;
}

void AudioBgmPcmCache::Put(const std::string& path, BgmPcmStorage storage) {
  base::AutoLock hold(lock_);
  const auto same = index_.find(path);
  if (same != index_.end()) {
    entries_.erase(same->second);
    index_.erase(same);
  } else if (capacity_ != 0) {
    while (!entries_.empty() && entries_.size() > capacity_ - 1) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }
  entries_.emplace_front(path, std::move(storage));
  index_[path] = entries_.begin();
}

void AudioBgmPcmCache::Remove(const std::string& path) {
  base::AutoLock hold(lock_);
  const auto found = index_.find(path);
  if (found == index_.end())
    return;
  entries_.erase(found->second);
  index_.erase(found);
}

void AudioBgmPcmCache::Clear() {
  base::AutoLock hold(lock_);
  entries_.clear();
  index_.clear();
}

size_t AudioBgmPcmCache::size() {
  base::AutoLock hold(lock_);
  return entries_.size();
}

}  // namespace mirava
