#include "tests/support/skipped_parts.h"

#include <stdio.h>

#include <mutex>
#include <set>

namespace test_support {
namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

// The reasons given so far; guarded by Lock().
std::set<std::string>& Reasons() {
  static std::set<std::string>* reasons = new std::set<std::string>;
  return *reasons;
}

}  // namespace

void SkipPart(const std::string& reason) {
  std::lock_guard<std::mutex> hold(Lock());
  if (Reasons().insert(reason).second) {
    // The marker GoogleTest prints for a skipped test, so that one search of
    // the log finds both.
    printf("[  SKIPPED ] part of this program: %s\n", reason.c_str());
    fflush(stdout);
  }
}

bool PartSkipped() {
  std::lock_guard<std::mutex> hold(Lock());
  return !Reasons().empty();
}

}  // namespace test_support
