/*
 * Tests how the annotator ties a queued task to the task that queued it, and how it logs slow
 * tasks. The queueing tests call WillQueueTask from inside a task started by RunTask and then read
 * the backtrace, overflow flag and hash left on the queued task. The logging test runs a sleeping
 * task with a capture hook installed and checks the lines that the hook stored.
 */
#include "base/task/common/task_annotator.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/task/common/pending_task.h"
#include "gtest/gtest.h"
#include "hilog_capture.h"

namespace base {
namespace {

using Backtrace = std::array<const void*, PendingTask::kTaskBacktraceLength>;

// Distinct non-null program counters.
const void* Pc(int i) {
  // Only the addresses of the eight chars matter, nothing reads through them. |i| must be 0 to 7.
  static const char kAnchors[8] = {};
  return &kAnchors[i];
}

// Runs |parent| through the annotator; inside it, queues |child|.
void QueueInside(TaskAnnotator* annotator, PendingTask* parent, PendingTask* child) {
  // Replaces any closure |parent| already has. Both pointers are bound raw, which holds because
  // the closure has run by the time RunTask returns.
  parent->task = BindOnce([](TaskAnnotator* a, PendingTask* c) { a->WillQueueTask("test", c); },
                          annotator, child);
  annotator->RunTask("test", parent);
}

TEST(TaskAnnotatorTest, QueuedTaskInheritsThePostingChainOfTheRunningTask) {
  const Location parent_site = FROM_HERE;
  struct Case {
    const char* name;
    Backtrace parent_backtrace;
    bool parent_overflow;
    Backtrace expected;
    bool expected_overflow;
  };
  const void* pc = parent_site.program_counter();
  // The parent's posting site becomes entry 0 of the child and the parent's own entries move down
  // one place. With four entries {1, 2, 3, 4} the child gets {pc, 1, 2, 3}: the 4 has no room left
  // and sets the overflow flag.
  const Case kCases[] = {
      {"first generation", {}, false, {pc, nullptr, nullptr, nullptr}, false},
      {"shifts the parent's entries",
       {Pc(1), Pc(2), Pc(3), nullptr},
       false,
       {pc, Pc(1), Pc(2), Pc(3)},
       false},
      {"drops the fourth and marks overflow",
       {Pc(1), Pc(2), Pc(3), Pc(4)},
       false,
       {pc, Pc(1), Pc(2), Pc(3)},
       true},
      {"keeps the parent's overflow",
       {Pc(1), nullptr, nullptr, nullptr},
       true,
       {pc, Pc(1), nullptr, nullptr},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TaskAnnotator annotator;
    PendingTask parent(parent_site, OneShotClosure());
    parent.task_backtrace = c.parent_backtrace;
    parent.task_backtrace_overflow = c.parent_overflow;
    // Differs from the default of 0, so the check below can tell that the child received it.
    parent.hash = 0x5eed;
    PendingTask child(FROM_HERE, OneShotClosure());
    QueueInside(&annotator, &parent, &child);
    EXPECT_EQ(child.task_backtrace, c.expected);
    EXPECT_EQ(child.task_backtrace_overflow, c.expected_overflow);
    EXPECT_EQ(child.hash, 0x5eedu);
  }
}

TEST(TaskAnnotatorTest, LeavesTasksAloneWithoutARunningTaskOrWithAChain) {
  TaskAnnotator annotator;
  PendingTask orphan(FROM_HERE, OneShotClosure());
  annotator.WillQueueTask("test", &orphan);  // nothing runs on this thread
  EXPECT_EQ(orphan.task_backtrace, Backtrace{});

  PendingTask parent(FROM_HERE, OneShotClosure());
  parent.hash = 1;
  PendingTask reposted(FROM_HERE, OneShotClosure());
  // A filled first entry means the task already has a chain. Neither the backtrace nor the
  // parent's hash of 1 may then be written over it.
  reposted.task_backtrace = {Pc(5), nullptr, nullptr, nullptr};
  QueueInside(&annotator, &parent, &reposted);
  EXPECT_EQ(reposted.task_backtrace, (Backtrace{Pc(5), nullptr, nullptr, nullptr}));
  EXPECT_EQ(reposted.hash, 0u);
}

TEST(TaskAnnotatorTest, RunningTaskIsPerThreadAndRestoredAfterANestedRun) {
  TaskAnnotator annotator;
  // The two sites need different program counters, or the checks at the end could not tell which
  // task was taken as the running one.
  const Location outer_site = FROM_HERE;
  const Location inner_site = FROM_HERE;
  PendingTask outer(outer_site, OneShotClosure());
  PendingTask inner(inner_site, OneShotClosure());
  PendingTask queued_in_inner(FROM_HERE, OneShotClosure());
  PendingTask queued_after_inner(FROM_HERE, OneShotClosure());
  PendingTask queued_on_other_thread(FROM_HERE, OneShotClosure());

  outer.task = BindOnce(
      [](TaskAnnotator* a, PendingTask* inner_task, PendingTask* in_inner, PendingTask* after,
         PendingTask* other) {
        // Runs |inner_task| while the outer task is still running. When it returns, the outer task
        // must be the current one again, which the next post shows.
        QueueInside(a, inner_task, in_inner);
        a->WillQueueTask("test", after);
        // Joined at once, so the outer task is still running on its own thread while the new
        // thread, which runs no task, queues |other|.
        std::thread([a, other] { a->WillQueueTask("test", other); }).join();
      },
      &annotator, &inner, &queued_in_inner, &queued_after_inner, &queued_on_other_thread);
  annotator.RunTask("test", &outer);

  EXPECT_EQ(queued_in_inner.task_backtrace[0], inner_site.program_counter());
  EXPECT_EQ(queued_after_inner.task_backtrace[0], outer_site.program_counter());
  EXPECT_EQ(queued_on_other_thread.task_backtrace[0], nullptr);
}

// Serializes the appends made by CaptureLine. The test reads the vector without it, after the hook
// has been removed.
std::mutex g_lines_lock;

void CaptureLine(int, int level, unsigned int, const char*, const char* text, void* context) {
  std::lock_guard<std::mutex> guard(g_lines_lock);
  static_cast<std::vector<std::pair<int, std::string>>*>(context)->emplace_back(level, text);
}

// A task over one second is logged with its posting site: at WARNING, or at
// INFO when it marked itself long-running; a quick one is not logged.
TEST(TaskAnnotatorTest, ATaskOverOneSecondIsLoggedWithItsPostingSite) {
  constexpr int kHilogInfo = 4;
  constexpr int kHilogWarn = 5;
  struct Case {
    const char* name;
    int sleep_ms;
    bool marked;
    int level;  // 0: no line
  };
  const Case kCases[] = {
      {"quick", 0, false, 0},
      {"slow", 1100, false, kHilogWarn},
      {"slow, marked long-running", 1100, true, kHilogInfo},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, std::string>> lines;
    HilogSetCaptureHook(&CaptureLine, &lines);
    TaskAnnotator annotator;
    const Location site = FROM_HERE;
    PendingTask task(
        site, BindOnce(
                  [](const Case* running) {
                    if (running->marked)
                      TaskAnnotator::MarkCurrentTaskLongRunning();
                    std::this_thread::sleep_for(std::chrono::milliseconds(running->sleep_ms));
                  },
                  &c));
    annotator.RunTask("test", &task);
    // Removed before |lines| is destroyed at the end of this pass, since the hook was given its
    // address.
    HilogSetCaptureHook(nullptr, nullptr);

    if (c.level == 0) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, c.level);
    const std::string expected = "posted_from: " + site.ToString() + " RunTask took(ms): ";
    const std::string& text = lines[0].second;
    const size_t at = text.find(expected);
    ASSERT_NE(at, std::string::npos) << text;
    // stoi stops at the first character after the digits, so the rest of the line does not matter.
    const int ms = std::stoi(text.substr(at + expected.size()));
    EXPECT_GE(ms, c.sleep_ms);
    EXPECT_LT(ms, 10000);
    EXPECT_NE(text.find("task_annotator"), std::string::npos) << text;
    EXPECT_NE(text.find(":138]"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace base
