/*
 * Checks which ticks call a StatusSource and in what order. An interval is turned into a number of
 * 500 ms steps, and a source is due on ticks that are multiples of it. Within one tick the due
 * sources get OnDataProcessing first, then those still alive get OnDataProcessed. The fixture's
 * tests call OnTick by hand on a timer too slow to fire by itself; the last two let the timer tick
 * on the main queue. Sources write to one shared log, so the order across sources can be compared.
 */
#include "mirava_base/statistics/status_center_data_processing_timer.h"

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "tests/mirava_base/core/queue_test_util.h"

namespace mirava {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Long enough that the real timer never ticks while a test drives OnTick.
constexpr int64_t kNeverUs = int64_t{3600} * 1000 * 1000;

// Writes "<name>:<interval>" and "<name>:done" into a shared log.
class RecordingSource : public StatusSource {
 public:
  // The log is not owned, so it must outlive the source.
  RecordingSource(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}

  // The lock is held while on_processing runs, and it is not recursive, so that callback must not
  // call this source again.
  void OnDataProcessing(int32_t interval_ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    log_->push_back(name_ + ":" + std::to_string(interval_ms));
    on_main = on_main && GetMainDispatchQueue()->RunsTasksOnCurrentThread();
    if (on_processing)
      on_processing();
  }
  void OnDataProcessed() override {
    std::lock_guard<std::mutex> hold(lock_);
    log_->push_back(name_ + ":done");
  }

  std::function<void()> on_processing;
  bool on_main = true;

 private:
  std::mutex lock_;
  const std::string name_;
  std::vector<std::string>* const log_;
};

class StatusCenterDataProcessingTimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSource> MakeSource(const std::string& name) {
    return std::make_shared<RecordingSource>(name, &log_);
  }

  // Runs |count| ticks and returns what they logged.
  std::vector<std::string> Ticks(int count) {
    // Cleared first, so that the result covers these ticks alone, while the timer's own tick count
    // goes on.
    log_.clear();
    for (int i = 0; i < count; ++i)
      timer_->OnTick();
    return log_;
  }

  std::vector<std::string> log_;
  std::shared_ptr<StatusCenterDataProcessingTimer> timer_ =
      StatusCenterDataProcessingTimer::Create(kNeverUs);
};

TEST_F(StatusCenterDataProcessingTimerTest, SourcesRunOnTheTicksOfTheirInterval) {
  auto a = MakeSource("a");
  auto b = MakeSource("b");
  auto fast = MakeSource("fast");
  timer_->AddSource(a, 2000);
  // 2000 ms is 4 steps of 500 ms, so ticks 1 to 3 are silent.
  EXPECT_THAT(Ticks(3), IsEmpty());
  EXPECT_THAT(Ticks(1), ElementsAre("a:2000", "a:done"));

  // Registered at tick 5, b shares a's ticks (multiples of 4).
  timer_->AddSource(b, 2000);
  timer_->AddSource(b, 2000);    // once per source and interval
  timer_->AddSource(fast, 100);  // below one tick: served every tick
  EXPECT_THAT(Ticks(3), ElementsAre("fast:100", "fast:done", "fast:100", "fast:done", "fast:100",
                                    "fast:done"));
  EXPECT_THAT(Ticks(1),
              ElementsAre("a:2000", "b:2000", "fast:100", "a:done", "b:done", "fast:done"));
  timer_->AddSource(a, 1000);  // another interval is another entry
  // These are ticks 9 and 10. An interval of 1000 is 2 steps, so a is due again on tick 10, and
  // its new entry runs after fast, which was added earlier.
  EXPECT_THAT(Ticks(2),
              ElementsAre("fast:100", "fast:done", "fast:100", "a:1000", "fast:done", "a:done"));
}

TEST_F(StatusCenterDataProcessingTimerTest, RemovingTheLastSourceStopsTheTimerAndResetsTicks) {
  auto a = MakeSource("a");
  timer_->RemoveSource(nullptr);
  EXPECT_FALSE(timer_->HasTimer());
  timer_->AddSource(a, 2000);
  EXPECT_TRUE(timer_->HasTimer());
  EXPECT_THAT(Ticks(2), IsEmpty());

  timer_->RemoveSource(a.get());
  EXPECT_FALSE(timer_->HasTimer());
  timer_->AddSource(a, 2000);
  EXPECT_TRUE(timer_->HasTimer());
  EXPECT_THAT(Ticks(3), IsEmpty());  // counting starts again: tick 2 would be the old 4
  EXPECT_THAT(Ticks(1), ElementsAre("a:2000", "a:done"));
}

