// NapiRef: an owning reference to a script value, the way native code keeps
// a value beyond one callback (a listener object, a function, a context).
//
//   listener_ = NapiRef::Create(env, info[0], 0);    // weak: the script owns it
//   NapiValue object = listener_.Value();            // empty once collected
//
// A count of 0 makes the reference weak: it does not keep the value alive,
// and Value() answers an empty value once the engine collected it.
//
// Threads: JS thread only, including destruction. Destroying or resetting a
// non-empty reference deletes it from the engine unless SuppressDestruct()
// was called (for references whose env is already gone).
//
// Errors: failed engine calls raise a script exception (see napi_value.h).
#ifndef BASE_OHOS_NAPI_NAPI_REF_H_
#define BASE_OHOS_NAPI_NAPI_REF_H_

#include <node_api.h>
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "base/ohos/napi/napi_value.h"

namespace script {

class NapiRef {
 public:
  NapiRef() = default;
  // Adopts |ref| of |env|.
  NapiRef(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  ~NapiRef();

  NapiRef(NapiRef&& other) noexcept;
  // Deletes the reference held before taking |other|'s.
  NapiRef& operator=(NapiRef&& other) noexcept;
  NapiRef(const NapiRef&) = delete;
  NapiRef& operator=(const NapiRef&) = delete;

  // An empty reference when the engine refuses (an exception is raised).
  static NapiRef Create(napi_env env, napi_value value, uint32_t count);

  bool IsEmpty() const { return ref_ == nullptr; }
  napi_env env() const { return env_; }
  napi_ref ref() const { return ref_; }

  // The referenced value; empty for an empty reference or a collected value.
  NapiValue Value() const;

  // Deletes the reference; on failure the reference is kept.
  void Reset();

  // The reference outlives its env: forget it without asking the engine.
  void SuppressDestruct() { suppress_destruct_ = true; }

  // Calls the referenced function with this = undefined inside an escapable
  // handle scope. Answers the result, or the function itself when the call
  // left an exception pending.
  NapiValue Call(std::initializer_list<napi_value> args) const;
  NapiValue Call(size_t argc, const napi_value* argv) const;

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  bool suppress_destruct_ = false;
};

}  // namespace script

#endif  // BASE_OHOS_NAPI_NAPI_REF_H_
