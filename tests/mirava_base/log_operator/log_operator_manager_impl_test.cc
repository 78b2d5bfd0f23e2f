#include "mirava_base/log_operator/log_operator_manager_impl.h"

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/app_directory_table.h"
#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/task/common/pending_task.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/threading/thread.h"
#include "base/time/tick_clock.h"
#include "gtest/gtest.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"

namespace mirava {
namespace {

// Never moves: the five-per-window limit holds however slow the machine.
class StoppedClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(1000000000);
  }
};

// Records the posting site of every task its thread runs.
class TaskSiteRecorder : public base::TaskObserver {
 public:
  void WillProcessTask(const base::PendingTask& task) override {
    const char* file = task.posted_from.file_name();
    base::AutoLock hold(lock_);
    sites_.push_back(std::string(file != nullptr ? file : "") + ":" +
                     std::to_string(task.posted_from.line_number()));
  }
  void DidProcessTask(const base::PendingTask& /*task*/) override {}
  std::vector<std::string> sites() {
    base::AutoLock hold(lock_);
    return sites_;
  }

 private:
  base::Lock lock_;
  std::vector<std::string> sites_;  // guarded by |lock_|
};

struct Delivery {
  std::string tag;
  bool on_runner;
  std::thread::id thread;
};

class LogOperatorManagerImplTest : public ::testing::Test {
 protected:
  // The operators read their configuration from the process's config
  // centre, whose storage lies in the application folder.
  static void SetUpTestSuite() {
    app_folder_ = new files_test::TempDir;
    files_test::SetApplicationFolders(app_folder_->path());
  }
  static void TearDownTestSuite() {
    delete app_folder_;
    app_folder_ = nullptr;
  }

  LogOperatorCallback Callback() {
    return base::BindRepeating(
        [](LogOperatorManagerImplTest* test, const LogOperatorTarget&, int,
           const LogOperatorItem& item) {
          base::AutoLock hold(test->lock_);
          test->deliveries_.push_back({item.first_text,
                                       test->runner_ && test->runner_->RunsTasksInCurrentSequence(),
                                       std::this_thread::get_id()});
        },
        this);
  }

  void Submit(LogOperatorManagerImpl* manager,
              const std::string& name,
              const std::string& tag,
              size_t size = 10) {
    LogOperatorItem item;
    item.code = 0;
    item.first_text = tag;
    item.second_text.assign(size, 'x');
    manager->Submit(name, 1, false, item, target_, Callback());
  }

  std::vector<Delivery> deliveries() {
    base::AutoLock hold(lock_);
    return deliveries_;
  }

  // Runs |function| on the runner and waits for it, so that everything posted
  // there before has run as well.
  template <typename Function>
  void RunOnRunner(Function function) {
    base::SyncEvent done;
    runner_->PostTask(FROM_HERE, base::BindOnce(
                                     [](Function inner, base::SyncEvent* event) {
                                       inner();
                                       event->Signal();
                                     },
                                     std::move(function), &done));
    done.Wait();
  }

  static files_test::TempDir* app_folder_;
  const LogOperatorTarget target_ = std::make_shared<int>(1);
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
  base::Lock lock_;
  std::vector<Delivery> deliveries_;  // guarded by |lock_|
};

files_test::TempDir* LogOperatorManagerImplTest::app_folder_ = nullptr;

TEST_F(LogOperatorManagerImplTest, WithoutARunnerSubmissionsRunOnTheCaller) {
  LogOperatorManagerImpl manager;
  Submit(&manager, "name", "now");
  const std::vector<Delivery> delivered = deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].thread, std::this_thread::get_id());
}

TEST_F(LogOperatorManagerImplTest, SubmissionsMoveToTheRunnerAndNamesCountApart) {
  base::Thread thread("log_operator_manager_test");
  ASSERT_TRUE(thread.Start());
  runner_ = thread.task_runner();
  StoppedClock clock;
  LogOperatorTiming timing;
  timing.clock = &clock;
  auto manager = std::make_unique<LogOperatorManagerImpl>(timing);
  manager->SetTaskRunner(runner_);
  TaskSiteRecorder recorder;
  RunOnRunner([&] { base::SequenceManager::GetCurrent()->AddTaskObserver(&recorder); });

  // From several threads at once; each name allows five per window.
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i)
        Submit(manager.get(), t % 2 ? "odd" : "even", "t" + std::to_string(t));
    });
  }
  for (std::thread& submitter : submitters)
    submitter.join();
  // Also from the runner itself, which needs no post.
  RunOnRunner([&] { Submit(manager.get(), "third", "inline"); });

  const std::vector<Delivery> delivered = deliveries();
  EXPECT_EQ(delivered.size(), 11u);  // 5 "even", 5 "odd", 1 "third"
  for (const Delivery& delivery : delivered)
    EXPECT_TRUE(delivery.on_runner) << delivery.tag;
  // Each of the 12 submissions from other threads moved over from one fixed
  // site, whatever build or source tree this is.
  const std::vector<std::string> sites = recorder.sites();
  EXPECT_EQ(std::count(sites.begin(), sites.end(), "log_operator_manager_impl:188"), 12);
  RunOnRunner([&] {
    base::SequenceManager::GetCurrent()->RemoveTaskObserver(&recorder);
    manager.reset();
  });
  thread.Stop();
}

// One item of 10240 bytes exhausts a name for its lifetime; only eviction of
// the least recently used name brings it back with fresh counters.
TEST_F(LogOperatorManagerImplTest, EvictedNamesStartAgain) {
  LogOperatorManagerImpl manager;
  Submit(&manager, "spent", "first", 10240);
  Submit(&manager, "spent", "dropped");
  ASSERT_EQ(deliveries().size(), 1u);

  // Use "spent" just before the map fills: the oldest other name goes first.
  for (size_t i = 1; i < LogOperatorManagerImpl::kMaxOperators; ++i)
    Submit(&manager, "name" + std::to_string(i), "", 0);
  Submit(&manager, "spent", "still dropped");
  Submit(&manager, "one more", "", 0);
  Submit(&manager, "spent", "still dropped");

  for (size_t i = 0; i < LogOperatorManagerImpl::kMaxOperators; ++i)
    Submit(&manager, "other" + std::to_string(i), "", 0);
  Submit(&manager, "spent", "again");

  std::vector<std::string> spent_tags;
  for (const Delivery& delivery : deliveries()) {
    if (!delivery.tag.empty())
      spent_tags.push_back(delivery.tag);
  }
  EXPECT_EQ(spent_tags, (std::vector<std::string>{"first", "again"}));
}

}  // namespace
}  // namespace mirava
