// Test hook of the process's heap, exported as `testing.memory`:
//
//   allocatedBytes()   bytes the C allocator holds for live allocations
//                      now, the module's and Node.js's own alike. Under
//                      AddressSanitizer its allocator's count (freed memory
//                      in quarantine and shadow memory not included), else
//                      glibc's count of bytes in use. Unlike the resident
//                      size, it does not move with allocator caches or page
//                      reuse, so long-run tests can compare it.
#include <malloc.h>
#include <node_api.h>
#include <stddef.h>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "tests/script_binding/testing_exports.h"

#if defined(__SANITIZE_ADDRESS__)
#define MIRAVA_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRAVA_TESTING_ASAN 1
#endif
#endif

#if defined(MIRAVA_TESTING_ASAN)
// From the sanitizer runtime's allocator interface (its header is not
// always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace script {
namespace {

napi_value AllocatedBytes(const NapiCallbackInfo& info) {
#if defined(MIRAVA_TESTING_ASAN)
  const double bytes = static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
  const double bytes = static_cast<double>(mallinfo2().uordblks);
#endif
  return NapiNumber::New(info.Env(), bytes);
}

void Init(napi_env env, napi_value exports) {
  const NapiObject memory = NapiObject::New(env);
  memory.SetNamedProperty("allocatedBytes",
                          NapiFunction::New(env, "allocatedBytes", &AllocatedBytes, nullptr));
  ExportTestingHooks(env, exports, "memory", memory);
}

[[maybe_unused]] const bool kRegistered = (base::ClassInitRegistry::Add(&Init), true);

}  // namespace
}  // namespace script
