/*
 * Reads a callback's receiver, arguments and data once, at construction, and serves argument reads
 * from that copy.
 */
#include "base/ohos/napi/napi_callback_info.h"

#include "base/ohos/napi/internal/raise.h"

namespace script {

using internal::RaiseLastError;

NapiCallbackInfo::NapiCallbackInfo(napi_env env, napi_callback_info info)
    : env_(env), info_(info), argv_(inline_args_) {
  size_t argc = kInlineCapacity;
  if (napi_get_cb_info(env_, info_, &argc, inline_args_, &this_, &data_) != napi_ok) {
    RaiseLastError(env_);
    return;
  }
  // The engine reports the full count even when the buffer is smaller: with 8 arguments the first
  // read fills 6 slots and sets argc to 8, so all 8 are read again.
  if (argc > kInlineCapacity) {
    heap_args_.reset(new napi_value[argc]);
    size_t capacity = argc;
    if (napi_get_cb_info(env_, info_, &capacity, heap_args_.get(), nullptr, nullptr) != napi_ok) {
      heap_args_.reset();
      RaiseLastError(env_);
      return;
    }
    argv_ = heap_args_.get();
  }
  argc_ = argc;
}

NapiCallbackInfo::~NapiCallbackInfo() = default;

NapiValue NapiCallbackInfo::operator[](size_t index) const {
  if (index < argc_) {
    return NapiValue(env_, argv_[index]);
  }
  return NapiEnv(env_).GetUndefined();
}

}  // namespace script
