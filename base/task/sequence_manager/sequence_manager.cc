/*
 * Feeds one thread with tasks: the thread controller takes one through TakeTask, runs it, reports
 * back through DidRunTask, and learns from DelayTillNextTask how long it may wait. TakeTask pulls
 * new posts and due delayed tasks into the work queues, lets the selector choose, and keeps the
 * chosen task on the execution stack until DidRunTask pops it. The nesting depth decides whether
 * non-nestable tasks are deferred and whether queues may be cleaned up. Unregistered queues pass
 * through a deletion map, so pointers to them outlast the current task.
 */
#include "base/task/sequence_manager/sequence_manager.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/message_loop/message_pump.h"
#include "base/task/sequence_manager/real_time_domain.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_time_observer.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/threading/thread_local_slot.h"
#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"

namespace base {

namespace {

// The manager whose pump runs on this thread; not owned.
ThreadLocalSlot g_current_sequence_manager_slot;

// Adding an item twice leaves one entry, so an observer is told once per task and one removal is
// enough.
template <typename T>
void AddUnique(std::vector<T*>* list, T* item) {
  if (std::find(list->begin(), list->end(), item) == list->end())
    list->push_back(item);
}

// std::remove moves the kept entries forward and erase cuts the tail; an item that is not in the
// list changes nothing.
template <typename T>
void RemoveAll(std::vector<T*>* list, T* item) {
  list->erase(std::remove(list->begin(), list->end(), item), list->end());
}

}  // namespace

std::unique_ptr<SequenceManager> CreateUnboundSequenceManager(
    const SequenceManagerSettings& settings) {
  // The default clock goes into a copy of the settings, so the controller and the manager's stored
  // settings name the same clock even when the caller left it null.
  SequenceManagerSettings effective = settings;
  if (!effective.clock)
    effective.clock = DefaultTickClock::GetInstance();
  auto controller = std::make_unique<ThreadController>(effective.clock);
  // The constructor is private and only this friend function can call it, which std::make_unique
  // could not.
  return std::unique_ptr<SequenceManager>(new SequenceManager(std::move(controller), effective));
}

// The handle may outlive the manager; the weak pointer is then null and there is no hold left to
// release.
SequenceManager::NativeWorkHandle::~NativeWorkHandle() {
  if (SequenceManager* manager = sequence_manager_.Get())
    manager->OnNativeWorkHandleDestroyed(priority_);
}

// The task type is read from the pending_task member, not from the parameter that was just moved
// from. This relies on pending_task being declared first in the struct, since members are
// initialized in declaration order.
SequenceManager::ExecutingTask::ExecutingTask(Task task,
                                              TaskQueueImpl* task_queue,
                                              TaskTiming task_timing)
    : pending_task(std::move(task)),
      task_queue(task_queue),
      task_queue_name(task_queue->GetName()),
      task_timing(task_timing),
      priority(task_queue->GetQueuePriority()),
      task_type(pending_task.task_type) {}

SequenceManager::ExecutingTask::ExecutingTask(ExecutingTask&&) noexcept = default;
SequenceManager::ExecutingTask::~ExecutingTask() = default;

SequenceManager::MainThreadOnly::MainThreadOnly(scoped_refptr<AssociatedThreadId> associated_thread,
                                                const SequenceManagerSettings& settings)
    : selector(std::move(associated_thread),
               settings.anti_starvation_logic_for_priorities_disabled),
      real_time_domain(std::make_unique<RealTimeDomain>()) {}

SequenceManager::MainThreadOnly::~MainThreadOnly() = default;

// associated_thread_ is declared before controller_, so it is read from the controller before the
// controller is moved into its member. Swapping the two declarations would read through an emptied
// pointer.
SequenceManager::SequenceManager(std::unique_ptr<ThreadController> controller,
                                 const SequenceManagerSettings& settings)
    : associated_thread_(controller->GetAssociatedThread()),
      controller_(std::move(controller)),
      settings_(settings),
      metric_recording_sampling_rate_(settings.randomised_sampling_enabled ? 0.01 : 0),
      add_queue_time_to_tasks_(settings.add_queue_time_to_tasks),
      main_thread_only_(associated_thread_, settings) {
  main_thread_only_.selector.SetTaskQueueSelectorObserver(this);
  // Registration calls back into GetTickClock, which goes through controller_; this works because
  // the initializer list has already set that member.
  RegisterTimeDomain(main_thread_only_.real_time_domain.get());
  controller_->SetSequencedTaskSource(this);
  main_thread_only_.next_time_to_reclaim_memory = NowTicks() + kReclaimMemoryInterval;
}

// The queues are unregistered while the controller, the selector and the time domains still exist,
// because dropping their tasks can run code that calls back into the manager. A manager that was
// never bound may be destroyed on any thread.
SequenceManager::~SequenceManager() {
  DCHECK(!associated_thread_->IsBound() || associated_thread_->IsBoundToCurrentThread())
      << "SequenceManager destroyed off its thread";

  // Copied: unregistering destroys tasks, whose destructors may release
  // queue handles and so change these sets.
  const std::vector<TaskQueueImpl*> queues(main_thread_only_.active_queues.begin(),
                                           main_thread_only_.active_queues.end());
  for (TaskQueueImpl* queue : queues) {
    main_thread_only_.selector.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }

  controller_->RestoreDefaultTaskRunner();
  main_thread_only_.active_queues.clear();
  // The queues still shutting down are destroyed from a local map, so a task destructor that
  // reaches the manager does not meet the member map halfway through being cleared.
  auto gracefully_shutting_down = std::move(main_thread_only_.queues_to_gracefully_shutdown);
  gracefully_shutting_down.clear();
  main_thread_only_.selector.SetTaskQueueSelectorObserver(nullptr);
  if (main_thread_only_.nesting_observer_registered)
    controller_->RemoveNestingObserver(this);
  // Only a manager with a pump put itself into the slot, so only such a manager empties it; one
  // bound without a pump leaves the slot as it found it.
  if (controller_->GetBoundMessagePump())
    g_current_sequence_manager_slot.Set(nullptr);
}

// static
SequenceManager* SequenceManager::GetCurrent() {
  return static_cast<SequenceManager*>(g_current_sequence_manager_slot.Get());
}

void SequenceManager::BindToCurrentThread() {
  associated_thread_->BindToCurrentThread();
  CompleteInitializationOnBoundThread();
}

void SequenceManager::BindToMessagePump(std::unique_ptr<MessagePump> pump) {
  // The pump has to reach the controller first, because the next step asks the controller whether
  // it has one before making this manager current.
  controller_->BindToCurrentThread(std::move(pump));
  CompleteInitializationOnBoundThread();
}

// Both ways of binding end here, and a manager may pass through twice, first without a pump and
// then with one. The flag keeps the nesting observer registered once; a second registration would
// count each nested loop twice.
void SequenceManager::CompleteInitializationOnBoundThread() {
  if (!main_thread_only_.nesting_observer_registered) {
    controller_->AddNestingObserver(this);
    main_thread_only_.nesting_observer_registered = true;
  }
  if (controller_->GetBoundMessagePump())
    g_current_sequence_manager_slot.Set(this);
}

scoped_refptr<SequencedTaskRunner> SequenceManager::GetTaskRunnerForCurrentTask() {
  if (main_thread_only_.task_execution_stack.empty())
    return nullptr;
  return main_thread_only_.task_execution_stack.back().pending_task.task_runner;
}

scoped_refptr<TaskQueue> SequenceManager::CreateTaskQueue(const TaskQueueSpec& spec) {
  // The handle takes over the queue but refers to the manager weakly, so it can tell when the
  // manager is gone.
  return scoped_refptr<TaskQueue>(
      new TaskQueue(CreateTaskQueueImpl(spec), weak_factory_.GetWeakPtr()));
}

// The caller owns the returned queue; the active set and the selector hold plain pointers to it.
// The queue must therefore leave through UnregisterTaskQueueImpl, at once or after a graceful
// shutdown, or be unregistered by the manager's destructor.
std::unique_ptr<TaskQueueImpl> SequenceManager::CreateTaskQueueImpl(const TaskQueueSpec& spec) {
  // A spec without a time domain gets the real time domain, which the constructor registered.
  TimeDomain* time_domain =
      spec.time_domain ? spec.time_domain : main_thread_only_.real_time_domain.get();
  DCHECK(main_thread_only_.time_domains.count(time_domain)) << "time domain not registered";
  auto task_queue = std::make_unique<TaskQueueImpl>(this, time_domain, spec);
  main_thread_only_.active_queues.insert(task_queue.get());
  main_thread_only_.selector.AddQueue(task_queue.get());
  return task_queue;
}

void SequenceManager::SetDefaultTaskRunner(scoped_refptr<SequencedTaskRunner> task_runner) {
  controller_->SetDefaultTaskRunner(std::move(task_runner));
}

scoped_refptr<SequencedTaskRunner> SequenceManager::GetDefaultTaskRunner() {
  return controller_->GetDefaultTaskRunner();
}

MessagePump* SequenceManager::GetMessagePump() const {
  return controller_->GetBoundMessagePump();
}

void SequenceManager::SetObserver(Observer* observer) {
  main_thread_only_.observer = observer;
}

void SequenceManager::AddTaskObserver(TaskObserver* task_observer) {
  AddUnique(&main_thread_only_.task_observers, task_observer);
}

void SequenceManager::RemoveTaskObserver(TaskObserver* task_observer) {
  RemoveAll(&main_thread_only_.task_observers, task_observer);
}

void SequenceManager::AddTaskTimeObserver(TaskTimeObserver* task_time_observer) {
  AddUnique(&main_thread_only_.task_time_observers, task_time_observer);
}

void SequenceManager::RemoveTaskTimeObserver(TaskTimeObserver* task_time_observer) {
  RemoveAll(&main_thread_only_.task_time_observers, task_time_observer);
}

void SequenceManager::RegisterTimeDomain(TimeDomain* time_domain) {
  // insert reports whether the domain was new, so registering a domain again does not run its
  // registration hook a second time.
  if (main_thread_only_.time_domains.insert(time_domain).second)
    time_domain->OnRegisterWithSequenceManager(this);
}

void SequenceManager::UnregisterTimeDomain(TimeDomain* time_domain) {
  main_thread_only_.time_domains.erase(time_domain);
}

TimeDomain* SequenceManager::GetRealTimeDomain() const {
  return main_thread_only_.real_time_domain.get();
}

const TickClock* SequenceManager::GetTickClock() const {
  return controller_->GetClock();
}

MonotonicTime SequenceManager::NowTicks() const {
  return controller_->GetClock()->NowTicks();
}

void SequenceManager::SetWorkBatchSize(int32_t work_batch_size) {
  controller_->SetWorkBatchSize(work_batch_size);
}

void SequenceManager::SetTimerSlack(int32_t timer_slack) {
  controller_->SetTimerSlack(timer_slack);
}

SequenceManager::MetricRecordingSettings SequenceManager::GetMetricRecordingSettings() const {
  return MetricRecordingSettings{metric_recording_sampling_rate_};
}

void SequenceManager::SetAddQueueTimeToTasks(bool enable) {
  // Relaxed order is enough because no other data is published through this flag; a thread posting
  // at the same moment may still see the old value.
  add_queue_time_to_tasks_.store(enable, std::memory_order_relaxed);
}

EnqueueOrder SequenceManager::GetNextSequenceNumber() {
  // fetch_add returns the value before the addition, so the first caller gets kFirstEnqueueOrder
  // and the next one gets one more. The addition is atomic, so two threads cannot draw the same
  // number even with relaxed order.
  return enqueue_order_generator_.fetch_add(1, std::memory_order_relaxed);
}

void SequenceManager::ScheduleWork() {
  controller_->ScheduleWork();
}

void SequenceManager::SetNextDelayedDoWork(LazyNow* lazy_now, MonotonicTime run_time) {
  controller_->SetNextDelayedDoWork(lazy_now, run_time);
}

void SequenceManager::WillQueueTask(Task* task, const char* task_queue_name) {
  controller_->WillQueueTask(task, task_queue_name);
}

AtomicFlagSet::AtomicFlag SequenceManager::GetFlagToRequestReloadForEmptyQueue(
    RepeatableClosure callback) {
  return empty_queues_to_reload_.AddFlag(std::move(callback));
}

void SequenceManager::ReloadEmptyWorkQueues() const {
  // Each raised flag refills one queue's immediate work queue from its
  // incoming queue.
  empty_queues_to_reload_.RunActiveCallbacks();
}

// The real time domain shares the caller's LazyNow, so a time read here is reused by TakeTask.
// Another domain may run on a different clock and gets a LazyNow of its own; the caller's time
// could release its tasks too early or too late.
void SequenceManager::MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now) {
  for (TimeDomain* time_domain : main_thread_only_.time_domains) {
    if (time_domain == main_thread_only_.real_time_domain.get()) {
      time_domain->MoveReadyDelayedTasksToWorkQueues(lazy_now);
    } else {
      LazyNow domain_lazy_now = time_domain->CreateLazyNow();
      time_domain->MoveReadyDelayedTasksToWorkQueues(&domain_lazy_now);
    }
  }
}

