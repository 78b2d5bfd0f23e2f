#include "base/threading/thread_local_storage.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/threading/thread_local_slot.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs |body| on a new thread and waits for it (and its exit handling).
template <typename Body>
void RunOnNewThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(ThreadLocalSlotTest, ValuesArePerThread) {
  static ThreadLocalSlot slot;
  int main_value = 0;
  slot.Set(&main_value);
  EXPECT_EQ(slot.Get(), &main_value);

  int other_value = 0;
  RunOnNewThread([&] {
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(&other_value);
    EXPECT_EQ(slot.Get(), &other_value);
    slot.Set(nullptr);
    EXPECT_EQ(slot.Get(), nullptr);
  });
  EXPECT_EQ(slot.Get(), &main_value);
  slot.Set(nullptr);
}

TEST(ThreadLocalSlotTest, ConcurrentFirstUseSharesOneSlot) {
  static ThreadLocalSlot slot;
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      int mine = 0;
      slot.Set(&mine);
      for (int n = 0; n < 1000; ++n) {
        if (slot.Get() != &mine)
          mismatches.fetch_add(1);
      }
      slot.Set(nullptr);
    });
  }
  go.store(true);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A slot number that is freed and allocated again reads null on every thread,
// also where the old owner had stored values. The allocator walks the table
// round-robin, so 256 allocate/free cycles give every free number once,
// including the one freed here.
TEST(ThreadLocalSlotTest, FreedSlotReadsNullEverywhereWhenReused) {
  auto freed = std::make_unique<ThreadLocalSlot>();
  int value = 0;
  freed->Set(&value);

  std::atomic<int> stage{0};
  std::atomic<int> stale_reads{0};
  auto check_all_numbers = [&] {
    for (int i = 0; i < ThreadLocalStorage::kSlotCount; ++i) {
      ThreadLocalSlot probe;
      if (probe.Get() != nullptr)
        stale_reads.fetch_add(1);
      probe.Free();
    }
  };
  std::thread helper([&] {
    freed->Set(&value);
    stage.store(1);
    while (stage.load() != 2)
      std::this_thread::yield();
    check_all_numbers();
  });
  while (stage.load() != 1)
    std::this_thread::yield();
  freed->Free();
  EXPECT_FALSE(freed->initialized());
  EXPECT_EQ(freed->Get(), nullptr);  // takes a new number, reads null
  freed->Free();
  check_all_numbers();
  stage.store(2);
  helper.join();
  EXPECT_EQ(stale_reads.load(), 0);
}

struct ExitLog {
  std::atomic<int> first_destroyed{0};
  std::atomic<int> second_destroyed{0};
};
ExitLog g_exit_log;
int g_first_value = 1;
int g_second_value = 2;

void DestroySecond(void* value) {
  EXPECT_EQ(value, &g_second_value);
  g_exit_log.second_destroyed.fetch_add(1);
}
ThreadLocalSlot g_second_slot(&DestroySecond);

// Stores a value in another slot while the thread exits; it must be destroyed
// in a later pass.
void DestroyFirst(void* value) {
  EXPECT_EQ(value, &g_first_value);
  EXPECT_TRUE(ThreadLocalStorage::HasBeenDestroyed());
  g_exit_log.first_destroyed.fetch_add(1);
  g_second_slot.Set(&g_second_value);
  EXPECT_EQ(g_second_slot.Get(), &g_second_value);
}
ThreadLocalSlot g_first_slot(&DestroyFirst);

TEST(ThreadLocalStorageTest, DestructorsRunAtThreadExitIncludingLateValues) {
  g_second_slot.Initialize(&DestroySecond);  // below the first slot's number
  RunOnNewThread([] {
    EXPECT_FALSE(ThreadLocalStorage::HasBeenDestroyed());
    g_first_slot.Set(&g_first_value);
  });
  EXPECT_EQ(g_exit_log.first_destroyed.load(), 1);
  EXPECT_EQ(g_exit_log.second_destroyed.load(), 1);

  // A thread that cleared its value has nothing destroyed.
  RunOnNewThread([] {
    g_first_slot.Set(&g_first_value);
    g_first_slot.Set(nullptr);
  });
  EXPECT_EQ(g_exit_log.first_destroyed.load(), 1);
}

// A slot used for the first time by another slot's destructor during exit:
// allocated after the exit copied the table, its value must still be
// destroyed.
std::atomic<int> g_first_use_slot_destroyed{0};
int g_first_use_value = 0;
void DestroyFirstUse(void* value) {
  EXPECT_EQ(value, &g_first_use_value);
  g_first_use_slot_destroyed.fetch_add(1);
}
ThreadLocalSlot g_first_use_slot(&DestroyFirstUse);  // never used before the exit below
int g_using_value = 0;
void DestroyUsing(void*) {
  g_first_use_slot.Set(&g_first_use_value);
}
ThreadLocalSlot g_using_slot(&DestroyUsing);

TEST(ThreadLocalStorageTest, ASlotFirstUsedDuringExitHasItsValueDestroyed) {
  RunOnNewThread([] { g_using_slot.Set(&g_using_value); });
  EXPECT_EQ(g_first_use_slot_destroyed.load(), 1);
}

// A key of the test's own, created after the storage's key, whose destructor
// runs after the storage was destroyed in the same exit.
struct AfterDestroyedProbe {
  bool has_been_destroyed = false;
  bool set_was_ignored = false;
};
ThreadLocalSlot g_late_slot;

void ProbeAfterDestroyed(void* probe_pointer) {
  auto* probe = static_cast<AfterDestroyedProbe*>(probe_pointer);
  probe->has_been_destroyed = ThreadLocalStorage::HasBeenDestroyed();
  int value = 0;
  g_late_slot.Set(&value);
  probe->set_was_ignored = g_late_slot.Get() == nullptr;
}

TEST(ThreadLocalStorageTest, SetAfterDestructionIsIgnored) {
  int value = 0;
  g_late_slot.Set(&value);  // the storage key exists from here on
  g_late_slot.Set(nullptr);
  pthread_key_t probe_key;
  ASSERT_EQ(pthread_key_create(&probe_key, &ProbeAfterDestroyed), 0);
  AfterDestroyedProbe probe;
  RunOnNewThread([&] {
    g_late_slot.Set(&value);  // the thread has an array to destroy
    pthread_setspecific(probe_key, &probe);
  });
  pthread_key_delete(probe_key);
  EXPECT_TRUE(probe.has_been_destroyed);
  EXPECT_TRUE(probe.set_was_ignored);
}

TEST(ThreadLocalStorageDeathTest, MoreThan256SlotsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        for (int i = 0; i <= ThreadLocalStorage::kSlotCount; ++i)
          (new ThreadLocalSlot())->Initialize(nullptr);
      },
      "thread-local slots are in use");
}

}  // namespace
}  // namespace base
