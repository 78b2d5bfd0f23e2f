// WaitUntil: polls a condition that another thread or process makes true.
// Test-only.
#ifndef TESTS_SUPPORT_WAIT_UNTIL_H_
#define TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls |condition| every 2 ms until it holds or |timeout_ms| have passed;
// true when it held.
inline bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_WAIT_UNTIL_H_
