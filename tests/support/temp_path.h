// Where tests put their throwaway files. The test runner points TMPDIR at a
// folder of the test's own and removes it afterwards, so files made below it
// neither collide with other tests nor outlive a failed or killed test.
// Test-only.
#ifndef TESTS_SUPPORT_TEMP_PATH_H_
#define TESTS_SUPPORT_TEMP_PATH_H_

#include <stdlib.h>

#include <string>

namespace test_support {

// $TMPDIR without trailing slashes, or /tmp when it is unset or empty (a
// test program started by hand).
inline std::string TempRoot() {
  const char* configured = getenv("TMPDIR");
  std::string root = configured && *configured ? configured : "/tmp";
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  return root;
}

// "<TempRoot()>/<prefix>XXXXXX", to be filled in place by mkdtemp or mkstemp
// through data().
inline std::string TempPattern(const char* prefix) {
  return TempRoot() + "/" + prefix + "XXXXXX";
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_TEMP_PATH_H_
