/*
 * Accepts posts from any thread and hands them to the queue's own thread in the order they should
 * run. Immediate tasks enter an incoming queue under |any_thread_lock_| and are later swapped as a
 * batch into the immediate work queue. Delayed tasks wait in a queue that only the queue's thread
 * touches, and get their place in the run order when they become due. State that posting threads
 * need is mirrored in |any_thread_|, and the rest is used without a lock. UnregisterTaskQueue
 * closes the gate to new posts before it takes the state apart.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/task_queue_observer.h"
#include "base/task/sequence_manager/task_queue_task_runner.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base {

namespace {

// The posting site of the hop that carries a delayed task posted from
// another thread to the queue's thread.
constexpr char kScheduleDelayedWorkFile[] = "../../base/task/sequence_manager/task_queue_impl";
constexpr int kScheduleDelayedWorkLine = 434;

}  // namespace

bool TaskQueueImpl::GuardedTaskPoster::PostTask(PostedTask task) {
  // The token is held until the post has finished, which is what UnregisterTaskQueue waits for. A
  // refused task is destroyed unrun along with the parameter.
  const OperationGate::OperationToken token = operation_gate_.TryBeginOperation();
  if (!token)
    return false;
  outer_->PostTask(std::move(task));
  return true;
}

TaskQueueImpl::AnyThread::AnyThread(TimeDomain* time_domain) : time_domain(time_domain) {}
TaskQueueImpl::AnyThread::~AnyThread() = default;

TaskQueueImpl::MainThreadOnly::MainThreadOnly(TaskQueueImpl* task_queue, TimeDomain* time_domain)
    : time_domain(time_domain),
      delayed_work_queue(
          std::make_unique<WorkQueue>(task_queue, "delayed", WorkQueue::QueueType::kDelayed)),
      immediate_work_queue(
          std::make_unique<WorkQueue>(task_queue, "immediate", WorkQueue::QueueType::kImmediate)) {}

TaskQueueImpl::MainThreadOnly::~MainThreadOnly() = default;

TaskQueueImpl::TaskQueueImpl(SequenceManager* sequence_manager,
                             TimeDomain* time_domain,
                             const TaskQueueSpec& spec)
    : name_(spec.name),
      sequence_manager_(sequence_manager),
      associated_thread_(sequence_manager->associated_thread()),
      task_poster_(MakeRefCounted<GuardedTaskPoster>(this)),
      any_thread_(time_domain),
      main_thread_only_(this, time_domain),
      empty_queues_to_reload_handle_(sequence_manager->GetFlagToRequestReloadForEmptyQueue(
          BindRepeating(&TaskQueueImpl::ReloadEmptyImmediateWorkQueue, this))),
      should_monitor_quiescence_(spec.should_monitor_quiescence),
      should_notify_observers_(spec.should_notify_observers),
      delayed_fence_allowed_(spec.delayed_fence_allowed) {
  DCHECK(time_domain);
  {
    // No other thread can post yet, but UpdateCrossThreadQueueStateLocked expects its caller to
    // hold the lock.
    AutoLock lock(any_thread_lock_);
    UpdateCrossThreadQueueStateLocked();
  }
  // Comes last because a post uses the reload handle and the flags set just above.
  task_poster_->StartAcceptingOperations();
}

TaskQueueImpl::~TaskQueueImpl() {
  // A queue is unregistered (by its manager, or by the manager's
  // destruction) before it goes; its work queues are then out of the
  // selector.
  DCHECK(IsUnregistered()) << "task queue " << name_ << " destroyed while registered";
}

// The runner shares the ref-counted poster instead of pointing at the queue, so a post made
// through it after unregistration is turned away at the gate.
scoped_refptr<SequencedTaskRunner> TaskQueueImpl::CreateTaskRunner(uint8_t task_type) const {
  return MakeRefCounted<TaskQueueTaskRunner>(task_poster_, associated_thread_, task_type);
}

void TaskQueueImpl::PostTask(PostedTask task) {
  // Only a zero delay is immediate: a negative one is a delayed post that is
  // already due, ordered when it is moved like any other.
  if (task.delay.is_zero())
    PostImmediateTaskImpl(std::move(task));
  else
    PostDelayedTaskImpl(std::move(task));
}

void TaskQueueImpl::PostImmediateTaskImpl(PostedTask task) {
  CHECK(task.callback) << "posting an empty task from " << task.location.ToString();
  bool should_schedule_work = false;
  {
    AutoLock lock(any_thread_lock_);
    LazyNow lazy_now = any_thread_.time_domain->CreateLazyNow();
    // The observer is called on the posting thread with |any_thread_lock_| held, so it must not
    // call back into methods that take this lock, such as IsEmpty() or SetObserver().
    if (any_thread_.queue_observer)
      any_thread_.queue_observer->OnPostTask(task.location, TimeDelta());
    const bool add_queue_time = sequence_manager_->add_queue_time_to_tasks();
    if (add_queue_time)
      task.queue_time = lazy_now.Now();

    // Drawn under the lock, so numbers in the incoming queue only grow.
    const EnqueueOrder sequence_number = sequence_manager_->GetNextSequenceNumber();
    // Read before the push below, which would make it false every time.
    const bool was_empty = any_thread_.immediate_incoming_queue.empty();
    // The clock is needed only for queue times or delayed fences; otherwise the task carries a
    // default run time.
    const MonotonicTime run_time =
        (add_queue_time || delayed_fence_allowed_) ? lazy_now.Now() : MonotonicTime();
    // One number serves as both sequence number and enqueue order: an immediate task's place is
    // fixed when it is posted, while a delayed one gets its order in
    // MoveReadyDelayedTasksToWorkQueue.
    Task queued(std::move(task), run_time, sequence_number, sequence_number);
    sequence_manager_->WillQueueTask(&queued, name_);
    any_thread_.immediate_incoming_queue.push_back(std::move(queued));

    // Only the first post into an empty queue has to wake the scheduler;
    // later ones find the reload already requested.
    if (was_empty && any_thread_.immediate_work_queue_empty) {
      empty_queues_to_reload_handle_.SetActive(true);
      // False while the queue is disabled: the reload is still requested, but the scheduler is not
      // woken for tasks it may not run.
      should_schedule_work = any_thread_.post_immediate_task_should_schedule_work;
    }
  }
  // Called after the lock is released, so the scheduler is not entered with |any_thread_lock_|
  // held.
  if (should_schedule_work)
    sequence_manager_->ScheduleWork();
}

// On the queue's thread the task goes straight into the delayed queue. From elsewhere its run time
// is fixed here, at the post, so the time spent hopping to the queue's thread does not lengthen
// the delay.
void TaskQueueImpl::PostDelayedTaskImpl(PostedTask task) {
  CHECK(task.callback) << "posting an empty task from " << task.location.ToString();
  if (associated_thread_->IsBoundToCurrentThread()) {
    const EnqueueOrder sequence_number = sequence_manager_->GetNextSequenceNumber();
    const MonotonicTime now = main_thread_only_.time_domain->Now();
    // With now at 100 ms, a delay of 10 ms gives 110 ms, and a delay of -5 ms gives 95 ms, which
    // is already due.
    const MonotonicTime run_time = now + task.delay;
    if (main_thread_only_.queue_observer)
      main_thread_only_.queue_observer->OnPostTask(task.location, task.delay);
    if (sequence_manager_->add_queue_time_to_tasks())
      task.queue_time = now;
    Task queued(std::move(task), run_time, sequence_number);
    sequence_manager_->WillQueueTask(&queued, name_);
    LazyNow lazy_now(now);
    PushOntoDelayedIncomingQueueFromMainThread(std::move(queued), &lazy_now);
    return;
  }

  // From another thread: the delayed queue belongs to the queue's thread, so
  // the task travels there inside an immediate, non-nestable task.
  const EnqueueOrder sequence_number = sequence_manager_->GetNextSequenceNumber();
  MonotonicTime now;
  {
    // Guards the time domain pointer, which UnregisterTaskQueue clears under the same lock. It
    // must be released before PostImmediateTaskImpl takes it again. An observer hears of this post
    // twice: here with the real delay, and there with a zero delay for the hop.
    AutoLock lock(any_thread_lock_);
    now = any_thread_.time_domain->Now();
    if (any_thread_.queue_observer)
      any_thread_.queue_observer->OnPostTask(task.location, task.delay);
  }
  const MonotonicTime run_time = now + task.delay;
  if (sequence_manager_->add_queue_time_to_tasks())
    task.queue_time = now;
  // Saved before |task| is moved from, so that the hop is posted with the same runner and task
  // type.
  scoped_refptr<SequencedTaskRunner> task_runner = task.task_runner;
  const uint8_t task_type = task.task_type;
  Task queued(std::move(task), run_time, sequence_number);
  sequence_manager_->WillQueueTask(&queued, name_);
  // Unretained: the queue outlives its pending tasks, which are destroyed
  // when it is unregistered.
  PostImmediateTaskImpl(
      PostedTask(std::move(task_runner),
                 BindOnce(&TaskQueueImpl::ScheduleDelayedWorkTask, this, std::move(queued)),
                 Location(kScheduleDelayedWorkFile, kScheduleDelayedWorkLine), TimeDelta(),
                 /*nestable=*/false, task_type));
}

