// CommonQueueGate: holds the common dispatch queue (where model file
// managers answer) from construction until Release or destruction, so that
// what a test does meanwhile happens before any answer runs.
//
// Threads: construct and release on the test's thread; the queue's thread
// waits inside the gate's task.
#ifndef TESTS_SDK_COMMON_MODEL_FILE_MANAGER_COMMON_QUEUE_GATE_H_
#define TESTS_SDK_COMMON_MODEL_FILE_MANAGER_COMMON_QUEUE_GATE_H_

#include <memory>

#include "base/bind.h"
#include "base/synchronization/sync_event.h"
#include "mirava_base/core/dispatch_queue.h"

class CommonQueueGate {
 public:
  CommonQueueGate() : events_(std::make_shared<Events>()) {
    // The task keeps the events: it may still be leaving release.Wait()
    // when the gate is gone.
    mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
        ->PostTaskDirect(FROM_HERE, base::BindOnce(
                                        [](std::shared_ptr<Events> events) {
                                          events->held.Signal();
                                          events->release.Wait();
                                        },
                                        events_));
    events_->held.Wait();
  }
  ~CommonQueueGate() { Release(); }
  void Release() { events_->release.Signal(); }

 private:
  struct Events {
    base::SyncEvent held;
    base::SyncEvent release;
  };
  std::shared_ptr<Events> events_;
};

#endif  // TESTS_SDK_COMMON_MODEL_FILE_MANAGER_COMMON_QUEUE_GATE_H_
