/*
 * Keeps a set of path texts in which adding a present path or removing an absent one changes
 * nothing. The methods take no lock themselves, so a caller can join check and add in one locked
 * step.
 */
#include "mirava_base/file/internal/locked_file_registry.h"

namespace mirava {
namespace internal {

// static
LockedFileRegistry* LockedFileRegistry::GetInstance() {
  static LockedFileRegistry* const instance = new LockedFileRegistry;
  return instance;
}

LockedFileRegistry::LockedFileRegistry() {
  paths_.max_load_factor(1.0f);
}

bool LockedFileRegistry::Contains(const std::string& path) const {
  return paths_.count(path) != 0;
}

void LockedFileRegistry::Add(const std::string& path) {
  paths_.insert(path);
}

void LockedFileRegistry::Remove(const std::string& path) {
  paths_.erase(path);
}

}  // namespace internal
}  // namespace mirava