// Second half of a delayed post from another thread, run on the queue's thread. If the delay ran
// out on the way, the task passes through the delayed queue and leaves it at once, so that it is
// sorted among the others that are due.
void TaskQueueImpl::ScheduleDelayedWorkTask(Task task) {
  const MonotonicTime now = main_thread_only_.time_domain->Now();
  LazyNow lazy_now(now);
  if (task.delayed_run_time <= now) {
    // Already due: it runs after the delayed tasks that are due too, and
    // keeps its place among tasks due at the same time.
    task.delayed_run_time = now;
    main_thread_only_.delayed_incoming_queue.push(std::move(task));
    // |lazy_now| holds the same |now| that the run time was just set to, so the task counts as due
    // and no wake-up is requested for it.
    MoveReadyDelayedTasksToWorkQueue(&lazy_now);
    return;
  }
  PushOntoDelayedIncomingQueueFromMainThread(std::move(task), &lazy_now);
}

void TaskQueueImpl::PushOntoDelayedIncomingQueueFromMainThread(Task task, LazyNow* lazy_now) {
  main_thread_only_.delayed_incoming_queue.push(std::move(task));
  UpdateDelayedWakeUp(lazy_now);
}

// Takes due tasks off the top, earliest first. With run times of 90, 100 and 130 ms and now at 100
// ms, the first two move, the loop stops at the third, and UpdateDelayedWakeUp then asks for 130
// ms.
void TaskQueueImpl::MoveReadyDelayedTasksToWorkQueue(LazyNow* lazy_now) {
  {
    // The scope destroys the pusher before UpdateDelayedWakeUp runs, which may ask whether this
    // work queue is empty.
    WorkQueue::TaskPusher pusher(main_thread_only_.delayed_work_queue.get());
    DelayedIncomingQueue& delayed_queue = main_thread_only_.delayed_incoming_queue;
    while (!delayed_queue.empty()) {
      const Task& top = delayed_queue.top();
      // Dropped even when not yet due, so the wake-up computed afterwards is not for a cancelled
      // task at the top. |top| refers into the queue and is not used after the pop.
      if (top.task.is_null() || top.task.IsCancelled()) {
        delayed_queue.pop();
        continue;
      }
      if (top.delayed_run_time > lazy_now->Now())
        break;
      Task task = delayed_queue.take_top();
      // Drawn as the task becomes ready, not when it was posted: it lines up behind immediate
      // tasks posted before this moment and ahead of those posted after it.
      task.set_enqueue_order(sequence_manager_->GetNextSequenceNumber());
      pusher.Push(std::move(task));
    }
  }
  UpdateDelayedWakeUp(lazy_now);
}