TEST_F(StatusCenterDataProcessingTimerTest, GoneSourcesAreSkippedThenDropped) {
  std::weak_ptr<RecordingSource> gone;
  {
    auto doomed = MakeSource("doomed");
    gone = doomed;
    // The timer does not keep the source alive: doomed dies at the end of this block.
    timer_->AddSource(doomed, 500);
  }
  auto kept = MakeSource("kept");
  timer_->AddSource(kept, 500);
  timer_->AddSource(gone, 500);  // nothing to add
  EXPECT_THAT(Ticks(1), ElementsAre("kept:500", "kept:done"));

  // Released by another source's call within the tick: not called again.
  auto early = MakeSource("early");
  auto releaser = MakeSource("releaser");
  timer_->AddSource(early, 500);
  timer_->AddSource(releaser, 500);
  // early runs before releaser in this tick and loses its one owner there, so it gets no done
  // call.
  releaser->on_processing = [&early] { early.reset(); };
  EXPECT_THAT(Ticks(1),
              ElementsAre("kept:500", "early:500", "releaser:500", "kept:done", "releaser:done"));

  // Removing the last live source also drops the gone ones: the timer stops.
  timer_->RemoveSource(kept.get());
  timer_->RemoveSource(releaser.get());
  EXPECT_FALSE(timer_->HasTimer());
}

TEST_F(StatusCenterDataProcessingTimerTest, SourcesMayRegisterAndRemoveFromTheirCalls) {
  auto a = MakeSource("a");
  auto b = MakeSource("b");
  // The list for a tick is settled before the calls: a still gets its done call after removing
  // itself, and b waits for the next tick.
  a->on_processing = [&] {
    timer_->RemoveSource(a.get());
    timer_->AddSource(b, 500);
  };
  timer_->AddSource(a, 500);
  EXPECT_THAT(Ticks(2), ElementsAre("a:500", "a:done", "b:500", "b:done"));
}

TEST(StatusCenterDataProcessingTimerRealTest, TicksOnTheMainQueue) {
  std::shared_ptr<StatusCenterDataProcessingTimer> timer =
      StatusCenterDataProcessingTimer::Create(2000);  // 2 ms ticks
  std::vector<std::string> log;
  auto source = std::make_shared<RecordingSource>("s", &log);
  std::atomic<int> calls{0};
  source->on_processing = [&calls] { ++calls; };
  // With 2 ms ticks, the 4 steps of a 2000 ms interval pass in about 8 ms.
  timer->AddSource(source, 2000);
  ASSERT_TRUE(queue_test::WaitUntil([&] { return calls >= 2; }));
  timer->RemoveSource(source.get());
  // Waits for a tick that may still be running on the main queue, so that nothing calls the source
  // while the checks read it and the locals go away.
  queue_test::RunOn(GetMainDispatchQueue().get(), [] {});
  EXPECT_FALSE(timer->HasTimer());
  EXPECT_TRUE(source->on_main);
}

TEST(StatusCenterDataProcessingTimerRealTest, TheProcessTimerTicksEveryHalfSecond) {
  std::vector<std::string> log;
  auto source = std::make_shared<RecordingSource>("s", &log);
  std::atomic<int> calls{0};
  source->on_processing = [&calls] { ++calls; };
  const base::MonotonicTime started = base::MonotonicTime::Now();
  StatusCenterDataProcessingTimer::GetInstance()->AddSource(source, 500);
  ASSERT_TRUE(queue_test::WaitUntil([&] { return calls >= 1; }));
  EXPECT_GE((base::MonotonicTime::Now() - started).InMilliseconds(), 500);
  // The instance is shared by the whole process, so the source has to be taken out again for the
  // timer to stop.
  StatusCenterDataProcessingTimer::GetInstance()->RemoveSource(source.get());
  queue_test::RunOn(GetMainDispatchQueue().get(), [] {});
  EXPECT_FALSE(StatusCenterDataProcessingTimer::GetInstance()->HasTimer());
}

}  // namespace
}  // namespace mirava
