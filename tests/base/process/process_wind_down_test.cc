#include "base/process/process_wind_down.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The process's wind-down runs from the exit handler that the first
// registration installs: the network first, then the threads that run tasks,
// then the files, each stage in registration order, without the removed
// step; it refuses steps from then on. In a process of its own, since it
// happens once per process.
TEST(ProcessWindDownTest, RunsAtExitByStageInOrderAndRefusesLaterSteps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        using Stage = ProcessWindDown::Stage;
        const auto print = [](const char* text) { fputs(text, stderr); };
        ProcessWindDown::Add(Stage::kFiles, base::BindOnce(print, "files "));
        ProcessWindDown::Add(Stage::kTasks, base::BindOnce(print, "tasks-1 "));
        ProcessWindDown::Add(Stage::kNetwork, base::BindOnce(print, "network-1 "));
        const int64_t removed =
            ProcessWindDown::Add(Stage::kNetwork, base::BindOnce(print, "removed "));
        ProcessWindDown::Add(Stage::kTasks, base::BindOnce([] {
                               fputs(ProcessWindDown::IsWindingDown() ? "tasks-2 " : "early ",
                                     stderr);
                               const int64_t late = ProcessWindDown::Add(
                                   Stage::kNetwork, base::BindOnce([] { fputs("late ", stderr); }));
                               fputs(late == 0 ? "refused " : "taken ", stderr);
                             }));
        ProcessWindDown::Add(Stage::kNetwork, base::BindOnce(print, "network-2 "));
        ProcessWindDown::Remove(removed);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "network-1 network-2 tasks-1 tasks-2 refused files");
}

// The wind-down runs before the TLS library's exit clean-up also when the
// first step was registered before anything set TLS up (the thread pool's
// step comes before the first HTTP client's, whose libcurl sets TLS up).
// After the clean-up the library refuses to set itself up again, which the
// step sees. In a process of its own, whose TLS library is still untouched.
TEST(ProcessWindDownTest, RunsBeforeTheTlsCleanUpOfALaterTlsSetUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ProcessWindDown::Add(ProcessWindDown::Stage::kTasks, base::BindOnce([] {
                               const bool tls_up =
                                   OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
                               fputs(tls_up ? "tls-up " : "tls-gone ", stderr);
                             }));
        // As libcurl's global set-up does.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "tls-up");
}

}  // namespace
}  // namespace base