bool SequenceManager::CanRunPriority(TaskQueuePriority priority) const {
  // The set is sorted, so its first entry is the most urgent native work. With {3, 6} pending,
  // priorities up to 3 run and 4 waits; with only the permanent 6, everything up to 6 runs. That
  // permanent entry also keeps begin() valid.
  return priority <= *main_thread_only_.pending_native_work.begin();
}

// Returns null when nothing is selected or when native work holds the selected priority back. A
// non-null result points into the execution stack and stays valid until the matching DidRunTask.
PendingTask* SequenceManager::TakeTask() {
  CHECK(memory_corruption_sentinel_ == kMemoryCorruptionSentinelValue)
      << "SequenceManager memory corrupted";

  // The selector sees only work queues, so posts still in incoming queues and delayed tasks that
  // are now due must be moved over before anything is selected.
  ReloadEmptyWorkQueues();
  LazyNow lazy_now(controller_->GetClock());
  MoveReadyDelayedTasksToWorkQueues(&lazy_now);
  // The reclaim check uses the time only if moving delayed tasks already read it, which spares a
  // clock read per task. Otherwise the check is left to a later call. The reclaiming itself waits
  // for OnSystemIdle.
  if (lazy_now.has_value() && lazy_now.Now() >= main_thread_only_.next_time_to_reclaim_memory)
    main_thread_only_.memory_reclaim_scheduled = true;

  WorkQueue* work_queue;
  // Each pass either removes something from a work queue or leaves the loop, so the selection must
  // be made afresh after every removal.
  for (;;) {
    work_queue = main_thread_only_.selector.SelectWorkQueueToService();
    if (!work_queue)
      return nullptr;
    // Dropping cancelled tasks may have emptied this queue or exposed a later task, and another
    // queue may now come first.
    if (work_queue->RemoveAllCanceledTasksFromFront())
      continue;
    if (!work_queue->GetFrontTask()->nestable && main_thread_only_.nesting_depth > 0) {
      // Kept for the outer loop: RequeueDeferredNonNestableTask puts it back
      // in front of its work queue when the nested loop ends.
      TaskQueueImpl* task_queue = work_queue->task_queue();
      const WorkQueue::QueueType type = work_queue->queue_type();
      // The work queue type is stored along with the task, so that the task can return to the
      // delayed or the immediate queue it was taken from.
      main_thread_only_.non_nestable_task_queue.push_back(
          DeferredNonNestableTask{work_queue->TakeTaskFromWorkQueue(), task_queue, type});
      continue;
    }
    break;
  }

  TaskQueueImpl* task_queue = work_queue->task_queue();
  // The task has not been taken yet, so it keeps its place in the queue while native work goes
  // first. OnNativeWorkHandleDestroyed schedules work again once the limit rises.
  if (!CanRunPriority(task_queue->GetQueuePriority()))
    return nullptr;

  TaskTiming timing = InitializeTaskTiming(task_queue);
  // The task goes onto the stack before observers are told, so GetTaskRunnerForCurrentTask already
  // answers for it during their calls.
  main_thread_only_.task_execution_stack.emplace_back(work_queue->TakeTaskFromWorkQueue(),
                                                      task_queue, timing);
  ExecutingTask& executing_task = main_thread_only_.task_execution_stack.back();
  NotifyWillProcessTask(&executing_task, &lazy_now);
  return &executing_task.pending_task;
}

