/*
 * Checks BindOnce, BindRepeating and BindMethodToWeakReceiver through the one-shot and repeatable
 * callbacks they return. Ownership is watched from outside: a Tracked argument or a SharedCounter
 * receiver adds one to an int of the test when it is destroyed, and the test compares that int
 * before and after a run, a Reset, an assignment or the end of a scope. That int must outlive the
 * callbacks holding such objects, so the tests declare it first.
 */
#include "base/bind.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts its own destructions, so tests see when bound arguments go.
class Tracked {
 public:
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  // A copy keeps the pointer but is marked, so that its own end is not counted.
  Tracked(const Tracked& other) : destroyed_(other.destroyed_), is_copy_(true) {}
  // Moving hands the count over: the source is left with null, so the temporaries an argument
  // passes through on its way into a callback add nothing.
  Tracked(Tracked&& other) noexcept : destroyed_(std::exchange(other.destroyed_, nullptr)) {}
  ~Tracked() {
    if (destroyed_ && !is_copy_)
      ++*destroyed_;
  }

 private:
  int* destroyed_;
  bool is_copy_ = false;
};

int Add(int a, int b) {
  return a + b;
}

class Counter {
 public:
  void Increment(int by) { value_ += by; }
  int Get() const { return value_; }
  virtual void Touch() { ++touched_; }
  virtual ~Counter() = default;

  int value_ = 0;
  int touched_ = 0;
};

class LoudCounter : public Counter {
 public:
  // Adds 10 where the base adds 1, so the total tells which of the two ran.
  void Touch() override { touched_ += 10; }
};

class SharedCounter : public RefCountedThreadSafe<SharedCounter> {
 public:
  explicit SharedCounter(int* destroyed) : destroyed_(destroyed) {}
  void Increment() { ++value_; }
  int value_ = 0;

 private:
  // The destructor is private, so the object can go only through its reference count; the base
  // needs friendship to delete it.
  friend class RefCountedThreadSafe<SharedCounter>;
  ~SharedCounter() { ++*destroyed_; }
  int* destroyed_;
};

TEST(BindTest, OneShotRunConsumesAndDropsBoundArguments) {
  int destroyed = 0;
  int seen = 0;
  // Three of the four parameters are bound, which leaves int(int). The unique_ptr is taken by
  // value and cannot be copied, so the run has to move it out of the bound state. Running with 2
  // stores 40 + 2 = 42 in |seen| and returns 84.
  OneShotCallback<int(int)> callback = BindOnce(
      [](Tracked, std::unique_ptr<int> owned, int* out, int extra) {
        *out = *owned + extra;
        return *out * 2;
      },
      Tracked(&destroyed), std::make_unique<int>(40), &seen);
  ASSERT_FALSE(callback.is_null());
  EXPECT_FALSE(callback.IsCancelled());
  EXPECT_TRUE(callback.MaybeValid());
  EXPECT_EQ(destroyed, 0);

  EXPECT_EQ(callback.RunWith(2), 84);
  EXPECT_EQ(seen, 42);
  EXPECT_TRUE(callback.is_null());
  EXPECT_EQ(destroyed, 1);
}

TEST(BindTest, RepeatableCopiesShareOneState) {
  int destroyed = 0;
  int runs = 0;
  auto callback = BindRepeating(
      [](const Tracked&, const std::string& text, int* count, const std::string& suffix) {
        ++*count;
        return text + suffix;
      },
      Tracked(&destroyed), std::string("bound"), &runs);
  {
    RepeatableCallback<std::string(const std::string&)> copy = callback;
    EXPECT_EQ(copy.Run("-1"), "bound-1");
    // The bound string was not consumed by the first run.
    EXPECT_EQ(callback.Run("-2"), "bound-2");

    // The one-shot callback joins the same state. Running it gives up only its own reference, so
    // |copy| stays usable.
    OneShotCallback<std::string(const std::string&)> once = copy;
    EXPECT_EQ(once.RunWith("-3"), "bound-3");
    EXPECT_TRUE(once.is_null());
    EXPECT_FALSE(copy.is_null());
    callback.Reset();
    EXPECT_EQ(destroyed, 0);  // |copy| still holds the state.
  }
  EXPECT_EQ(destroyed, 1);
  // All three runs, through three different callbacks, reached the same bound pointer.
  EXPECT_EQ(runs, 3);
}

TEST(BindTest, AssignmentReleasesTheOldState) {
  int first_destroyed = 0;
  int second_destroyed = 0;
  RepeatableClosure a = BindRepeating([](const Tracked&) {}, Tracked(&first_destroyed));
  RepeatableClosure b = BindRepeating([](const Tracked&) {}, Tracked(&second_destroyed));
  RepeatableClosure c = a;
  a = b;  // |c| keeps the first state.
  EXPECT_EQ(first_destroyed, 0);
  // |c| was the last holder of the first state, so overwriting it destroys that state, while the
  // second state moves over from |a|.
  c = std::move(a);
  EXPECT_EQ(first_destroyed, 1);
  EXPECT_TRUE(a.is_null());
  const auto& same = c;
  c = same;  // Self-assignment keeps the state.
  // From here |c| alone holds the second state, so a reference lost in the self-assignment would
  // show as an early count.
  b.Reset();
  c.Run();
  EXPECT_EQ(second_destroyed, 0);
  c.Reset();
  EXPECT_EQ(second_destroyed, 1);

  OneShotClosure once = BindOnce([](Tracked) {}, Tracked(&first_destroyed));
  // Dropping a callback that never ran must still destroy its bound arguments: the count goes from
  // 1 to 2.
  once = OneShotClosure();
  EXPECT_EQ(first_destroyed, 2);
}

