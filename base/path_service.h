// PathService: every folder the system writes to, found by a numeric key
// (base_paths.h).
#ifndef BASE_PATH_SERVICE_H_
#define BASE_PATH_SERVICE_H_

#include <stdint.h>

#include "base/files/file_path.h"

namespace base {

// Process-wide, created on first use. Any thread may call Get: the cache of
// answers is guarded by a lock, and the providers run outside it, so two
// threads may resolve one key at the same time (they store the same path).
//
// Successful answers are cached for the process; failures are not, so a key
// asked before the application's folders are known resolves once they are.
// Folders that the key table marks as created are created by the first
// successful lookup.
class PathService {
 public:
  // True with the path when |key| resolves. False when no provider knows
  // the key, the folder it depends on is unknown, or creating it failed; the
  // out path is then unspecified. A path with a ".." component is answered
  // in its canonical absolute form (which must exist).
  static bool Get(int32_t key, FilePath* path);

  PathService() = delete;
};

}  // namespace base

#endif  // BASE_PATH_SERVICE_H_