// Calls pair with TakeTask in last-in, first-out order: a nested loop finishes its tasks before
// the outer task reports back, so the back of the stack is the task that just ran.
void SequenceManager::DidRunTask() {
  DCHECK(!main_thread_only_.task_execution_stack.empty());
  // A new LazyNow is needed because the one in TakeTask may hold a time from before the task ran.
  LazyNow lazy_now(controller_->GetClock());
  NotifyDidProcessTask(&main_thread_only_.task_execution_stack.back(), &lazy_now);
  main_thread_only_.task_execution_stack.pop_back();
  // Inside a nested loop an outer task is still on the stack with a plain pointer to its queue, so
  // deleting queues has to wait for the outermost level.
  if (main_thread_only_.nesting_depth == 0)
    CleanUpQueues();
}

// Zero means a task can run now. If native work holds back the most urgent pending priority, every
// other pending one is held back too, and only the next delayed task sets the delay.
TimeDelta SequenceManager::DelayTillNextTask(LazyNow* lazy_now) {
  if (std::optional<TaskQueuePriority> priority =
          main_thread_only_.selector.GetHighestPendingPriority()) {
    return CanRunPriority(*priority) ? TimeDelta() : GetDelayTillNextDelayedTask(lazy_now);
  }
  // The selector only sees work queues; posts may wait in incoming queues.
  ReloadEmptyWorkQueues();
  if (std::optional<TaskQueuePriority> priority =
          main_thread_only_.selector.GetHighestPendingPriority()) {
    return CanRunPriority(*priority) ? TimeDelta() : GetDelayTillNextDelayedTask(lazy_now);
  }
  return GetDelayTillNextDelayedTask(lazy_now);
}

