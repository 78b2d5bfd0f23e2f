// Test helpers for code that runs on dispatch queues and worker threads.
#ifndef TESTS_MIRAVA_BASE_CORE_QUEUE_TEST_UTIL_H_
#define TESTS_MIRAVA_BASE_CORE_QUEUE_TEST_UTIL_H_

#include <dirent.h>
#include <stdint.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/bind.h"
#include "base/synchronization/sync_event.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "tests/support/wait_until.h"

namespace queue_test {

// The kernel's name of thread |tid| of this process ("" once it is gone).
inline std::string ThreadComm(int32_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// How many threads of this process the kernel lists under |name|.
inline int CountThreadsNamed(const std::string& name) {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.' && ThreadComm(std::stoi(entry->d_name)) == name)
        ++count;
    }
    closedir(tasks);
  }
  return count;
}

using test_support::WaitUntil;

// Runs |function| as a task of |queue| (queued behind its other tasks) and
// waits for it.
inline void RunOn(mirava::DispatchQueue* queue, std::function<void()> function) {
  base::SyncEvent done;
  queue->PostTaskDirect(FROM_HERE, base::BindOnce(
                                       [](std::function<void()> body, base::SyncEvent* event) {
                                         body();
                                         event->Signal();
                                       },
                                       std::move(function), &done));
  done.Wait();
}

// The kernel id of the thread that runs |queue|'s tasks.
inline int32_t ThreadIdOf(mirava::DispatchQueue* queue) {
  int32_t tid = 0;
  RunOn(queue, [&tid] { tid = base::PlatformThread::CurrentId(); });
  return tid;
}

}  // namespace queue_test

#endif  // TESTS_MIRAVA_BASE_CORE_QUEUE_TEST_UTIL_H_
