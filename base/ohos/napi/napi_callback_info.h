// NapiCallbackInfo: the receiver, arguments and data of one native callback
// invocation. Lives on the stack of the callback; six arguments are kept
// inline, more are read into a heap array owned by the info.
//
// Threads: JS thread only. Errors: a failed read raises a script exception
// and leaves no arguments.
#ifndef BASE_OHOS_NAPI_NAPI_CALLBACK_INFO_H_
#define BASE_OHOS_NAPI_NAPI_CALLBACK_INFO_H_

#include <node_api.h>
#include <stddef.h>

#include <memory>

#include "base/ohos/napi/napi_value.h"

namespace script {

class NapiCallbackInfo {
 public:
  static constexpr size_t kInlineCapacity = 6;

  NapiCallbackInfo(napi_env env, napi_callback_info info);
  ~NapiCallbackInfo();

  NapiCallbackInfo(const NapiCallbackInfo&) = delete;
  NapiCallbackInfo& operator=(const NapiCallbackInfo&) = delete;

  napi_env Env() const { return env_; }
  napi_callback_info Info() const { return info_; }
  // How many arguments the script passed.
  size_t Length() const { return argc_; }
  NapiValue This() const { return NapiValue(env_, this_); }
  // Argument |index|; undefined when the script passed fewer.
  NapiValue operator[](size_t index) const;

  // The data given when the function was defined (functions made by
  // NapiFunction::New see their own |data| here).
  void* Data() const { return data_; }
  void SetData(void* data) { data_ = data; }

 private:
  napi_env env_;
  napi_callback_info info_;
  napi_value this_ = nullptr;
  size_t argc_ = 0;
  napi_value* argv_;
  napi_value inline_args_[kInlineCapacity] = {};
  std::unique_ptr<napi_value[]> heap_args_;
  void* data_ = nullptr;
};

}  // namespace script

#endif  // BASE_OHOS_NAPI_NAPI_CALLBACK_INFO_H_