TimeDelta SequenceManager::GetDelayTillNextDelayedTask(LazyNow* lazy_now) {
  // The smallest delay of all domains wins: 30 ms and 10 ms give 10 ms. If no domain has a
  // scheduled task, the result stays at Max.
  TimeDelta delay = TimeDelta::Max();
  for (TimeDomain* time_domain : main_thread_only_.time_domains) {
    const std::optional<TimeDelta> domain_delay = time_domain->DelayTillNextTask(lazy_now);
    if (domain_delay && *domain_delay < delay)
      delay = *domain_delay;
  }
  return delay;
}

bool SequenceManager::HasPendingHighResolutionTasks() {
  for (TimeDomain* time_domain : main_thread_only_.time_domains) {
    if (time_domain->HasPendingHighResolutionTasks())
      return true;
  }
  return false;
}

bool SequenceManager::OnSystemIdle() {
  bool have_work_to_do = false;
  // Every domain is asked: each may fast-forward its own clock.
  for (TimeDomain* time_domain : main_thread_only_.time_domains) {
    if (time_domain->MaybeFastForwardToNextTask(controller_->ShouldQuitRunLoopWhenIdle()))
      have_work_to_do = true;
  }
  // Memory is reclaimed only when no domain moved its clock forward to a task. The next interval
  // is counted from the end of the reclaim: if that ends at 100 s, the next one becomes possible
  // at 130 s.
  if (!have_work_to_do && main_thread_only_.memory_reclaim_scheduled) {
    ReclaimMemory();
    main_thread_only_.next_time_to_reclaim_memory = NowTicks() + kReclaimMemoryInterval;
    main_thread_only_.memory_reclaim_scheduled = false;
  }
  return have_work_to_do;
}

