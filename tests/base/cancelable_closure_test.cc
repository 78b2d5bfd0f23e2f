/*
 * Checks CancelableClosure, which is given a closure by Reset and hands out wrappers for it
 * through callback(). Running one wrapper uses up the closure, which cancels the other wrappers
 * and empties the holder. Cancelling, resetting or destroying the holder cancels the wrappers
 * taken earlier.
 */
#include "base/cancelable_closure.h"

#include <memory>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CancelableClosureTest, EmptyHolderHandsOutEmptyClosures) {
  CancelableClosure holder;
  EXPECT_TRUE(holder.callback().is_null());
  holder.Reset(OneShotClosure());
  EXPECT_TRUE(holder.callback().is_null());
}

// Of the wrappers taken from one holder, only the first to run calls the
// closure, and none does after the holder is cancelled, reset or gone.
TEST(CancelableClosureTest, WrappersRunAtMostOnce) {
  enum class Before { kNothing, kCancel, kReset, kDestroy };
  struct Case {
    Before before;
    int expected_runs;
  };
  const Case kCases[] = {
      {Before::kNothing, 1},
      {Before::kCancel, 0},
      {Before::kReset, 0},
      {Before::kDestroy, 0},
  };
  for (const Case& c : kCases) {
    int runs = 0;
    int replacement_runs = 0;
    auto holder = std::make_unique<CancelableClosure>();
    holder->Reset(BindOnce([](int* count) { ++*count; }, &runs));
    OneShotClosure first = holder->callback();
    OneShotClosure second = holder->callback();
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kCancel:
        holder->Cancel();
        break;
      case Before::kReset:
        // The replacement has its own counter, to show that old wrappers do not reach the new
        // closure.
        holder->Reset(BindOnce([](int* count) { ++*count; }, &replacement_runs));
        break;
      case Before::kDestroy:
        holder.reset();
        break;
    }
    EXPECT_EQ(first.IsCancelled(), c.expected_runs == 0);
    first.Run();
    EXPECT_TRUE(second.IsCancelled());
    // A cancelled wrapper is not null, so running it does nothing instead of stopping the process.
    second.Run();
    EXPECT_EQ(runs, c.expected_runs);
    EXPECT_EQ(replacement_runs, 0);
    if (holder) {
      // After a Reset the replacement has not run, so the holder still has something to hand out.
      EXPECT_EQ(holder->callback().is_null(), c.before != Before::kReset);
    }
  }
}

TEST(CancelableClosureTest, ClosureMayDestroyItsHolder) {
  auto holder = std::make_unique<CancelableClosure>();
  bool ran = false;
  holder->Reset(BindOnce(
      [](std::unique_ptr<CancelableClosure>* owner, bool* flag) {
        // The holder dies while its closure is running, so the wrapper must not depend on it once
        // the call returns.
        owner->reset();
        *flag = true;
      },
      &holder, &ran));
  holder->callback().Run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
}  // namespace base
