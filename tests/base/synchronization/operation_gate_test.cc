/*
 * Checks the gate that admits operations between opening and shut-down, and whose shut-down blocks
 * until the admitted ones have ended. An admitted operation lasts as long as its token, so the
 * tests steer the gate through token lifetimes. Threads are used where shut-down has to wait for a
 * token held elsewhere.
 */
#include "base/synchronization/operation_gate.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(OperationGateTest, RefusesUntilStartedAndAfterShutdown) {
  OperationGate gate;
  EXPECT_FALSE(gate.TryBeginOperation());
  EXPECT_FALSE(gate.TryBeginOperation());
  // The result reports whether operations were refused before opening, which is why the untouched
  // gate below returns false.
  EXPECT_TRUE(gate.StartAcceptingOperations());  // Two were refused.
  {
    // The inner scope ends the operation before shut-down; a token still held by this thread would
    // make that wait endless.
    OperationGate::OperationToken token = gate.TryBeginOperation();
    EXPECT_TRUE(token);
    OperationGate::OperationToken moved = std::move(token);
    EXPECT_FALSE(token);
    EXPECT_TRUE(moved);
  }
  gate.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(gate.TryBeginOperation());
  gate.ShutdownAndWaitForZeroOperations();  // Returns at once.

  OperationGate fresh;
  EXPECT_FALSE(fresh.StartAcceptingOperations());
}

TEST(OperationGateTest, ShutdownOfAGateNeverOpenedReturnsAtOnce) {
  OperationGate gate;
  EXPECT_FALSE(gate.TryBeginOperation());
  gate.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(gate.TryBeginOperation());
  // Opening after shut-down admits nothing.
  gate.StartAcceptingOperations();
  EXPECT_FALSE(gate.TryBeginOperation());
}

TEST(OperationGateTest, ShutdownWaitsForTheLastToken) {
  OperationGate gate;
  gate.StartAcceptingOperations();
  // Kept on the heap so that reset() can end the operation while the other thread waits.
  auto token = std::make_unique<OperationGate::OperationToken>(gate.TryBeginOperation());
  ASSERT_TRUE(*token);
  std::atomic<bool> shut{false};
  std::thread shutdown([&] {
    gate.ShutdownAndWaitForZeroOperations();
    shut = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A slow start of the thread cannot fail this check, since shut is then still false.
  EXPECT_FALSE(shut);
  token.reset();
  shutdown.join();
  EXPECT_TRUE(shut);
}

// Shut-down returns only when no admitted operation is left, while other
// threads keep trying to begin operations.
TEST(OperationGateTest, NoOperationOutlivesShutdown) {
  OperationGate gate;
  gate.StartAcceptingOperations();
  std::atomic<int> live{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        OperationGate::OperationToken token = gate.TryBeginOperation();
        if (!token)
          continue;
        // Counted up after admission and down before the token is destroyed, so a non-zero value
        // means that a token is still held.
        ++live;
        std::this_thread::yield();
        --live;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gate.ShutdownAndWaitForZeroOperations();
  EXPECT_EQ(live, 0);
  EXPECT_FALSE(gate.TryBeginOperation());
  // Set after the checks, so the workers keep asking for tokens during shut-down and after it.
  stop = true;
  for (std::thread& worker : workers)
    worker.join();
}

}  // namespace
}  // namespace base
