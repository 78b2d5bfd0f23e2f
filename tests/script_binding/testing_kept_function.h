// A script function kept by a native closure, for test hooks that call back
// into script later.
#ifndef TESTS_SCRIPT_BINDING_TESTING_KEPT_FUNCTION_H_
#define TESTS_SCRIPT_BINDING_TESTING_KEPT_FUNCTION_H_

#include <node_api.h>

#include "base/ohos/js_thread_bridge.h"
#include "base/ohos/napi/napi_ref.h"
#include "base/ohos/napi_ohos.h"

namespace script {

// Deleted through the engine only on its own JS thread; elsewhere (a closure
// dropped by a native canceller or a refused post, or after the env went
// away) it is forgotten.
class KeptFunction {
 public:
  KeptFunction(napi_env env, napi_value function) : ref_(NapiRef::Create(env, function, 1)) {}
  ~KeptFunction() {
    if (!base::IsOnJSThread() || base::GetEnv() != ref_.env())
      ref_.SuppressDestruct();
  }
  KeptFunction(const KeptFunction&) = delete;
  KeptFunction& operator=(const KeptFunction&) = delete;

  const NapiRef& ref() const { return ref_; }

 private:
  NapiRef ref_;
};

}  // namespace script

#endif  // TESTS_SCRIPT_BINDING_TESTING_KEPT_FUNCTION_H_
