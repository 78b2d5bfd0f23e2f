/*
 * Follows a thread class through start, run and join, with each hook adding its name to a list.
 * The starting thread and the new one both write to that list, so it is guarded by a lock. The
 * other tests cover a start that fails, where only the first hook runs, and a thread that was
 * never started.
 */
#include "base/threading/plain_thread.h"

#include <sys/prctl.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/threading/thread_mark.h"
#include "gtest/gtest.h"
#include "hilog_capture.h"

namespace base {
namespace {

// Records which hook ran on which thread, in order.
class RecordingThread : public PlainThread {
 public:
  RecordingThread(const std::string& name, const Options& options) : PlainThread(name, options) {}

  std::vector<std::string> Steps() {
    AutoLock lock(lock_);
    return steps_;
  }
  // The three values below are written in Run() without the lock; the test reads them after
  // Join(), which orders the accesses.
  std::string name_seen;
  int32_t id_seen = 0;
  int32_t mark_seen = -1;
  SyncEvent ran;

 protected:
  void BeforeStart() override { Record("before-start"); }
  void BeforeRun() override { Record("before-run"); }
  void Run() override {
    // The kernel keeps at most 15 bytes of a thread name, so 16 hold it with its terminator.
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    name_seen = name;
    id_seen = PlatformThread::CurrentId();
    mark_seen = GetCurrentThreadMark();
    Record("run");
    ran.Signal();
  }
  void BeforeJoin() override { Record("before-join"); }

 private:
  void Record(const char* step) {
    AutoLock lock(lock_);
    steps_.push_back(step);
  }

  Lock lock_;
  std::vector<std::string> steps_;
};

TEST(PlainThreadTest, RunsItsHooksInOrderOnANamedThread) {
  RecordingThread thread("mirava_plain", PlainThread::Options());
  ASSERT_TRUE(thread.StartAndWait());
  EXPECT_NE(thread.thread_id(), 0);
  thread.ran.Wait();  // so that "run" is recorded before "before-join"
  thread.Join();
  EXPECT_TRUE(thread.has_been_joined());
  EXPECT_EQ(thread.Steps(),
            (std::vector<std::string>{"before-start", "before-run", "run", "before-join"}));
  EXPECT_EQ(thread.name_seen, "mirava_plain");
  EXPECT_EQ(thread.id_seen, thread.thread_id());
  EXPECT_EQ(thread.mark_seen, 0xffff);
  thread.Join();  // a second join does nothing
}

void IgnoreLine(int, int, unsigned int, const char*, const char*, void*) {}

TEST(PlainThreadTest, FailedStartIsReportedAndNeverWaitedFor) {
  PlainThread::Options options;
  options.stack_size = size_t{1} << 50;  // cannot be mapped
  RecordingThread thread("mirava_nothread", options);
  // A failed creation writes a log line. It goes to a hook that ignores it, installed just around
  // this call.
  HilogSetCaptureHook(&IgnoreLine, nullptr);
  EXPECT_FALSE(thread.StartAndWait());  // returns instead of waiting forever
  HilogSetCaptureHook(nullptr, nullptr);
  thread.Join();  // nothing to join
  EXPECT_FALSE(thread.has_been_joined());
  EXPECT_EQ(thread.Steps(), std::vector<std::string>{"before-start"});
}

TEST(PlainThreadTest, NeverStartedThreadIsDestroyedCleanly) {
  RecordingThread thread("mirava_idle", PlainThread::Options());
  // Joining without a start has to return at once and skip the before-join hook, as the empty list
  // shows.
  thread.Join();
  EXPECT_TRUE(thread.Steps().empty());
}

}  // namespace
}  // namespace base