void SequenceManager::OnTaskQueueEnabled(TaskQueueImpl* queue) {
  // Enabling posts nothing by itself, so tasks already waiting in the queue need this wake-up to
  // be noticed.
  if (queue->HasTaskToRunImmediately())
    ScheduleWork();
}

void SequenceManager::OnBeginNestedRunLoop() {
  ++main_thread_only_.nesting_depth;
  if (main_thread_only_.observer)
    main_thread_only_.observer->OnBeginNestedRunLoop();
}

void SequenceManager::OnExitNestedRunLoop() {
  --main_thread_only_.nesting_depth;
  DCHECK(main_thread_only_.nesting_depth >= 0);
  // Only leaving the outermost nested loop puts tasks back; at depth 1 or more they would be
  // deferred again at once.
  if (main_thread_only_.nesting_depth == 0) {
    // Last first, each to the front of its work queue, so the deferred tasks
    // keep their order ahead of later work.
    CircularDeque<DeferredNonNestableTask>& deferred = main_thread_only_.non_nestable_task_queue;
    // If A and then B were deferred from one queue, B goes back first and A is placed in front of
    // it, giving A, B.
    while (!deferred.empty()) {
      DeferredNonNestableTask task = std::move(deferred.back());
      deferred.pop_back();
      TaskQueueImpl* task_queue = task.task_queue;
      task_queue->RequeueDeferredNonNestableTask(std::move(task));
    }
  }
  if (main_thread_only_.observer)
    main_thread_only_.observer->OnExitNestedRunLoop();
}

