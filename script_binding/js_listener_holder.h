// JsListenerHolder: the native end of a script listener. Each script class
// with events derives one from this and from its native object's listener
// interface; the native object calls the event operations on the JS thread
// and the holder turns each into a call of the script listener's function of
// that name, with this = undefined.
//
// The listener object is referenced weakly (count 0): the application keeps
// its own reference, and once the engine collects the object the events are
// skipped. An event whose function is missing (or not a function) is
// dropped too.
//
// Threads: JS thread only, construction and destruction included.
//
// Departures from the documented behaviour:
// - Exceptions. Described: an exception thrown by a listener function (or a
//   getter of its property) is not caught and stays pending on the JS
//   thread. Here it is taken and logged ("[script-binding]listener %s
//   threw: %s"), and the events after it still run. Why: this engine raises
//   an exception left pending by a threadsafe-function call as an uncaught
//   exception, which ends the process unless the application handles it.
// - Other envs. Described: events call the listener whatever env it was set
//   in. Here an event for a listener set in another env than the one
//   napiOnLoad recorded is dropped, with a throttled error line. Why: such a
//   listener (a Worker's) lives on another JS thread, and touching it from
//   this one is a data race in the engine.
//
// Re-entrancy: a listener may replace the listener, or destroy the script
// object that owns this holder, from inside an event. The lock guards only
// the reference, never a script call, and an event touches no member of the
// holder once the script function was called.
#ifndef SCRIPT_BINDING_JS_LISTENER_HOLDER_H_
#define SCRIPT_BINDING_JS_LISTENER_HOLDER_H_

#include <node_api.h>
#include <stddef.h>

#include <utility>

#include "base/ohos/napi/handle_scope.h"
#include "base/ohos/napi/napi_ref.h"
#include "base/ohos/napi/napi_value.h"
#include "base/synchronization/lock.h"

namespace script {

class JsListenerHolder {
 public:
  // Events pass at most this many arguments.
  static constexpr size_t kMaxEventArguments = 4;

  JsListenerHolder() = default;
  virtual ~JsListenerHolder();

  JsListenerHolder(const JsListenerHolder&) = delete;
  JsListenerHolder& operator=(const JsListenerHolder&) = delete;

  // Replaces the listener by a weak reference to |listener| (an object or a
  // function).
  void SetListener(napi_env env, napi_value listener);
  // Forgets the listener; later events are dropped.
  void ClearListener();

 protected:
  // Calls listener[|event|] with the arguments |build| (env, argv) writes
  // into argv (at most kMaxEventArguments); |build| answers their count and
  // runs only when the function exists. |event| must be a literal.
  template <typename BuildArguments>
  void Dispatch(const char* event, BuildArguments&& build) {
    const napi_env env = ListenerEnv();
    if (env == nullptr)
      return;
    HandleScope scope(env);
    const NapiValue function = FindEventFunction(event);
    if (function.IsEmpty())
      return;
    napi_value argv[kMaxEventArguments] = {};
    const size_t argc = std::forward<BuildArguments>(build)(env, argv);
    // |this| may be destroyed by the call: nothing of it is used after.
    CallEventFunction(env, event, function, argc, argv);
  }

 private:
  // The env of the listener reference; null when there is none or it is
  // not the recorded env.
  napi_env ListenerEnv();
  // The listener's function |event|; empty when there is none.
  NapiValue FindEventFunction(const char* event);
  static void CallEventFunction(napi_env env,
                                const char* event,
                                const NapiValue& function,
                                size_t argc,
                                const napi_value* argv);

  base::Lock lock_;
  NapiRef listener_;  // guarded by |lock_|
};

// Logs and clears the exception a listener function left pending; |what|
// names the function ("onLog", "onStarted", ...). JS thread.
void LogAndClearListenerException(napi_env env, const char* what);

}  // namespace script

#endif  // SCRIPT_BINDING_JS_LISTENER_HOLDER_H_
