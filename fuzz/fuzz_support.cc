/*
 * Holds the process-wide state behind the targets: a linked list that static initializers fill
 * before main reads it, and a scratch folder made on first request.
 */
#include <stdlib.h>
#include <unistd.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "fuzz/fuzz_target.h"

namespace mirava_fuzz {
namespace {

// Constant-initialized, so it is already null whichever file's static initializers register first.
const TargetEntry* g_targets = nullptr;

void RemoveScratchFolder() {
  base::DeletePathRecursively(base::FilePath(ScratchFolder()));
}

}  // namespace

const TargetEntry* RegisteredTargets() {
  return g_targets;
}

// Links the caller's entry in at the front without copying it, so entries must outlive the list
// and are walked in reverse order of registration.
bool RegisterTarget(TargetEntry* entry) {
  entry->next = g_targets;
  g_targets = entry;
  return true;
}

void SilenceLogs() {
  // Fatal lines still show: they are findings.
  base::SetMinLogLevel(base::LOGGING_FATAL);
}

const std::string& ScratchFolder() {
  static const std::string* folder = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirava-fuzz-XXXXXX";
    // mkdtemp overwrites the X's in place, leaving the real path in pattern.
    if (!mkdtemp(pattern.data())) {
      perror("mkdtemp");
      abort();
    }
    auto* made = new std::string(pattern);  // lives for the process
    // The handler calls ScratchFolder again at exit, which works because the string is never
    // destroyed.
    atexit(RemoveScratchFolder);
    return made;
  }();
  return *folder;
}

}  // namespace mirava_fuzz