TEST(BindTest, RunningAnEmptyCallbackStopsTheProcess) {
  // The statement runs in a child process, so its abort does not end the test; the text is matched
  // against the child's stderr.
  EXPECT_DEATH(OneShotClosure().Run(), "running an empty callback");
  EXPECT_DEATH(RepeatableCallback<int(int)>().Run(1), "running an empty callback");
}

TEST(BindTest, MethodsAndReceivers) {
  Counter counter;
  BindOnce(&Counter::Increment, &counter, 5).Run();
  EXPECT_EQ(BindOnce(&Counter::Get, &counter).Run(), 5);
  EXPECT_EQ(BindRepeating(&Add, 1).Run(2), 3);

  LoudCounter loud;
  BindOnce(&Counter::Touch, static_cast<Counter*>(&loud)).Run();  // Virtual dispatch.
  EXPECT_EQ(loud.touched_, 10);

  // A bound scoped_refptr keeps the receiver alive until the state goes.
  int destroyed = 0;
  OneShotClosure increment;
  {
    auto shared = MakeRefCounted<SharedCounter>(&destroyed);
    // |shared| is copied into the callback, so after this block the callback holds the only
    // reference.
    increment = BindOnce(&SharedCounter::Increment, shared);
  }
  EXPECT_EQ(destroyed, 0);
  // A one-shot run drops its state, and the receiver goes with the last reference.
  increment.Run();
  EXPECT_EQ(destroyed, 1);
}

TEST(BindTest, RunTimeArgumentsAreForwarded) {
  // Nothing is bound here. The unique_ptr can only be moved, so each run must pass it on as an
  // rvalue.
  auto append = BindRepeating(
      [](std::string* out, std::unique_ptr<std::string> text) { out->append(*text); });
  std::string out;
  append.Run(&out, std::make_unique<std::string>("ab"));
  append.Run(&out, std::make_unique<std::string>("c"));
  EXPECT_EQ(out, "abc");
}

// A weak receiver that is gone or invalidated turns the callback into a
// no-op that reports itself cancelled; its bound arguments still go.
TEST(BindTest, WeakReceiver) {
  enum class Ending { kNone, kInvalidated, kDestroyed };
  struct Case {
    Ending ending;
    bool runs;
  };
  const Case kCases[] = {
      {Ending::kNone, true},
      {Ending::kInvalidated, false},
      {Ending::kDestroyed, false},
  };
  class Receiver {
   public:
    void Take(Tracked, int by) { value += by; }
    int value = 0;
    // Declared last, so it is destroyed first and weak pointers are invalid before the other
    // members go.
    WeakPtrFactory<Receiver> weak_factory{this};
  };
  for (const Case& c : kCases) {
    int destroyed = 0;
    auto receiver = std::make_unique<Receiver>();
    OneShotClosure callback = BindMethodToWeakReceiver(
        &Receiver::Take, receiver->weak_factory.GetWeakPtr(), Tracked(&destroyed), 7);
    // Only the receiver is bound; both method arguments are left for the run.
    RepeatableCallback<void(Tracked, int)> repeatable =
        BindRepeating(&Receiver::Take, receiver->weak_factory.GetWeakPtr());
    if (c.ending == Ending::kInvalidated)
      receiver->weak_factory.InvalidateWeakPtrs();
    if (c.ending == Ending::kDestroyed)
      receiver.reset();

    EXPECT_EQ(callback.IsCancelled(), !c.runs);
    EXPECT_EQ(callback.MaybeValid(), c.runs);
    EXPECT_EQ(repeatable.IsCancelled(), !c.runs);
    callback.Run();
    // A null Tracked counts nothing, so |destroyed| reflects only the argument bound in
    // |callback|.
    repeatable.Run(Tracked(nullptr), 1);
    repeatable.Run(Tracked(nullptr), 1);
    EXPECT_EQ(destroyed, 1);
    if (receiver) {
      // With a live receiver the total is 7 + 1 + 1 = 9.
      EXPECT_EQ(receiver->value, c.runs ? 9 : 0);
    }
  }
}

TEST(BindTest, StateSharedAcrossThreadsIsDestroyedOnce) {
  int destroyed = 0;
  RepeatableClosure callback = BindRepeating([](const Tracked&) {}, Tracked(&destroyed));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy, and each turn takes and drops more references to the same state, so
    // the counting is contended.
    threads.emplace_back([copy = callback]() mutable {
      for (int i = 0; i < 2000; ++i) {
        RepeatableClosure another = copy;
        another.Run();
        OneShotClosure once = another;
        once.Run();
      }
    });
  }
  // The threads may still be running; their own copies keep the state alive.
  callback.Reset();
  for (std::thread& thread : threads)
    thread.join();
  // The count is a plain int, so it is read only after the joins.
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace base
