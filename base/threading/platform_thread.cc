/*
 * Creates pthreads and wraps the Linux calls that name, identify and prioritise the calling
 * thread. Both creation functions go through CreateThread, which hands a heap block to ThreadStart
 * on the new thread. That block has one owner at a time: the new thread frees it after a
 * successful creation, the creator after a failed one.
 */
#include "base/threading/platform_thread.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/threading/thread_mark.h"

namespace base {
namespace {

// Handed to the new thread, which frees it once read.
struct ThreadStartParams {
  PlatformThread::Delegate* delegate;
  int32_t priority;
};

void* ThreadStart(void* param) {
  // Before anything else, so that all the thread's work sees itself as one
  // of the system's threads.
  SetCurrentThreadMark(kDefaultThreadMark);
  auto* params = static_cast<ThreadStartParams*>(param);
  PlatformThread::Delegate* delegate = params->delegate;
  // Set from inside the new thread because the call acts on its caller, and before ThreadMain so
  // that the delegate's work starts with it.
  PlatformThread::SetCurrentThreadPriority(params->priority);
  delete params;
  delegate->ThreadMain();
  return nullptr;
}

bool CreateThread(size_t stack_size,
                  bool joinable,
                  PlatformThread::Delegate* delegate,
                  PlatformThreadHandle* out_handle,
                  int32_t priority) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (!joinable)
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Zero must skip this call: pthreads rejects sizes below its minimum, and untouched attributes
  // already mean the default.
  if (stack_size > 0)
    pthread_attr_setstacksize(&attributes, stack_size);

  // On the heap because CreateThread may return before the new thread has read it.
  auto* params = new ThreadStartParams{delegate, priority};
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, &ThreadStart, params);
  bool success = error == 0;
  if (success) {
    if (out_handle) {
      // The new thread may already be running here, so its code must not count on the handle being
      // filled.
      out_handle->thread = thread;
      out_handle->has_thread = true;
    }
  } else {
    if (out_handle)
      *out_handle = PlatformThreadHandle();
    if (IsLogSeverityEnabled(LOGGING_ERROR)) {
      ErrnoLogMessage("../../base/threading/platform_thread_posix", 141, "CreateThread",
                      LOGGING_ERROR, error)
              .stream()
          << "pthread_create";
    }
    delete params;
    // pthread_create returns its error instead of setting errno. It is stored after the logging
    // and the delete, which could overwrite it.
    errno = error;
  }
  pthread_attr_destroy(&attributes);
  return success;
}

}  // namespace

bool PlatformThread::Create(size_t stack_size,
                            Delegate* delegate,
                            PlatformThreadHandle* out_handle,
                            int32_t priority) {
  return CreateThread(stack_size, true, delegate, out_handle, priority);
}

bool PlatformThread::CreateNonJoinable(size_t stack_size, Delegate* delegate, int32_t priority) {
  return CreateThread(stack_size, false, delegate, nullptr, priority);
}

void PlatformThread::Join(PlatformThreadHandle handle) {
  // The handle is a copy, so the caller's own stays non-null and the caller must clear it after
  // joining.
  CHECK(!handle.is_null()) << "joining a null thread handle";
  int error = pthread_join(handle.thread, nullptr);
  CHECK(error == 0) << "pthread_join failed: " << error;
}

void PlatformThread::SetName(const std::string& name) {
  // On Linux the main thread's kernel id equals the process id.
  if (CurrentId() == getpid())
    return;  // renaming the main thread would rename the process
  prctl(PR_SET_NAME, name.c_str());
}

int32_t PlatformThread::CurrentId() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

int PlatformThread::NiceValueForPriority(int32_t priority) {
  switch (priority) {
    case 0:
      return 10;
    case 1:
      return 0;
    case 2:
      return -4;
    case 3:
      return -19;
    default:
      return 0;
  }
}

void PlatformThread::SetCurrentThreadPriority(int32_t priority) {
  // On Linux the nice value is per thread when given the kernel thread id.
  setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentId()), NiceValueForPriority(priority));
}

}  // namespace base
