/*
 * Resolves a numeric key to a folder by asking a fixed list of providers in turn and remembering
 * the first usable answer. A lookup takes the cache lock at most twice, to search and later to
 * store, and releases it in between while the path is worked out. The current directory bypasses
 * both the cache and the providers.
 */
#include "base/path_service.h"

#include <unordered_map>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/internal/path_providers.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

struct PathCache {
  PathCache() { paths.max_load_factor(1.0f); }

  Lock lock;
  std::unordered_map<int32_t, FilePath> paths;  // guarded by |lock|
};

PathCache& GetPathCache() {
  static PathCache* const cache = new PathCache();
  return *cache;
}

constexpr path_internal::PathProvider kProviders[] = {
    &path_internal::PlatformPathProvider,
    &path_internal::ProductPathProvider,
};

}  // namespace

// static
bool PathService::Get(int32_t key, FilePath* path) {
  // Asked afresh on every call: the process can change its working directory, and a cached answer
  // would go stale.
  if (key == DIR_CURRENT_WORKING)
    return GetCurrentDirectory(path);

  PathCache& cache = GetPathCache();
  {
    AutoLock hold(cache.lock);
    const auto found = cache.paths.find(key);
    if (found != cache.paths.end()) {
      *path = found->second;
      return true;
    }
  }

  FilePath answer;
  bool known = false;
  for (path_internal::PathProvider provider : kProviders) {
    if (provider(key, &answer)) {
      known = true;
      break;
    }
  }
  // A provider that claims the key with an empty path still ends the search, and nothing is
  // cached.
  if (!known || answer.empty())
    return false;

  if (answer.ReferencesParent()) {
    answer = MakeAbsoluteFilePath(answer);
    if (answer.empty())
      return false;
  }

  AutoLock hold(cache.lock);
  cache.paths[key] = answer;
  *path = answer;
  return true;
}

}  // namespace base
