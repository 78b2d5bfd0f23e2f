// CommonQueueGate: holds the common dispatch queue (where model file
// managers answer) from construction until Release or destruction, so that
// what a test does meanwhile happens before any answer runs.
//
// Threads: construct and release on the test's thread; the queue's thread
// waits inside the gate's task.
#ifndef TESTS_SDK_COMMON_MODEL_FILE_MANAGER_COMMON_QUEUE_GATE_H_
#define TESTS_SDK_COMMON_MODEL_FILE_MANAGER_COMMON_QUEUE_GATE_H_

#include "base/bind.h"
#include "base/synchronization/sync_event.h"
#include "mirava_base/core/dispatch_queue.h"

class CommonQueueGate {
 public:
  CommonQueueGate() {
    mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
        ->PostTaskDirect(FROM_HERE, base::BindOnce(
                                        [](base::SyncEvent* held, base::SyncEvent* release) {
                                          held->Signal();
                                          release->Wait();
                                        },
                                        &held_, &release_));
    held_.Wait();
  }
  ~CommonQueueGate() { Release(); }
  void Release() { release_.Signal(); }

 private:
  base::SyncEvent held_;
  base::SyncEvent release_;
};

#endif  // TESTS_SDK_COMMON_MODEL_FILE_MANAGER_COMMON_QUEUE_GATE_H_
