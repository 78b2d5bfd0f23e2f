// LruMap: a map with a recency list and a capacity.
#ifndef MIRAVA_BASE_LOGGER_LRU_MAP_H_
#define MIRAVA_BASE_LOGGER_LRU_MAP_H_

#include <stddef.h>

#include <list>
#include <map>
#include <unordered_map>
#include <utility>

namespace mirava {

// Entries are kept in recency order, most recent first. Get moves the entry
// it finds to the front; Insert replaces an entry of the same key, otherwise
// removes entries from the back until there is room for one more, and puts
// the new entry at the front. So at most |capacity| entries are held (at
// least one, whatever the capacity).
//
// Index is the map from key to list position: std::map (ordered, LruMap) or
// std::unordered_map (hashed with a maximum load factor of 1, LruHashMap).
//
// Threads: none of its own; the owner locks.
template <typename Key, typename Value, template <typename...> class Index = std::map>
class LruMap {
 public:
  explicit LruMap(size_t capacity) : capacity_(capacity) {
    if constexpr (std::is_same_v<IndexMap, std::unordered_map<Key, Position>>)
      index_.max_load_factor(1.0f);
  }

  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;

  // The value of |key|, or null. The pointer stays valid until the entry is
  // replaced or evicted.
  Value* Get(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end())
      return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
  }

  // Returns the inserted value.
  Value& Insert(const Key& key, Value value) {
    const auto same = index_.find(key);
    if (same != index_.end()) {
      entries_.erase(same->second);
      index_.erase(same);
    } else {
      while (!entries_.empty() && entries_.size() >= capacity_) {
        index_.erase(entries_.back().first);
        entries_.pop_back();
      }
    }
    entries_.emplace_front(key, std::move(value));
    index_.emplace(key, entries_.begin());
    return entries_.front().second;
  }

  void Clear() {
    index_.clear();
    entries_.clear();
  }

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<Key, Value>>;
  using Position = typename Entries::iterator;
  using IndexMap = Index<Key, Position>;

  const size_t capacity_;
  Entries entries_;  // most recent first
  IndexMap index_;
};

template <typename Key, typename Value>
using LruHashMap = LruMap<Key, Value, std::unordered_map>;

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LRU_MAP_H_
