// LockedFileRegistry: the paths this process holds through LockedFile.
#ifndef MIRAVA_BASE_FILE_INTERNAL_LOCKED_FILE_REGISTRY_H_
#define MIRAVA_BASE_FILE_INTERNAL_LOCKED_FILE_REGISTRY_H_

#include <string>
#include <unordered_set>

#include "base/synchronization/lock.h"

namespace mirava {
namespace internal {

// Record locks belong to a process, so they cannot keep two users inside one
// process apart; this set of path texts does. Paths are compared as texts.
//
// Threads: any; LockedFile holds lock() across each whole lock, unlock or
// delete step, so the set and the file locks change together.
class LockedFileRegistry {
 public:
  // Created on first use and never destroyed.
  static LockedFileRegistry* GetInstance();

  LockedFileRegistry(const LockedFileRegistry&) = delete;
  LockedFileRegistry& operator=(const LockedFileRegistry&) = delete;

  base::Lock& lock() { return lock_; }

  // The callers hold lock().
  bool Contains(const std::string& path) const;
  void Add(const std::string& path);
  void Remove(const std::string& path);

 private:
  LockedFileRegistry();
  ~LockedFileRegistry() = delete;

  base::Lock lock_;
  std::unordered_set<std::string> paths_;
};

}  // namespace internal
}  // namespace mirava

#endif  // MIRAVA_BASE_FILE_INTERNAL_LOCKED_FILE_REGISTRY_H_