// Gives no wake-up while the queue is disabled, even if delayed tasks are waiting, so the thread
// is not woken for work it may not run.
std::optional<DelayedWakeUp> TaskQueueImpl::GetNextScheduledWakeUp() const {
  const DelayedIncomingQueue& delayed_queue = main_thread_only_.delayed_incoming_queue;
  if (delayed_queue.empty() || !IsQueueEnabled())
    return std::nullopt;
  const Task& top = delayed_queue.top();
  return DelayedWakeUp{top.delayed_run_time, top.sequence_num};
}

// Passes a changed wake-up on to the observer and the time domain. Must not be called with
// |any_thread_lock_| held, because HasPendingImmediateWork takes it.
void TaskQueueImpl::UpdateDelayedWakeUp(LazyNow* lazy_now) {
  const std::optional<DelayedWakeUp> wake_up = GetNextScheduledWakeUp();
  if (wake_up == main_thread_only_.scheduled_wake_up)
    return;
  main_thread_only_.scheduled_wake_up = wake_up;
  // With work ready already, a future time would not be the queue's next wake-up, so the observer
  // is left alone. The time domain below is told either way, also when the wake-up has gone.
  if (wake_up && main_thread_only_.queue_observer && !HasPendingImmediateWork())
    main_thread_only_.queue_observer->OnQueueNextWakeUpChanged(wake_up->time);
  if (main_thread_only_.time_domain) {
    main_thread_only_.time_domain->SetNextWakeUpForQueue(this, wake_up, WakeUpResolution::kLow,
                                                         lazy_now);
  }
}

