/*
 * Starts real threads and has each delegate report what it finds from the inside, such as its
 * mark, nice value, stack size or name. Results are written to the test's locals: Join() orders
 * those accesses for joinable threads, an event does so for the detached one. Another test asks
 * for a stack that cannot be mapped and checks the result, errno and the log. The last one covers
 * the name limit and the main thread, which SetName() leaves alone.
 */
#include "base/threading/platform_thread.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/synchronization/sync_event.h"
#include "base/threading/thread_mark.h"
#include "gtest/gtest.h"
#include "hilog_capture.h"

namespace base {
namespace {

class FunctionDelegate : public PlatformThread::Delegate {
 public:
  explicit FunctionDelegate(std::function<void()> body) : body_(std::move(body)) {}
  void ThreadMain() override { body_(); }

 private:
  std::function<void()> body_;
};

std::string CurrentThreadName() {
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  return name;
}

TEST(PlatformThreadTest, NewThreadsAreMarkedAndTakeTheirPriority) {
  struct Case {
    int32_t priority;
    int nice;
  };
  // Priorities 0 to 3 give the nice values 10, 0, -4 and -19; a number outside that range, such as
  // 9, ends up at 0.
  const Case kCases[] = {{0, 10}, {1, 0}, {2, -4}, {3, -19}, {9, 0}};
  for (const Case& c : kCases) {
    if (c.nice < 0 && geteuid() != 0)
      continue;  // raising priority needs the right to
    // The start values -2 and 100 match no expected result, so a delegate that did not run would
    // fail the checks.
    int32_t mark = -2;
    int nice = 100;
    int32_t id = 0;
    FunctionDelegate delegate([&] {
      mark = GetCurrentThreadMark();
      errno = 0;
      // On Linux a thread id passed with PRIO_PROCESS selects that single thread, not the whole
      // process.
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(PlatformThread::CurrentId()));
      id = PlatformThread::CurrentId();
    });
    PlatformThreadHandle handle;
    ASSERT_TRUE(PlatformThread::Create(0, &delegate, &handle, c.priority));
    ASSERT_FALSE(handle.is_null());
    PlatformThread::Join(handle);
    EXPECT_EQ(mark, 0xffff);
    EXPECT_EQ(nice, c.nice) << "priority " << c.priority;
    EXPECT_NE(id, PlatformThread::CurrentId());
  }
}

TEST(PlatformThreadTest, DetachedThreadsRunWithTheirStackSize) {
  SyncEvent done;
  size_t stack_size = 0;
  FunctionDelegate delegate([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    // Comes after stack_size is written: a detached thread cannot be joined, so the event orders
    // the write before the read.
    done.Signal();
  });
  ASSERT_TRUE(PlatformThread::CreateNonJoinable(1 << 20, &delegate, kDefaultThreadPriority));
  done.Wait();
  // The system may round the requested size up, so only a lower bound is checked.
  EXPECT_GE(stack_size, size_t{1} << 20);
}

void CaptureLine(int, int, unsigned int, const char*, const char* text, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

TEST(PlatformThreadTest, CreationFailureIsReportedAndLogged) {
  // No address space holds a stack this large.
  const size_t kImpossibleStack = size_t{1} << 50;
  bool ran = false;
  FunctionDelegate delegate([&] { ran = true; });
  std::vector<std::string> lines;
  HilogSetCaptureHook(&CaptureLine, &lines);
  PlatformThreadHandle handle;
  errno = 0;
  bool created = PlatformThread::Create(kImpossibleStack, &delegate, &handle, 1);
  // Saved at once, before the second creation can change errno.
  int error = errno;
  bool detached_created = PlatformThread::CreateNonJoinable(kImpossibleStack, &delegate, 1);
  HilogSetCaptureHook(nullptr, nullptr);

  EXPECT_FALSE(created);
  EXPECT_FALSE(detached_created);
  EXPECT_TRUE(handle.is_null());
  EXPECT_NE(error, 0);
  EXPECT_FALSE(ran);
  // Each failed call logs one line, and the first has to carry, in brackets, the same error number
  // that Create() left in errno.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("pthread_create: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(" + std::to_string(error) + ")"), std::string::npos) << lines[0];
}

TEST(PlatformThreadTest, NamesAreCutByTheKernelAndTheMainThreadKeepsItsName) {
  std::string name;
  FunctionDelegate delegate([&] {
    // This name has 25 bytes, so the last 10 are lost.
    PlatformThread::SetName("mirava_a_rather_long_name");
    name = CurrentThreadName();
  });
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::Create(0, &delegate, &handle, 1));
  PlatformThread::Join(handle);
  EXPECT_EQ(name, "mirava_a_rather");  // the first 15 bytes

  // On Linux the main thread's id equals the process id. The rest of the test holds only on that
  // thread, so it stops here on another one.
  ASSERT_EQ(PlatformThread::CurrentId(), getpid()) << "gtest runs tests on the main thread";
  const std::string process_name = CurrentThreadName();
  PlatformThread::SetName("renamed");
  EXPECT_EQ(CurrentThreadName(), process_name);
}

}  // namespace
}  // namespace base
