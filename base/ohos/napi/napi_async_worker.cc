/*
 * Runs one job on the engine's worker pool and hands its outcome to an optional script callback on
 * the JS thread. The constructor prepares the references and the engine's work handle, Queue
 * submits that handle, and the engine then enters through the two static trampolines, which turn
 * the data pointer back into the worker. error_ carries the outcome across the threads: empty
 * leads to OnOK, anything else to OnError.
 */
#include "base/ohos/napi/napi_async_worker.h"

#include "base/ohos/napi/handle_scope.h"
#include "base/ohos/napi/internal/raise.h"
#include "base/ohos/napi/napi_value.h"

namespace script {

using internal::RaiseLastError;

NapiAsyncWorker::NapiAsyncWorker(napi_env env, napi_value callback) : env_(env) {
  napi_value receiver = nullptr;
  if (napi_create_object(env_, &receiver) != napi_ok) {
    RaiseLastError(env_);
    return;
  }
  receiver_ = NapiRef::Create(env_, receiver, 1);
  if (callback != nullptr) {
    callback_ = NapiRef::Create(env_, callback, 1);
  }
  napi_value resource_name = nullptr;
  if (napi_create_string_latin1(env_, "generic", NAPI_AUTO_LENGTH, &resource_name) != napi_ok) {
    RaiseLastError(env_);
    return;
  }
  // The engine keeps the raw pointer to this worker as the work's data, so the worker must outlive
  // any queued run.
  if (napi_create_async_work(env_, receiver, resource_name, &ExecuteTrampoline, &CompleteTrampoline,
                             this, &work_) != napi_ok) {
    // The destructor reads null as nothing to delete.
    work_ = nullptr;
    RaiseLastError(env_);
  }
}

NapiAsyncWorker::~NapiAsyncWorker() {
  if (work_ != nullptr) {
    napi_delete_async_work(env_, work_);
  }
}

void NapiAsyncWorker::Queue() {
  if (napi_queue_async_work(env_, work_) != napi_ok) {
    RaiseLastError(env_);
  }
}

void NapiAsyncWorker::OnExecute() {
  Execute();
}

void NapiAsyncWorker::OnWorkComplete(napi_env env, napi_status status) {
  // Cancelled work skips both callbacks but still reaches Destroy below, so it is freed as well.
  if (status != napi_cancelled) {
    HandleScope scope(env);
    if (error_.empty()) {
      OnOK();
    } else {
      napi_value message = nullptr;
      napi_value error = nullptr;
      if (napi_create_string_utf8(env, error_.data(), error_.size(), &message) != napi_ok ||
          napi_create_error(env, nullptr, message, &error) != napi_ok) {
        RaiseLastError(env);
      } else {
        OnError(Error(env, error));
      }
    }
    // Nothing returns to a script caller from here, and an exception left
    // pending would end the process.
    LogPendingException(env, "async work completion");
  }
  // This comes last because Destroy may delete the worker; no member may be touched afterwards.
  if (!suppress_destruct_) {
    Destroy();
  }
}

void NapiAsyncWorker::OnOK() {
  if (callback_.IsEmpty()) {
    return;
  }
  const std::vector<napi_value> results = GetResult(env_);
  callback_.Value().As<NapiFunction>().Call(receiver_.Value(), results.size(), results.data());
}

void NapiAsyncWorker::OnError(const Error& error) {
  if (callback_.IsEmpty()) {
    return;
  }
  callback_.Value().As<NapiFunction>().Call(receiver_.Value(), {error.Value().value()});
}

void NapiAsyncWorker::Destroy() {
  // Requires a worker made with new. Override Destroy for any other kind of storage.
  delete this;
}

std::vector<napi_value> NapiAsyncWorker::GetResult(napi_env /*env*/) {
  return {};
}

void NapiAsyncWorker::ExecuteTrampoline(napi_env /*env*/, void* data) {
  static_cast<NapiAsyncWorker*>(data)->OnExecute();
}

void NapiAsyncWorker::CompleteTrampoline(napi_env env, napi_status status, void* data) {
  static_cast<NapiAsyncWorker*>(data)->OnWorkComplete(env, status);
}

}  // namespace script
