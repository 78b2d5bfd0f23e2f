/*
 * Checks intrusive reference counting with probe objects that add one to a caller's int when
 * destroyed, so a test can still read the result after the object is gone. That int therefore has
 * to outlive the references. One probe swaps deletion for a counter of its own, and the last test
 * drops references from several threads.
 */
#include "base/memory/ref_counted.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

class Single : public RefCounted<Single> {
 public:
  explicit Single(int* destroyed) : destroyed_(destroyed) {}

 private:
  friend class RefCounted<Single>;
  ~Single() { ++*destroyed_; }
  int* destroyed_;
};

class Shared : public RefCountedThreadSafe<Shared> {
 public:
  explicit Shared(int* destroyed) : destroyed_(destroyed) {}

 private:
  friend class RefCountedThreadSafe<Shared>;
  ~Shared() { ++*destroyed_; }
  int* destroyed_;
};

// A type with its own destruct hook, as task runners have.
class Hooked : public RefCountedThreadSafe<Hooked> {
 public:
  int hook_calls = 0;

 private:
  friend class RefCountedThreadSafe<Hooked>;
  void OnDestruct() const { ++const_cast<Hooked*>(this)->hook_calls; }
};

TEST(RefCountedTest, LastReferenceDestroys) {
  int destroyed = 0;
  {
    scoped_refptr<Single> a = MakeRefCounted<Single>(&destroyed);
    EXPECT_TRUE(a->HasOneRef());
    scoped_refptr<Single> b = a;
    EXPECT_FALSE(a->HasOneRef());
    scoped_refptr<Single> c = std::move(b);
    EXPECT_EQ(b, nullptr);
    a.reset();
    EXPECT_TRUE(c->HasOneRef());
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCountedTest, ReleaseWithoutReferenceStopsTheProcess) {
  int destroyed = 0;
  Single* single = new Single(&destroyed);
  // The death statement runs in a child process, so here the count is still 0 and |single| is left
  // for |keep| to own and delete.
  EXPECT_DEATH(single->Release(), "Release on a count of 0");
  scoped_refptr<Single> keep(single);
}

TEST(RefCountedThreadSafeTest, DestructHookReplacesDelete) {
  // Can live on the stack because its hook never deletes it. The count goes 1, 2, 1, 0, and only
  // the step to 0 calls the hook.
  Hooked hooked;
  hooked.AddRef();
  hooked.AddRef();
  hooked.Release();
  EXPECT_EQ(hooked.hook_calls, 0);
  hooked.Release();
  EXPECT_EQ(hooked.hook_calls, 1);
}

TEST(RefCountedThreadSafeTest, ConcurrentReleaseDestroysOnce) {
  int destroyed = 0;
  {
    scoped_refptr<Shared> shared = MakeRefCounted<Shared>(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([shared] {
        for (int i = 0; i < 5000; ++i) {
          scoped_refptr<Shared> copy = shared;
        }
      });
    }
    // Whichever reference goes last, this one or a thread's captured copy, destroys the object.
    // The joins below make the plain int readable afterwards.
    shared.reset();
    for (std::thread& thread : threads)
      thread.join();
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace base
