// Where the test hooks of the testing module appear: exports.testing.<name>.
#ifndef TESTS_SCRIPT_BINDING_TESTING_EXPORTS_H_
#define TESTS_SCRIPT_BINDING_TESTING_EXPORTS_H_

#include <node_api.h>

#include "base/ohos/napi/napi_value.h"

namespace script {

// Puts |hooks| under exports.testing.|name|, making exports.testing when no
// other set of hooks has yet.
inline void ExportTestingHooks(napi_env env,
                               napi_value exports,
                               const char* name,
                               const NapiObject& hooks) {
  const NapiObject exports_object(env, exports);
  NapiValue testing = exports_object.GetNamedProperty("testing");
  if (!testing.IsObject()) {
    testing = NapiObject::New(env);
    exports_object.SetNamedProperty("testing", testing);
  }
  testing.As<NapiObject>().SetNamedProperty(name, hooks);
}

}  // namespace script

#endif  // TESTS_SCRIPT_BINDING_TESTING_EXPORTS_H_