// Bound in the constructor to the flag that PostImmediateTaskImpl raises, so posting threads only
// request the reload and the queue's thread does it.
void TaskQueueImpl::ReloadEmptyImmediateWorkQueue() {
  main_thread_only_.immediate_work_queue->TakeImmediateIncomingQueueTasks();
  if (main_thread_only_.queue_observer && IsQueueEnabled())
    main_thread_only_.queue_observer->OnQueueNextWakeUpChanged(MonotonicTime());
}

void TaskQueueImpl::TakeImmediateIncomingQueueTasks(TaskRingDeque* queue) {
  DCHECK(queue->empty());
  AutoLock lock(any_thread_lock_);
  // Swapping takes the whole batch without moving single tasks, which keeps the lock short.
  // |queue| must be empty, as anything in it would land back in the incoming queue.
  queue->swap(any_thread_.immediate_incoming_queue);
  any_thread_.immediate_incoming_queue.MaybeShrinkQueue();
  // Done under the same lock as the swap, so a posting thread sees the emptied incoming queue and
  // the new flags together.
  UpdateCrossThreadQueueStateLocked();
}

// Copies what posting threads need to know from state they may not read. The caller holds
// |any_thread_lock_| and is on the queue's thread, or is the constructor.
void TaskQueueImpl::UpdateCrossThreadQueueStateLocked() {
  any_thread_.immediate_work_queue_empty = main_thread_only_.immediate_work_queue->Empty();
  any_thread_.post_immediate_task_should_schedule_work = IsQueueEnabled();
}

// Puts a task that could not run in a nested loop back at the front of the work queue it came
// from, ahead of the tasks that were behind it.
void TaskQueueImpl::RequeueDeferredNonNestableTask(DeferredNonNestableTask task) {
  DCHECK(task.task_queue == this);
  if (task.work_queue_type == WorkQueue::QueueType::kDelayed) {
    main_thread_only_.delayed_work_queue->PushNonNestableTaskToFront(std::move(task.task));
    return;
  }
  WorkQueue* immediate_queue = main_thread_only_.immediate_work_queue.get();
  if (!immediate_queue->Empty()) {
    immediate_queue->PushNonNestableTaskToFront(std::move(task.task));
    return;
  }
  // Under the lock, so a concurrent post neither requests a reload behind
  // this task nor sees the work queue as empty.
  AutoLock lock(any_thread_lock_);
  // A reload expects an empty work queue, so a request already raised is withdrawn. Tasks in the
  // incoming queue stay there and run after this one.
  empty_queues_to_reload_handle_.SetActive(false);
  any_thread_.immediate_work_queue_empty = false;
  immediate_queue->PushNonNestableTaskToFront(std::move(task.task));
}

void TaskQueueImpl::ReclaimMemory(MonotonicTime now) {
  if (main_thread_only_.delayed_incoming_queue.empty())
    return;
  main_thread_only_.delayed_incoming_queue.SweepCancelledTasks();
  main_thread_only_.delayed_work_queue->MaybeShrinkQueue();
  main_thread_only_.immediate_work_queue->MaybeShrinkQueue();
  {
    AutoLock lock(any_thread_lock_);
    any_thread_.immediate_incoming_queue.MaybeShrinkQueue();
  }
  LazyNow lazy_now(now);
  // The sweep may have removed the task the current wake-up was set for. The lock above is
  // released by now, as this call may take it.
  UpdateDelayedWakeUp(&lazy_now);
}

