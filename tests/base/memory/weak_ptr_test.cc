/*
 * Checks that weak pointers follow their owner: they read as null once it is destroyed or its
 * factory invalidates them, while pointers taken after an invalidation work again. Dereferencing a
 * dead one ends the process. The last test copies a weak pointer on one thread while the owner's
 * thread invalidates.
 */
#include "base/memory/weak_ptr.h"

#include <memory>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

class Base {
 public:
  virtual ~Base() = default;
};

class Owner : public Base {
 public:
  WeakPtrFactory<Owner> weak_factory{this};
};

TEST(WeakPtrTest, ReadsTheOwnerUntilItIsGone) {
  auto owner = std::make_unique<Owner>();
  EXPECT_FALSE(owner->weak_factory.HasWeakPtrs());
  WeakPtr<Owner> weak = owner->weak_factory.GetWeakPtr();
  WeakPtr<Base> as_base = weak;
  EXPECT_TRUE(owner->weak_factory.HasWeakPtrs());
  EXPECT_EQ(weak.Get(), owner.get());
  EXPECT_EQ(as_base.Get(), owner.get());

  owner.reset();
  EXPECT_EQ(weak.Get(), nullptr);
  EXPECT_FALSE(weak.IsValid());
  EXPECT_FALSE(weak.MaybeValid());
  EXPECT_EQ(as_base.Get(), nullptr);
  EXPECT_FALSE(WeakPtr<Owner>().IsValid());
}

TEST(WeakPtrTest, InvalidateAffectsOnlyEarlierPointers) {
  Owner owner;
  WeakPtr<Owner> before = owner.weak_factory.GetWeakPtr();
  owner.weak_factory.InvalidateWeakPtrs();
  EXPECT_FALSE(owner.weak_factory.HasWeakPtrs());
  WeakPtr<Owner> after = owner.weak_factory.GetWeakPtr();
  EXPECT_EQ(before.Get(), nullptr);
  EXPECT_EQ(after.Get(), &owner);

  // The move must hand over the reference to the flag, not add one: HasWeakPtrs() has to turn
  // false below although |after| is still in scope.
  WeakPtr<Owner> moved = std::move(after);
  EXPECT_EQ(moved.Get(), &owner);
  moved.reset();
  EXPECT_FALSE(owner.weak_factory.HasWeakPtrs());
}

TEST(WeakPtrTest, DereferencingAnInvalidPointerStopsTheProcess) {
  WeakPtr<Owner> weak;
  {
    Owner owner;
    weak = owner.weak_factory.GetWeakPtr();
  }
  // The Owner has left its scope, so the check must stop the process before the member is reached.
  EXPECT_DEATH(weak->weak_factory.HasWeakPtrs(), "invalid WeakPtr");
}

// Copies made and dropped on other threads keep the shared flag consistent
// while the owner invalidates on its own thread.
TEST(WeakPtrTest, FlagCountIsThreadSafe) {
  Owner owner;
  WeakPtr<Owner> weak = owner.weak_factory.GetWeakPtr();
  std::thread copier([weak] {
    for (int i = 0; i < 10000; ++i) {
      WeakPtr<Owner> copy = weak;
      (void)copy.MaybeValid();
    }
  });
  // Only the first call has a pointer to invalidate, since none is taken from the factory
  // afterwards.
  for (int i = 0; i < 100; ++i)
    owner.weak_factory.InvalidateWeakPtrs();
  copier.join();
  EXPECT_FALSE(weak.MaybeValid());
}

}  // namespace
}  // namespace base