bool SequenceManager::ShouldRecordCPUTimeForTask() {
  // With a rate of 0 the comparison is skipped and no random number is drawn. At 0.01, a draw of
  // 0.004 samples the task and 0.37 does not.
  return metric_recording_sampling_rate_ > 0 &&
         main_thread_only_.uniform_distribution(main_thread_only_.random_generator) <
             metric_recording_sampling_rate_;
}

// Time observers hear only of tasks outside nested loops, so they alone do not cause a nested task
// to be timed. CPU time is sampled only among tasks that also record wall time.
TaskTiming SequenceManager::InitializeTaskTiming(TaskQueueImpl* task_queue) {
  const bool records_wall_time =
      task_queue->RequiresTaskTiming() ||
      (main_thread_only_.nesting_depth == 0 && !main_thread_only_.task_time_observers.empty());
  const bool records_thread_time = records_wall_time && ShouldRecordCPUTimeForTask();
  return TaskTiming(records_wall_time, records_thread_time);
}

void SequenceManager::NotifyWillProcessTask(ExecutingTask* executing_task, LazyNow* lazy_now) {
  TaskQueueImpl* task_queue = executing_task->task_queue;
  TaskTiming& timing = executing_task->task_timing;
  // This is noted before the early return below, so a monitored queue that does not notify
  // observers still counts as active for GetAndClearSystemIsQuiescentBit.
  if (task_queue->should_monitor_quiescence())
    main_thread_only_.task_was_run_on_quiescence_monitored_queue = true;
  if (timing.has_wall_time) {
    timing.state = TaskTiming::State::kRunning;
    // This is the LazyNow from TakeTask, so if the time was read there for delayed tasks, that
    // same reading becomes the start time.
    timing.start_time = lazy_now->Now();
    if (timing.has_thread_time)
      timing.start_thread_time = ThreadCpuTime::Now();
  }
  if (!task_queue->should_notify_observers())
    return;

  // Copied: an observer may remove itself while being told.
  const std::vector<TaskObserver*> observers = main_thread_only_.task_observers;
  for (TaskObserver* observer : observers)
    observer->WillProcessTask(executing_task->pending_task);
  task_queue->NotifyWillProcessTask(executing_task->pending_task);

  if (!timing.has_wall_time)
    return;
  if (main_thread_only_.nesting_depth == 0) {
    const std::vector<TaskTimeObserver*> time_observers = main_thread_only_.task_time_observers;
    for (TaskTimeObserver* observer : time_observers)
      observer->WillProcessTask(timing.start_time);
  }
  task_queue->OnTaskStarted(executing_task->pending_task, timing);
}

