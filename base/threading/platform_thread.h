// Operating-system threads: creation with a stack size, priority and
// joinability, joining, naming and the calling thread's identity.
//
// Every thread created here starts by storing the thread mark 0xffff
// (thread_mark.h), sets its priority and then runs its delegate's ThreadMain.
//
// Threads: every function may be called from any thread; SetName,
// CurrentId and SetCurrentThreadPriority act on the calling thread.
#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace base {

// Priorities and the nice value each one sets: 0 → 10 (background),
// 1 → 0 (normal, the default), 2 → -4 (display), 3 → -19 (real-time audio).
// Any other value sets 0. Raising priority (a negative nice value) needs the
// right to do so; without it the thread keeps the nice value it inherited.
constexpr int32_t kDefaultThreadPriority = 1;

// An OS thread handle; null when no thread is attached.
struct PlatformThreadHandle {
  bool is_null() const { return !has_thread; }

  pthread_t thread{};
  bool has_thread = false;
};

class PlatformThread {
 public:
  // Runs on the new thread. The delegate must outlive the thread (for a
  // detached thread, until ThreadMain returns).
  class Delegate {
   public:
    virtual void ThreadMain() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  PlatformThread() = delete;

  // Creates a joinable thread running |delegate|. |stack_size| 0 takes the
  // system default. On failure answers false with |*out_handle| null, errno
  // set to the error, and an error logged.
  static bool Create(size_t stack_size,
                     Delegate* delegate,
                     PlatformThreadHandle* out_handle,
                     int32_t priority);
  // As Create, for a detached thread that cannot be joined.
  static bool CreateNonJoinable(size_t stack_size, Delegate* delegate, int32_t priority);

  // Waits for the thread to end. A failure (a handle that is not joinable)
  // is a programming error that stops the process.
  static void Join(PlatformThreadHandle handle);

  // Names the calling thread (the kernel keeps the first 15 bytes), except
  // on the process's main thread, whose name is the process's.
  static void SetName(const std::string& name);

  // The kernel id of the calling thread.
  static int32_t CurrentId();

  static void SetCurrentThreadPriority(int32_t priority);
  // The nice value |priority| sets.
  static int NiceValueForPriority(int32_t priority);
};

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
