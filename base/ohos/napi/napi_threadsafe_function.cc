#include "base/ohos/napi/napi_threadsafe_function.h"

#include <memory>
#include <utility>

#include "base/ohos/napi/handle_scope.h"
#include "base/ohos/napi/internal/raise.h"
#include "base/ohos/napi/napi_error.h"

namespace script {

namespace {

using Callable = NapiThreadsafeFunction::Callable;

// Owned by the engine's function: freed by FinalizeTrampoline.
struct FinalizeRecord {
  base::OneShotClosure on_finalize;
};

void FinalizeTrampoline(napi_env env, void* data, void* /*hint*/) {
  std::unique_ptr<FinalizeRecord> record(static_cast<FinalizeRecord*>(data));
  if (record->on_finalize) {
    HandleScope scope(env);
    std::move(record->on_finalize).Run();
    LogPendingException(env, "threadsafe function finalizer");
  }
}

// JS thread. |data| is the heap callable of one call, or null.
void CallJsTrampoline(napi_env env, napi_value function, void* /*context*/, void* data) {
  std::unique_ptr<Callable> callable(static_cast<Callable*>(data));
  if (env == nullptr) {
    // The function is being torn down with this call still queued: the
    // callable is destroyed unrun (its bound state may own resources).
    return;
  }
  HandleScope scope(env);
  if (callable && *callable) {
    std::move(*callable).RunWith(env, function);
    // Destroyed inside the scope: bound state may hold script references.
    callable.reset();
  } else if (function != nullptr) {
    napi_value undefined = nullptr;
    if (napi_get_undefined(env, &undefined) != napi_ok ||
        napi_call_function(env, undefined, function, 0, nullptr, nullptr) != napi_ok) {
      internal::RaiseLastError(env);
    }
  }
  // Listener exceptions are reported and dropped so later calls still run.
  LogPendingException(env, "threadsafe function call");
}

}  // namespace

NapiThreadsafeFunction NapiThreadsafeFunction::New(napi_env env,
                                                   napi_value function,
                                                   const char* name,
                                                   size_t max_queue_size,
                                                   size_t initial_thread_count,
                                                   base::OneShotClosure on_finalize) {
  napi_value resource_name = nullptr;
  if (napi_create_string_utf8(env, name != nullptr ? name : "", NAPI_AUTO_LENGTH, &resource_name) !=
      napi_ok) {
    internal::RaiseLastError(env);
    return NapiThreadsafeFunction();
  }
  auto record = std::make_unique<FinalizeRecord>();
  record->on_finalize = std::move(on_finalize);
  napi_threadsafe_function handle = nullptr;
  if (napi_create_threadsafe_function(env, function, nullptr, resource_name, max_queue_size,
                                      initial_thread_count, record.get(), &FinalizeTrampoline,
                                      nullptr, &CallJsTrampoline, &handle) != napi_ok) {
    internal::RaiseLastError(env);
    return NapiThreadsafeFunction();
  }
  record.release();
  return NapiThreadsafeFunction(handle);
}

napi_status NapiThreadsafeFunction::Call(Callable callable,
                                         napi_threadsafe_function_call_mode mode) const {
  std::unique_ptr<Callable> heap;
  if (callable) {
    heap = std::make_unique<Callable>(std::move(callable));
  }
  if (handle_ == nullptr) {
    return napi_invalid_arg;
  }
  const napi_status status = napi_call_threadsafe_function(handle_, heap.get(), mode);
  if (status == napi_ok) {
    heap.release();  // Now the queue's: CallJsTrampoline frees it.
  }
  return status;
}

napi_status NapiThreadsafeFunction::Release() const {
  return napi_release_threadsafe_function(handle_, napi_tsfn_release);
}

napi_status NapiThreadsafeFunction::Unref(napi_env env) const {
  return napi_unref_threadsafe_function(env, handle_);
}

}  // namespace script
