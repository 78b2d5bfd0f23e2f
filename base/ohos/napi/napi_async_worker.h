// NapiAsyncWorker: one piece of async work. Execute runs on the engine's
// worker pool; then, on the JS thread inside a handle scope, OnOK (error
// text empty) or OnError, and finally Destroy (which deletes the worker)
// unless SuppressDestruct() was called. Cancelled work runs neither.
//
//   class Loader : public NapiAsyncWorker {
//     void Execute() override { if (!Load()) SetError("load failed"); }
//   };
//   (new Loader(env, callback))->Queue();
//
// Threads: construct, queue and destroy on the JS thread; Execute runs on a
// pool thread and must not touch script values.
//
// Errors: a failed engine call raises a script exception.
//
// Departures from the documented behaviour:
// - Pending exceptions. Described: nothing after the completion callback. Here
//   an exception the completion left pending is taken and logged. Why: this
//   engine raises it as an uncaught exception, which ends the process unless
//   the application handles it.
#ifndef BASE_OHOS_NAPI_NAPI_ASYNC_WORKER_H_
#define BASE_OHOS_NAPI_NAPI_ASYNC_WORKER_H_

#include <node_api.h>

#include <string>
#include <vector>

#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_ref.h"

namespace script {

class NapiAsyncWorker {
 public:
  // |callback| may be null: OnOK and OnError then call nothing.
  explicit NapiAsyncWorker(napi_env env, napi_value callback = nullptr);
  virtual ~NapiAsyncWorker();

  NapiAsyncWorker(const NapiAsyncWorker&) = delete;
  NapiAsyncWorker& operator=(const NapiAsyncWorker&) = delete;

  // napi_queue_async_work; a failure raises a script exception.
  void Queue();

  napi_env env() const { return env_; }
  // Keeps the worker alive after completion (it may be queued again from
  // the JS thread).
  void SuppressDestruct() { suppress_destruct_ = true; }

 protected:
  virtual void OnExecute();
  virtual void OnWorkComplete(napi_env env, napi_status status);
  virtual void Execute() = 0;
  // Calls the callback with this = receiver and GetResult's values.
  virtual void OnOK();
  // Calls the callback with this = receiver and the error.
  virtual void OnError(const Error& error);
  virtual void Destroy();
  virtual std::vector<napi_value> GetResult(napi_env env);

  // From Execute: marks the work failed with |error| (non-empty).
  void SetError(const std::string& error) { error_ = error; }
  const NapiRef& receiver() const { return receiver_; }
  const NapiRef& callback() const { return callback_; }

 private:
  static void ExecuteTrampoline(napi_env env, void* data);
  static void CompleteTrampoline(napi_env env, napi_status status, void* data);

  napi_env env_;
  napi_async_work work_ = nullptr;
  NapiRef receiver_;
  NapiRef callback_;
  std::string error_;
  bool suppress_destruct_ = false;
};

}  // namespace script

#endif  // BASE_OHOS_NAPI_NAPI_ASYNC_WORKER_H_
