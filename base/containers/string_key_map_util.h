// Look-up, insert-or-assign and erase by a text view on maps keyed by
// std::string with a transparent comparator (std::map<std::string, T,
// std::less<>>), so that no key string is built unless an entry is added.
#ifndef BASE_CONTAINERS_STRING_KEY_MAP_UTIL_H_
#define BASE_CONTAINERS_STRING_KEY_MAP_UTIL_H_

#include <string>
#include <utility>

#include "base/strings/string_view.h"

namespace base {

// The value stored under |key|, or null. The pointer lives as long as the
// entry.
template <typename Map>
const typename Map::mapped_type* FindByKey(const Map& map, StringView key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// Stores |value| under |key|, replacing what was there.
template <typename Map, typename Value>
void SetByKey(Map& map, StringView key, Value&& value) {
  const auto found = map.find(key);
  if (found != map.end())
    found->second = std::forward<Value>(value);
  else
    map.emplace(std::string(key), std::forward<Value>(value));
}

// Removes the entry under |key|; answers whether there was one.
template <typename Map>
bool EraseByKey(Map& map, StringView key) {
  const auto found = map.find(key);
  if (found == map.end())
    return false;
  map.erase(found);
  return true;
}

}  // namespace base

#endif  // BASE_CONTAINERS_STRING_KEY_MAP_UTIL_H_