void SequenceManager::NotifyDidProcessTask(ExecutingTask* executing_task, LazyNow* lazy_now) {
  TaskQueueImpl* task_queue = executing_task->task_queue;
  if (!task_queue->should_notify_observers())
    return;
  TaskTiming& timing = executing_task->task_timing;
  // The queue is told first and receives the timing by pointer, so it may fill in the end itself.
  // The step below fills it in only if the state is not yet finished, which keeps an end time that
  // was already set.
  if (timing.has_wall_time)
    task_queue->OnTaskCompleted(executing_task->pending_task, &timing, lazy_now);
  if (timing.has_wall_time && timing.state != TaskTiming::State::kFinished) {
    timing.state = TaskTiming::State::kFinished;
    timing.end_time = lazy_now->Now();
    if (timing.has_thread_time)
      timing.end_thread_time = ThreadCpuTime::Now();
  }
  // Whether a task is timed was settled before it started, so a time observer added while an
  // untimed task ran hears nothing about that task.
  if (timing.has_wall_time && main_thread_only_.nesting_depth == 0) {
    const std::vector<TaskTimeObserver*> time_observers = main_thread_only_.task_time_observers;
    for (TaskTimeObserver* observer : time_observers)
      observer->DidProcessTask(timing.start_time, timing.end_time);
  }
  const std::vector<TaskObserver*> observers = main_thread_only_.task_observers;
  for (TaskObserver* observer : observers)
    observer->DidProcessTask(executing_task->pending_task);
  task_queue->NotifyDidProcessTask(executing_task->pending_task);
}

// Runs between tasks at the outermost level. A queue that has just run empty is unregistered in
// the loop and destroyed in the same call, because the loop adds it to queues_to_delete before
// that map is emptied.
void SequenceManager::CleanUpQueues() {
  auto& waiting = main_thread_only_.queues_to_gracefully_shutdown;
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (!it->first->IsEmpty()) {
      ++it;
      continue;
    }
    // The queue is taken out and its entry erased before it is unregistered, since that can run
    // task destructors that add other queues to this map. erase returns the next position, so the
    // walk continues correctly.
    std::unique_ptr<TaskQueueImpl> task_queue = std::move(it->second);
    it = waiting.erase(it);
    UnregisterTaskQueueImpl(std::move(task_queue));
  }
  // Destroyed after the maps are consistent: destroying a queue may release
  // arbitrary objects.
  auto to_delete = std::move(main_thread_only_.queues_to_delete);
  // A moved-from map is valid but not guaranteed to be empty, so it is cleared explicitly. Queues
  // unregistered while to_delete is destroyed at the end of the function land in the fresh map and
  // wait for the next clean-up.
  main_thread_only_.queues_to_delete.clear();
}

// The queue stays in the active set and in the selector, so its remaining tasks are still chosen
// and run. CleanUpQueues looks for empty queues only after a task has run, so even an empty one
// remains until then.
void SequenceManager::ShutdownTaskQueueGracefully(std::unique_ptr<TaskQueueImpl> task_queue) {
  TaskQueueImpl* key = task_queue.get();
  main_thread_only_.queues_to_gracefully_shutdown[key] = std::move(task_queue);
}

void SequenceManager::UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> task_queue) {
  TaskQueueImpl* key = task_queue.get();
  // The queue leaves the selector before its tasks are dropped, so it cannot be selected while it
  // is being taken apart.
  main_thread_only_.selector.RemoveQueue(key);
  key->UnregisterTaskQueue();
  main_thread_only_.active_queues.erase(key);
  // Kept until the next clean-up, so whatever refers to it during the
  // current task stays valid.
  main_thread_only_.queues_to_delete[key] = std::move(task_queue);
}