// Must not be reached from inside a post to this queue, for example from an observer's OnPostTask,
// since it would wait for that post to end. The wait also comes before |any_thread_lock_| is
// taken, because an admitted post needs that lock to finish.
void TaskQueueImpl::UnregisterTaskQueue() {
  // Posts already admitted finish first; later ones are refused.
  task_poster_->ShutdownAndWaitForZeroOperations();

  // Every pending task is collected here and destroyed when this function
  // returns, after the queue's own state is cleared: a task whose
  // destruction releases something that refers back to the queue then
  // finds it unregistered.
  TaskRingDeque immediate_incoming_queue;
  {
    AutoLock lock(any_thread_lock_);
    any_thread_.unregistered = true;
    any_thread_.time_domain = nullptr;
    any_thread_.queue_observer = nullptr;
    immediate_incoming_queue.swap(any_thread_.immediate_incoming_queue);
  }

  // The time domain has to forget the queue while the pointer to it is still set; it is cleared
  // just below.
  if (main_thread_only_.time_domain)
    main_thread_only_.time_domain->UnregisterQueue(this);

  main_thread_only_.on_task_completed_handler = OnTaskCompletedHandler();
  main_thread_only_.time_domain = nullptr;
  main_thread_only_.queue_observer = nullptr;
  main_thread_only_.scheduled_wake_up.reset();
  empty_queues_to_reload_handle_.ReleaseAtomicFlag();

  DelayedIncomingQueue delayed_incoming_queue;
  delayed_incoming_queue.swap(main_thread_only_.delayed_incoming_queue);
  std::unique_ptr<WorkQueue> delayed_work_queue = std::move(main_thread_only_.delayed_work_queue);
  std::unique_ptr<WorkQueue> immediate_work_queue =
      std::move(main_thread_only_.immediate_work_queue);
  // The sets must let go of both work queues here, because these are destroyed on return.
  if (delayed_work_queue->work_queue_sets())
    delayed_work_queue->work_queue_sets()->RemoveQueue(delayed_work_queue.get());
  if (immediate_work_queue->work_queue_sets())
    immediate_work_queue->work_queue_sets()->RemoveQueue(immediate_work_queue.get());
  // Fresh, empty work queues keep the queries valid for the queue's rest.
  main_thread_only_.delayed_work_queue =
      std::make_unique<WorkQueue>(this, "delayed", WorkQueue::QueueType::kDelayed);
  main_thread_only_.immediate_work_queue =
      std::make_unique<WorkQueue>(this, "immediate", WorkQueue::QueueType::kImmediate);
}

bool TaskQueueImpl::IsUnregistered() const {
  AutoLock lock(any_thread_lock_);
  return any_thread_.unregistered;
}

// Looks at the state of the queue's thread first and takes the lock only if that is empty. A
// cancelled delayed task counts as pending until it is popped or swept.
bool TaskQueueImpl::IsEmpty() const {
  if (!main_thread_only_.delayed_work_queue->Empty() ||
      !main_thread_only_.immediate_work_queue->Empty() ||
      !main_thread_only_.delayed_incoming_queue.empty()) {
    return false;
  }
  AutoLock lock(any_thread_lock_);
  return any_thread_.immediate_incoming_queue.empty();
}

// A delayed task still on its way from another thread is counted once, as the immediate task that
// carries it.
size_t TaskQueueImpl::GetNumberOfPendingTasks() const {
  size_t count = main_thread_only_.delayed_work_queue->Size() +
                 main_thread_only_.immediate_work_queue->Size() +
                 main_thread_only_.delayed_incoming_queue.size();
  AutoLock lock(any_thread_lock_);
  return count + any_thread_.immediate_incoming_queue.size();
}

