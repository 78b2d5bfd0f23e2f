// NapiThreadsafeFunction: hands calls from any thread to the JS thread.
//
//   auto fn = NapiThreadsafeFunction::New(env, on_log, "KQSonaricLogOnLog", 0, 1, {});
//   fn.Call(base::BindOnce([](std::string line, napi_env env, napi_value on_log) {
//             ...    // JS thread, inside a handle scope
//           }, line), napi_tsfn_blocking);
//
// Each call carries a callable that runs on the JS thread with (env, the
// script function) inside a handle scope; a call without one calls the
// function with no arguments. A script exception left pending by either is
// taken and logged, so later calls still run. Calls still queued when the
// function is torn down are destroyed, unrun or run while script can no
// longer run (Node.js does either while a Worker ends; engine calls then
// fail): a callable must tolerate failing engine calls. A callable the
// engine refuses is destroyed on the calling thread, so its bound state must
// not need the JS thread to be destroyed.
//
// Threads: Call and Release from any thread until the function was
// released; New and Unref on the JS thread.
//
// Errors: New answers an empty handle (and raises a script exception) when
// the engine refuses; Call answers the engine's status and destroys the
// callable when it is not napi_ok.
//
// Departures from the documented behaviour:
// - Pending exceptions. Described: nothing after a call or the finalizer. Here
//   an exception either left pending is taken and logged. Why: this engine
//   raises it as an uncaught exception, which ends the process unless the
//   application handles it.
// - Teardown calls. Described: the call-js trampoline returns at once when both
//   env and function are null. Here it returns when env is null, destroying the
//   callable unrun. Why: without an env no engine call can be made; a function
//   alone could not be called.
#ifndef BASE_OHOS_NAPI_NAPI_THREADSAFE_FUNCTION_H_
#define BASE_OHOS_NAPI_NAPI_THREADSAFE_FUNCTION_H_

#include <node_api.h>
#include <stddef.h>

#include "base/callback.h"

namespace script {

class NapiThreadsafeFunction {
 public:
  using Callable = base::OneShotCallback<void(napi_env env, napi_value function)>;

  NapiThreadsafeFunction() = default;
  explicit NapiThreadsafeFunction(napi_threadsafe_function handle) : handle_(handle) {}

  // |function| may be null when every call carries a callable. |on_finalize|
  // runs on the JS thread once the engine has torn the function down (after
  // the last release, or when the env goes away); after it the handle must
  // not be used.
  static NapiThreadsafeFunction New(napi_env env,
                                    napi_value function,
                                    const char* name,
                                    size_t max_queue_size,
                                    size_t initial_thread_count,
                                    base::OneShotClosure on_finalize);

  bool IsEmpty() const { return handle_ == nullptr; }
  napi_threadsafe_function handle() const { return handle_; }

  napi_status Call(Callable callable, napi_threadsafe_function_call_mode mode) const;
  // napi_release_threadsafe_function in release mode.
  napi_status Release() const;
  // Lets the event loop end while the function is alive.
  napi_status Unref(napi_env env) const;

 private:
  napi_threadsafe_function handle_ = nullptr;
};

}  // namespace script

#endif  // BASE_OHOS_NAPI_NAPI_THREADSAFE_FUNCTION_H_
