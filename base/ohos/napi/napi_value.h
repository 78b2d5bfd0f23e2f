// Value handles over the engine's script values: type tests, conversions and
// the few kinds the script classes use (numbers, booleans, strings, array
// buffers, objects, functions).
//
//   NapiObject options = info[0].As<NapiObject>();
//   std::string name = options.GetNamedProperty("voiceName").As<NapiString>().Utf8Value();
//   return NapiNumber::New(info.Env(), 0);
//
// Handles are plain (env, napi_value) pairs: copyable, owning nothing, valid
// only on the JS thread inside the handle scope they were made in. Viewing a
// value as a kind (As<T>) checks nothing.
//
// Errors: no operation throws a C++ exception. A failed engine call raises a
// script exception (Error::New, then ThrowAsJavaScriptException) and the
// operation answers an empty or zero value; the caller carries on, and the
// script sees the exception when the native callback returns. An empty value
// answered that way keeps its env, so operations chained on it fail quietly
// and the first exception stays the one the script sees.
#ifndef BASE_OHOS_NAPI_NAPI_VALUE_H_
#define BASE_OHOS_NAPI_NAPI_VALUE_H_

#include <node_api.h>
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>

namespace script {

class NapiBoolean;
class NapiCallbackInfo;
class NapiNumber;
class NapiValue;

class NapiEnv {
 public:
  NapiEnv() = default;
  NapiEnv(napi_env env) : env_(env) {}  // NOLINT: implicit by design

  operator napi_env() const { return env_; }
  napi_env env() const { return env_; }

  NapiValue GetUndefined() const;

 private:
  napi_env env_ = nullptr;
};

class NapiValue {
 public:
  NapiValue() = default;
  NapiValue(napi_env env, napi_value value) : env_(env), value_(value) {}

  operator napi_value() const { return value_; }
  napi_env env() const { return env_; }
  napi_value value() const { return value_; }
  bool IsEmpty() const { return value_ == nullptr; }

  // napi_undefined for an empty value.
  napi_valuetype TypeOf() const;
  bool IsUndefined() const;
  bool IsNull() const;
  bool IsBoolean() const;
  bool IsNumber() const;
  bool IsString() const;
  bool IsFunction() const;
  // An object or a function.
  bool IsObject() const;
  // False for an empty value.
  bool IsArrayBuffer() const;

  // The script's own coercions.
  NapiNumber ToNumber() const;
  NapiBoolean ToBoolean() const;

  template <typename T>
  T As() const {
    return T(env_, value_);
  }

 protected:
  napi_env env_ = nullptr;
  napi_value value_ = nullptr;
};

class NapiNumber : public NapiValue {
 public:
  using NapiValue::NapiValue;

  // Every integer handed to script goes through here.
  static NapiNumber New(napi_env env, double value);

  // The engine's conversions: a non-number throws and answers 0.
  int32_t Int32Value() const;
  int64_t Int64Value() const;
  uint32_t Uint32Value() const;
  double DoubleValue() const;
  float FloatValue() const;
};

class NapiBoolean : public NapiValue {
 public:
  using NapiValue::NapiValue;

  static NapiBoolean New(napi_env env, bool value);

  // A non-boolean throws and answers false.
  bool Value() const;
};

class NapiString : public NapiValue {
 public:
  using NapiValue::NapiValue;

  // |text| null reads as "".
  static NapiString New(napi_env env, const char* text);
  static NapiString New(napi_env env, const char* text, size_t length);
  static NapiString New(napi_env env, const std::string& text);

  // A non-string throws and answers "".
  std::string Utf8Value() const;
};

class NapiArrayBuffer : public NapiValue {
 public:
  using NapiValue::NapiValue;

  // A new zero-filled buffer; its bytes are reached through Data().
  static NapiArrayBuffer New(napi_env env, size_t byte_length);

  void* Data() const;
  size_t ByteLength() const;
};

class NapiObject : public NapiValue {
 public:
  using NapiValue::NapiValue;

  static NapiObject New(napi_env env);

  NapiValue GetNamedProperty(const char* name) const;
  bool SetNamedProperty(const char* name, napi_value value) const;
  bool SetNamedProperty(const char* name, const char* text) const;
  bool HasProperty(napi_value key) const;
  NapiValue GetProperty(napi_value key) const;
};

class NapiFunction : public NapiValue {
 public:
  using NapiValue::NapiValue;

  // The native side of a function made by New: it gets the call's info (its
  // Data() is the |data| given to New) and answers the result; a null result
  // reads as undefined.
  using Callback = napi_value (*)(const NapiCallbackInfo& info);

  // The {callback, data} record lives as long as the function (a finalizer
  // frees it); |data| itself is not owned.
  static NapiFunction New(napi_env env, const char* name, Callback callback, void* data);

  NapiValue Call(napi_value receiver, size_t argc, const napi_value* argv) const;
  NapiValue Call(napi_value receiver, std::initializer_list<napi_value> args) const;
  // this = undefined.
  NapiValue Call(std::initializer_list<napi_value> args) const;
};

}  // namespace script

#endif  // BASE_OHOS_NAPI_NAPI_VALUE_H_