// Unlike HasPendingImmediateWork, also counts a delayed task that is due but has not been moved to
// its work queue yet.
bool TaskQueueImpl::HasTaskToRunImmediately() const {
  if (!main_thread_only_.delayed_work_queue->Empty() ||
      !main_thread_only_.immediate_work_queue->Empty()) {
    return true;
  }
  const DelayedIncomingQueue& delayed_queue = main_thread_only_.delayed_incoming_queue;
  // The time domain is null once the queue is unregistered.
  if (!delayed_queue.empty() && main_thread_only_.time_domain) {
    LazyNow lazy_now = main_thread_only_.time_domain->CreateLazyNow();
    if (delayed_queue.top().delayed_run_time <= lazy_now.Now())
      return true;
  }
  AutoLock lock(any_thread_lock_);
  return !any_thread_.immediate_incoming_queue.empty();
}

// Delayed tasks count here only after they have moved to the work queue; UpdateDelayedWakeUp
// relies on this.
bool TaskQueueImpl::HasPendingImmediateWork() {
  if (!main_thread_only_.delayed_work_queue->Empty() ||
      !main_thread_only_.immediate_work_queue->Empty()) {
    return true;
  }
  AutoLock lock(any_thread_lock_);
  return !any_thread_.immediate_incoming_queue.empty();
}

// The priority is not stored separately: it is the index of the set the immediate work queue sits
// in.
TaskQueuePriority TaskQueueImpl::GetQueuePriority() const {
  return static_cast<TaskQueuePriority>(
      main_thread_only_.immediate_work_queue->work_queue_set_index());
}

bool TaskQueueImpl::RequiresTaskTiming() const {
  return !main_thread_only_.on_task_started_handler.is_null() ||
         !main_thread_only_.on_task_completed_handler.is_null();
}

// Adding the same observer twice has no effect, so it is told once per task and a single removal
// is enough.
void TaskQueueImpl::AddTaskObserver(TaskObserver* observer) {
  std::vector<TaskObserver*>& observers = main_thread_only_.task_observers;
  if (std::find(observers.begin(), observers.end(), observer) == observers.end())
    observers.push_back(observer);
}

void TaskQueueImpl::RemoveTaskObserver(TaskObserver* observer) {
  std::vector<TaskObserver*>& observers = main_thread_only_.task_observers;
  observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
}

// Two copies are kept: one for the queue's thread, one for posting threads under the lock. As
// posts call the observer with that lock held, none is still using the old one when this returns.
void TaskQueueImpl::SetObserver(TaskQueueObserver* observer) {
  main_thread_only_.queue_observer = observer;
  AutoLock lock(any_thread_lock_);
  if (!any_thread_.unregistered)
    any_thread_.queue_observer = observer;
}

void TaskQueueImpl::SetOnTaskStartedHandler(OnTaskStartedHandler handler) {
  main_thread_only_.on_task_started_handler = std::move(handler);
}

void TaskQueueImpl::SetOnTaskCompletedHandler(OnTaskCompletedHandler handler) {
  main_thread_only_.on_task_completed_handler = std::move(handler);
}

void TaskQueueImpl::NotifyWillProcessTask(const Task& task) {
  // Copied: an observer may remove itself while being told.
  const std::vector<TaskObserver*> observers = main_thread_only_.task_observers;
  for (TaskObserver* observer : observers)
    observer->WillProcessTask(task);
}

void TaskQueueImpl::NotifyDidProcessTask(const Task& task) {
  // The list is read again after the task, so an observer added while the task ran gets this call
  // without a matching WillProcessTask.
  const std::vector<TaskObserver*> observers = main_thread_only_.task_observers;
  for (TaskObserver* observer : observers)
    observer->DidProcessTask(task);
}

void TaskQueueImpl::OnTaskStarted(const Task& task, const TaskTiming& timing) {
  if (!main_thread_only_.on_task_started_handler.is_null())
    main_thread_only_.on_task_started_handler.Run(task, timing);
}

void TaskQueueImpl::OnTaskCompleted(const Task& task, TaskTiming* timing, LazyNow* lazy_now) {
  // UnregisterTaskQueue clears this handler, so a task that unregisters its own queue is not
  // reported as completed.
  if (!main_thread_only_.on_task_completed_handler.is_null())
    main_thread_only_.on_task_completed_handler.Run(task, timing, lazy_now);
}

}  // namespace base