void SequenceManager::ReclaimMemoryFromQueue(TaskQueueImpl* queue,
                                             std::map<TimeDomain*, MonotonicTime>* now_by_domain) {
  TimeDomain* time_domain = queue->GetTimeDomain();
  if (!time_domain)
    return;
  // The time is read once per domain and reused, so all queues of one domain are judged against
  // the same moment.
  auto it = now_by_domain->find(time_domain);
  if (it == now_by_domain->end())
    it = now_by_domain->emplace(time_domain, time_domain->Now()).first;
  queue->ReclaimMemory(it->second);
  queue->delayed_work_queue()->RemoveAllCanceledTasksFromFront();
  queue->immediate_work_queue()->RemoveAllCanceledTasksFromFront();
}

// A queue unregistered during the walk is only moved to queues_to_delete, which is emptied after a
// task and not here, so the copied pointers stay valid.
void SequenceManager::ReclaimMemory() {
  std::map<TimeDomain*, MonotonicTime> now_by_domain;
  // Copied: dropping tasks may shut queues down.
  std::vector<TaskQueueImpl*> queues(main_thread_only_.active_queues.begin(),
                                     main_thread_only_.active_queues.end());
  for (const auto& entry : main_thread_only_.queues_to_gracefully_shutdown)
    queues.push_back(entry.first);
  for (TaskQueueImpl* queue : queues)
    ReclaimMemoryFromQueue(queue, &now_by_domain);
}

void SequenceManager::RemoveAllCanceledTasksFromFrontOfWorkQueues() {
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) {
    queue->delayed_work_queue()->RemoveAllCanceledTasksFromFront();
    queue->immediate_work_queue()->RemoveAllCanceledTasksFromFront();
  }
}

// New posts are brought in first, as the selector would miss them. Then cancelled tasks are
// dropped from the fronts, so a queue holding nothing else does not look busy.
bool SequenceManager::IsIdle() {
  ReloadEmptyWorkQueues();
  RemoveAllCanceledTasksFromFrontOfWorkQueues();
  return !main_thread_only_.selector.GetHighestPendingPriority();
}

size_t SequenceManager::GetPendingTaskCount() const {
  size_t count = 0;
  // Queues in graceful shutdown are still in the active set, so their remaining tasks are counted
  // too.
  for (const TaskQueueImpl* queue : main_thread_only_.active_queues)
    count += queue->GetNumberOfPendingTasks();
  return count;
}

bool SequenceManager::GetAndClearSystemIsQuiescentBit() {
  const bool quiescent = !main_thread_only_.task_was_run_on_quiescence_monitored_queue;
  main_thread_only_.task_was_run_on_quiescence_monitored_queue = false;
  return quiescent;
}

std::unique_ptr<SequenceManager::NativeWorkHandle> SequenceManager::OnNativeWorkPending(
    TaskQueuePriority priority) {
  // The set keeps duplicates, so two handles of the same priority hold two separate entries.
  main_thread_only_.pending_native_work.insert(priority);
  return std::unique_ptr<NativeWorkHandle>(
      new NativeWorkHandle(weak_factory_.GetWeakPtr(), priority));
}

void SequenceManager::OnNativeWorkHandleDestroyed(TaskQueuePriority priority) {
  std::multiset<TaskQueuePriority>& pending = main_thread_only_.pending_native_work;
  // The limit is copied before the erase, which may remove the very entry that begin() points to.
  const TaskQueuePriority previous_min = *pending.begin();
  // One entry per handle: erasing every equal entry would free the
  // priorities of other live handles, and could remove the permanent entry.
  auto it = pending.find(priority);
  DCHECK(it != pending.end());
  if (it != pending.end())
    pending.erase(it);
  // A wake-up is needed only when the limit rises. From {2, 2, 6}, ending one handle of priority 2
  // leaves the limit at 2 and wakes nothing; ending the other raises it to 6, and tasks of
  // priorities 3 to 6 that TakeTask held back can run.
  if (*pending.begin() != previous_min)
    ScheduleWork();
}

}  // namespace base
