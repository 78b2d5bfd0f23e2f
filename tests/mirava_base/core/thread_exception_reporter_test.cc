/*
 * Feeds exception and recovery reports straight into a ThreadExceptionReporter and checks both
 * results: the lines in the log and the ANR events delivered on the main queue. The reported queue
 * comes from a real ThreadManager, while the log limits run on a fake clock that moves only when
 * the test moves it. Events arrive on another thread, so they are gathered in a locked record and
 * the test waits for them before going on. The steps build on each other: later counts include
 * lines logged earlier.
 */
#include "mirava_base/core/thread_exception_reporter.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/core/thread_manager.h"
#include "mirava_base/core/worker_thread_options.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

class FakeClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    // The internal value is in microseconds, so 1000000 ms becomes 1000000000.
    return base::MonotonicTime::FromInternalValue(now_ms * 1000);
  }
  int64_t now_ms = 1000000;
};

// The values of events 3 and 4 as the main queue delivers them.
struct AnrEvents {
  base::Lock lock;
  std::vector<std::pair<int32_t, uint64_t>> seen;  // guarded by |lock|
  // Automatic reset makes each successful wait use up the signal, so the next wait needs a new
  // event.
  base::SyncEvent arrived{base::SyncEvent::ResetPolicy::kAutomatic};
  bool all_on_main_queue = true;

  void Record(int32_t event, uint64_t value) {
    {
      base::AutoLock hold(lock);
      seen.push_back({event, value});
      all_on_main_queue = all_on_main_queue && GetMainDispatchQueue()->RunsTasksOnCurrentThread();
    }
    // Signalled after the entry is stored and the lock released, so a woken waiter finds it in
    // |seen|.
    arrived.Signal();
  }
};

std::string Address(const void* pointer) {
  char text[32];
  snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

TEST(ThreadExceptionReporterTest, LogsReportsWithLimitsAndAnnouncesAnrOnTheMainQueue) {
  ThreadManager manager;
  std::shared_ptr<DispatchQueue> queue = manager.GetDispatchQueue(
      -1, kThreadBizIdCommon, DefaultWorkerThreadOptions(kThreadBizIdCommon));
  FakeClock clock;
  ThreadExceptionReporter reporter(&manager, &clock);

  auto events = std::make_shared<AnrEvents>();
  for (int32_t event : {kEventThreadAnrBegin, kEventThreadAnrEnd}) {
    // The callback binds a raw pointer and the event number; the notifier supplies only the value.
    EventNotifier::Get(0)->AddObserver(
        event, "", events, base::BindRepeating(&AnrEvents::Record, events.get(), event));
  }

  logger_test::HilogLines hilog;
  const std::string prefix = "bizid=mirava_common, queue=" + Address(queue.get());
  const base::Location site = FROM_HERE;
  reporter.OnException(kThreadExceptionAnr, queue.get(), {0, site});
  ASSERT_TRUE(events->arrived.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(hilog.With("Anr exception occurs. " + prefix + ", value=0, location=" + site.ToString())
                .size(),
            1u);
  const std::vector<logger_test::HilogLine> table = hilog.With("Threads stats\n");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_NE(table[0].text.find("=>\n{701:, "), std::string::npos) << table[0].text;

  // Other kinds share one limiter per direction; ANR lines are never held.
  reporter.OnException(kThreadExceptionAvgTaskDelay, queue.get(), {15, base::Location()});
  // The clock has not moved since the delay line, so this one is held back, while the ANR after it
  // still gets through.
  reporter.OnException(kThreadExceptionMaxTaskCost, queue.get(), {1200, site});
  reporter.OnException(kThreadExceptionAnr, queue.get(), {0, site});
  ASSERT_TRUE(events->arrived.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(hilog.With("Avg task delay exception occurs. " + prefix + ", value=15").size(), 1u);
  EXPECT_TRUE(hilog.With("Max task cost exception occurs").empty());
  EXPECT_EQ(hilog.With("Anr exception occurs").size(), 2u);
  // One millisecond past the interval, so the limiter lets the next line out.
  clock.now_ms += ThreadExceptionReporter::kLogIntervalMs + 1;
  reporter.OnException(kThreadExceptionMaxTaskCost, queue.get(), {1200, site});
  EXPECT_EQ(hilog.With("Max task cost exception occurs. " + prefix + ", value=1200").size(), 1u);

  // Logged although an exception line went out at this same clock time, since recoveries have
  // their own limiter; the second recovery then finds it used.
  reporter.OnRecovered(kThreadExceptionLoadRate, queue.get());
  reporter.OnRecovered(kThreadExceptionAvgTaskCost, queue.get());
  reporter.OnRecovered(kThreadExceptionAnr, queue.get());
  ASSERT_TRUE(events->arrived.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(hilog.With("Load rate overload exception has been recovered. " + prefix).size(), 1u);
  EXPECT_TRUE(hilog.With("Avg task cost exception has been recovered").empty());
  EXPECT_EQ(hilog.With("Anr exception has been recovered. " + prefix).size(), 1u);

  // A queue the manager does not know: nothing at all.
  const size_t lines = hilog.With("exception").size();
  int unknown;
  // The address of an int can only be compared with known queues, not used as one.
  reporter.OnException(kThreadExceptionAnr, reinterpret_cast<DispatchQueue*>(&unknown), {0, site});
  EXPECT_EQ(hilog.With("exception").size(), lines);

  // Waits for anything still on its way to the main queue.
  base::SyncEvent flushed;
  GetMainDispatchQueue()->PostTaskDirect(FROM_HERE,
                                         base::BindOnce(&base::SyncEvent::Signal, &flushed));
  flushed.Wait();
  const uint64_t address = reinterpret_cast<uintptr_t>(queue.get());
  base::AutoLock hold(events->lock);
  // The exact list also shows that the load, delay and cost reports announce nothing, and that
  // each event carries the queue's address.
  EXPECT_EQ(events->seen,
            (std::vector<std::pair<int32_t, uint64_t>>{{kEventThreadAnrBegin, address},
                                                       {kEventThreadAnrBegin, address},
                                                       {kEventThreadAnrEnd, address}}));
  EXPECT_TRUE(events->all_on_main_queue);
  // |events| dies with this test, so no callback may keep pointing to it.
  for (int32_t event : {kEventThreadAnrBegin, kEventThreadAnrEnd})
    EventNotifier::Get(0)->RemoveObserver(event, "", events);
}

}  // namespace
}  // namespace mirava
