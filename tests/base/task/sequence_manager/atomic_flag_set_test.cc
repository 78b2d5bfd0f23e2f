/*
 * Exercises a set of flags whose callbacks run in one sweep for the flags that are raised. The
 * fixture gives each flag a callback that appends its index to a vector, so that vector shows
 * which callbacks ran, how often and in what order.
 */
#include "base/task/sequence_manager/atomic_flag_set.h"

#include <thread>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class AtomicFlagSetTest : public ::testing::Test {
 protected:
  // Adds |count| flags whose callbacks record their index.
  void AddFlags(int count) {
    for (int i = 0; i < count; ++i) {
      const int index = static_cast<int>(flags_.size());
      flags_.push_back(set_.AddFlag(
          BindRepeating([](std::vector<int>* out, int i) { out->push_back(i); }, &ran_, index)));
    }
  }

  // Declared before flags_, so the flags are destroyed before the set that handed them out.
  AtomicFlagSet set_;
  std::vector<AtomicFlagSet::AtomicFlag> flags_;
  std::vector<int> ran_;
};

TEST_F(AtomicFlagSetTest, RunsRaisedFlagsOnceNewestGroupFirstLowestBitFirst) {
  AddFlags(70);  // two groups: 0-63 and 64-69 (the newer one)
  for (int index : {3, 66, 1, 64, 63})
    flags_[index].SetActive(true);
  flags_[1].SetActive(false);
  set_.RunActiveCallbacks();
  EXPECT_EQ(ran_, (std::vector<int>{64, 66, 3, 63}));
  ran_.clear();
  set_.RunActiveCallbacks();
  EXPECT_TRUE(ran_.empty());
}

TEST_F(AtomicFlagSetTest, ReleasedFlagIsSilentAndItsSlotReused) {
  AddFlags(2);
  flags_[0].SetActive(true);
  flags_[0].ReleaseAtomicFlag();
  set_.RunActiveCallbacks();
  EXPECT_TRUE(ran_.empty());
  AddFlags(1);  // takes the freed bit
  // The new flag has index 2, because flags_ still holds the released entry.
  flags_[2].SetActive(true);
  set_.RunActiveCallbacks();
  EXPECT_EQ(ran_, (std::vector<int>{2}));
}

TEST_F(AtomicFlagSetTest, RaisingFromManyThreadsLosesNoFlag) {
  AddFlags(130);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // A stride of 4 makes neighbouring flags of one group belong to different threads, so the
      // threads compete for the same group.
      for (size_t i = t; i < flags_.size(); i += 4)
        flags_[i].SetActive(true);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  set_.RunActiveCallbacks();
  EXPECT_EQ(ran_.size(), 130u);
}

}  // namespace
}  // namespace base
