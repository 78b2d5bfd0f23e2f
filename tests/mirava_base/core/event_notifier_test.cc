#include "mirava_base/core/event_notifier.h"

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

// An observer whose callback reads its own memory, as real observers do
// through their receiver: calling it once it is gone is a use after free.
struct Observer {
  explicit Observer(std::vector<std::string>* log, std::string name)
      : log(log), name(std::move(name)) {}
  void OnEvent(uint64_t value) { log->push_back(name + ":" + std::to_string(value)); }
  std::vector<std::string>* log;
  std::string name;
};

EventCallback CallbackOf(const std::shared_ptr<Observer>& observer) {
  return base::BindRepeating(&Observer::OnEvent, observer.get());
}

// Each test uses its own event number: the registries live for the process.
TEST(EventNotifierTest, NotifiesLiveObserversInOrderOnce) {
  constexpr int32_t kEvent = 1001;
  std::vector<std::string> log;
  auto a = std::make_shared<Observer>(&log, "a");
  auto b = std::make_shared<Observer>(&log, "b");
  auto gone = std::make_shared<Observer>(&log, "gone");

  NotifyEvent(0, kEvent, 1);
  EXPECT_TRUE(log.empty());

  EventNotifier* events = EventNotifier::Get(0);
  events->AddObserver(kEvent, "", a, CallbackOf(a));
  events->AddObserver(kEvent, "", b, CallbackOf(b));
  events->AddObserver(kEvent, "", gone, CallbackOf(gone));
  // A second registration keeps the first callback.
  events->AddObserver(kEvent, "", a, base::BindRepeating([](uint64_t) { FAIL(); }));
  events->AddObserver(kEvent, "other", b, CallbackOf(b));
  gone.reset();

  NotifyEvent(7, kEvent, 42);  // family 7 shares family 0's registry
  EXPECT_EQ(log, (std::vector<std::string>{"a:42", "b:42"}));
  EXPECT_EQ(events->GetObservers(kEvent, "").size(), 3u) << "the entry of |gone| is still listed";
}

TEST(EventNotifierTest, FamiliesOneToThreeHaveTheirOwnRegistry) {
  EXPECT_EQ(EventNotifier::Get(0), EventNotifier::Get(7));
  EXPECT_EQ(EventNotifier::Get(0), EventNotifier::Get(-1));
  EXPECT_NE(EventNotifier::Get(1), EventNotifier::Get(2));
  EXPECT_NE(EventNotifier::Get(1), EventNotifier::Get(0));
  EXPECT_NE(EventNotifier::Get(3), EventNotifier::Get(0));
}

TEST(EventNotifierTest, RemoveDropsTheObserverAndDeadEntriesThenTheKey) {
  constexpr int32_t kEvent = 1002;
  std::vector<std::string> log;
  auto a = std::make_shared<Observer>(&log, "a");
  auto b = std::make_shared<Observer>(&log, "b");
  EventNotifier* events = EventNotifier::Get(2);
  events->AddObserver(kEvent, "x", a, CallbackOf(a));
  events->AddObserver(kEvent, "x", b, CallbackOf(b));

  std::weak_ptr<Observer> dead;
  {
    auto temporary = std::make_shared<Observer>(&log, "t");
    dead = temporary;
  }
  EventNotifier::RemoveObserver(2, kEvent, "x", dead);  // gone: nothing happens
  EXPECT_EQ(events->GetObservers(kEvent, "x").size(), 2u);

  b.reset();
  events->RemoveObserver(kEvent, "x", a);  // also takes b's dead entry
  EXPECT_TRUE(events->GetObservers(kEvent, "x").empty());
  events->AddObserver(kEvent, "x", a, CallbackOf(a));
  events->Notify(kEvent, "x", 5);
  EXPECT_EQ(log, std::vector<std::string>{"a:5"}) << "the key was made again";
  events->RemoveObserver(kEvent, "x", a);
}

TEST(EventNotifierTest, ChangesMadeByACallbackApplyToTheNextNotification) {
  constexpr int32_t kEvent = 1003;
  std::vector<std::string> log;
  auto a = std::make_shared<Observer>(&log, "a");
  auto b = std::make_shared<Observer>(&log, "b");
  EventNotifier* events = EventNotifier::Get(0);
  events->AddObserver(kEvent, "", a,
                      base::BindRepeating(
                          [](Observer* a, std::shared_ptr<Observer> b, uint64_t v) {
                            a->OnEvent(v);
                            EventNotifier::Get(0)->RemoveObserver(kEvent, "", b);
                          },
                          a.get(), b));
  events->AddObserver(kEvent, "", b, CallbackOf(b));
  NotifyEvent(0, kEvent, 1);
  NotifyEvent(0, kEvent, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "a:2"}));
  events->RemoveObserver(kEvent, "", a);
}

// Observers come and go on several threads while others notify. Run under
// the sanitizers: a data race on a registry or a call of a destroyed
// observer fails the run.
TEST(EventNotifierTest, RegistriesAreSafeAcrossThreads) {
  constexpr int32_t kEvent = 1004;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&calls] {
      for (int i = 0; i < 300; ++i) {
        // Both notifying threads may call one observer at once (callbacks
        // run without a lock), so its own count is atomic too.
        struct Counter {
          std::atomic<int64_t>* total = nullptr;
          std::atomic<int64_t> own{0};
          void OnEvent(uint64_t) {
            ++own;
            ++*total;
          }
        };
        auto counter = std::make_shared<Counter>();
        counter->total = &calls;
        EventNotifier* events = EventNotifier::Get(0);
        events->AddObserver(kEvent, "", counter,
                            base::BindRepeating(&Counter::OnEvent, counter.get()));
        if (i % 2 == 0)
          events->RemoveObserver(kEvent, "", counter);
        // Odd observers die registered; their entries must never run again.
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&stop] {
      while (!stop.load())
        NotifyEvent(0, kEvent, 9);
    });
  }
  for (int t = 0; t < 4; ++t)
    threads[t].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t)
    threads[t].join();

  const int64_t before = calls.load();
  NotifyEvent(0, kEvent, 9);
  EXPECT_EQ(calls.load(), before) << "every observer is gone";
}

}  // namespace
}  // namespace mirava
