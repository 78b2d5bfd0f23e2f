/*
 * Wraps engine handles together with their env and turns status codes into results: a failed call
 * goes to RaiseLastError and the method answers an empty wrapper, 0, false, null or an empty
 * string. Such an answer can also be a genuine value, so callers that must tell them apart need to
 * look for a pending exception. Type checks build on TypeOf, and the shorter overloads forward to
 * the full ones. Native callbacks run through a trampoline whose heap record lives as long as the
 * script function.
 */
#include "base/ohos/napi/napi_value.h"

#include <limits>
#include <memory>

#include "base/ohos/napi/internal/raise.h"
#include "base/ohos/napi/napi_callback_info.h"

namespace script {

using internal::RaiseLastError;

NapiValue NapiEnv::GetUndefined() const {
  napi_value result = nullptr;
  if (napi_get_undefined(env_, &result) != napi_ok) {
    RaiseLastError(env_);
    return NapiValue(env_, nullptr);
  }
  return NapiValue(env_, result);
}

// An empty wrapper answers napi_undefined without asking the engine, so checking an absent value
// raises nothing.
napi_valuetype NapiValue::TypeOf() const {
  if (value_ == nullptr) {
    return napi_undefined;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env_, value_, &type) != napi_ok) {
    RaiseLastError(env_);
    return napi_undefined;
  }
  return type;
}

// True for an empty wrapper as well as for script undefined; IsEmpty separates the two.
bool NapiValue::IsUndefined() const {
  return TypeOf() == napi_undefined;
}

// Tests for script null, not a null handle: an empty wrapper answers false here.
bool NapiValue::IsNull() const {
  return TypeOf() == napi_null;
}

bool NapiValue::IsBoolean() const {
  return TypeOf() == napi_boolean;
}

bool NapiValue::IsNumber() const {
  return TypeOf() == napi_number;
}

bool NapiValue::IsString() const {
  return TypeOf() == napi_string;
}

bool NapiValue::IsFunction() const {
  return TypeOf() == napi_function;
}

// The engine reports functions as a type of their own, yet they carry properties like other
// objects, so both types count. Script null has its own type and does not.
bool NapiValue::IsObject() const {
  const napi_valuetype type = TypeOf();
  return type == napi_object || type == napi_function;
}

bool NapiValue::IsArrayBuffer() const {
  if (value_ == nullptr) {
    return false;
  }
  bool result = false;
  if (napi_is_arraybuffer(env_, value_, &result) != napi_ok) {
    RaiseLastError(env_);
    return false;
  }
  return result;
}

// Converts by script rules, so the string "12" becomes 12. Converting an object can run its
// valueOf or toString, which may throw; the answer is then empty.
NapiNumber NapiValue::ToNumber() const {
  napi_value result = nullptr;
  if (napi_coerce_to_number(env_, value_, &result) != napi_ok) {
    RaiseLastError(env_);
    return NapiNumber(env_, nullptr);
  }
  return NapiNumber(env_, result);
}

// Follows script truthiness: the string "0" becomes true because it is not empty, while the number
// 0 becomes false.
NapiBoolean NapiValue::ToBoolean() const {
  napi_value result = nullptr;
  if (napi_coerce_to_bool(env_, value_, &result) != napi_ok) {
    RaiseLastError(env_);
    return NapiBoolean(env_, nullptr);
  }
  return NapiBoolean(env_, result);
}

NapiNumber NapiNumber::New(napi_env env, double value) {
  napi_value result = nullptr;
  if (napi_create_double(env, value, &result) != napi_ok) {
    RaiseLastError(env);
    return NapiNumber(env, nullptr);
  }
  return NapiNumber(env, result);
}

// Reads without coercing: a string such as "12" makes the engine refuse, so call ToNumber first
// when the type is not known.
int32_t NapiNumber::Int32Value() const {
  int32_t result = 0;
  if (napi_get_value_int32(env_, value_, &result) != napi_ok) {
    RaiseLastError(env_);
    return 0;
  }
  return result;
}

// Script numbers are doubles, so integers beyond 2^53 may be rounded before they get here:
// 9007199254740993 arrives as 9007199254740992.
int64_t NapiNumber::Int64Value() const {
  int64_t result = 0;
  if (napi_get_value_int64(env_, value_, &result) != napi_ok) {
    RaiseLastError(env_);
    return 0;
  }
  return result;
}

uint32_t NapiNumber::Uint32Value() const {
  uint32_t result = 0;
  if (napi_get_value_uint32(env_, value_, &result) != napi_ok) {
    RaiseLastError(env_);
    return 0;
  }
  return result;
}

double NapiNumber::DoubleValue() const {
  double result = 0;
  if (napi_get_value_double(env_, value_, &result) != napi_ok) {
    RaiseLastError(env_);
    return 0;
  }
  return result;
}

float NapiNumber::FloatValue() const {
  // A double beyond the float range has no float value in C++: it is
  // answered as the infinity of its sign, as the rounding would give.
  const double value = DoubleValue();
  // NaN fails both comparisons and reaches the cast, which keeps it NaN. 1e39 is above the float
  // maximum of about 3.4e38 and takes this branch.
  if (value > std::numeric_limits<float>::max())
    return std::numeric_limits<float>::infinity();
  // Uses lowest() because min() is the smallest positive normal float, which would send 0 and all
  // negatives to minus infinity.
  if (value < std::numeric_limits<float>::lowest())
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

NapiBoolean NapiBoolean::New(napi_env env, bool value) {
  napi_value result = nullptr;
  if (napi_get_boolean(env, value, &result) != napi_ok) {
    RaiseLastError(env);
    return NapiBoolean(env, nullptr);
  }
  return NapiBoolean(env, result);
}

// No truthiness is applied: a value that is not a boolean is a failure and answers false. Use
// ToBoolean to convert first.
bool NapiBoolean::Value() const {
  bool result = false;
  if (napi_get_value_bool(env_, value_, &result) != napi_ok) {
    RaiseLastError(env_);
    return false;
  }
  return result;
}

NapiString NapiString::New(napi_env env, const char* text) {
  return New(env, text, NAPI_AUTO_LENGTH);
}

NapiString NapiString::New(napi_env env, const char* text, size_t length) {
  // The length must be reset with the text, otherwise a caller's length of 10 would read past the
  // empty literal. A null |text| thus gives an empty script string.
  if (text == nullptr) {
    text = "";
    length = 0;
  }
  napi_value result = nullptr;
  if (napi_create_string_utf8(env, text, length, &result) != napi_ok) {
    RaiseLastError(env);
    return NapiString(env, nullptr);
  }
  return NapiString(env, result);
}

// Passing the size keeps embedded NULs, where the NUL-terminated overload would stop at the first
// one.
NapiString NapiString::New(napi_env env, const std::string& text) {
  return New(env, text.data(), text.size());
}

// Two passes: the first, with no buffer, gets the length in UTF-8 bytes without the NUL, the
// second copies. For "abc" the length is 3, the buffer 4 bytes, and the final resize drops the NUL
// to leave 3.
std::string NapiString::Utf8Value() const {
  size_t length = 0;
  if (napi_get_value_string_utf8(env_, value_, nullptr, 0, &length) != napi_ok) {
    RaiseLastError(env_);
    return std::string();
  }
  // The engine always writes a terminating NUL, hence the extra byte.
  std::string text(length + 1, '\0');
  size_t copied = 0;
  if (napi_get_value_string_utf8(env_, value_, &text[0], text.size(), &copied) != napi_ok) {
    RaiseLastError(env_);
    return std::string();
  }
  text.resize(copied);
  return text;
}

NapiArrayBuffer NapiArrayBuffer::New(napi_env env, size_t byte_length) {
  void* data = nullptr;
  napi_value result = nullptr;
  if (napi_create_arraybuffer(env, byte_length, &data, &result) != napi_ok) {
    RaiseLastError(env);
    return NapiArrayBuffer(env, nullptr);
  }
  return NapiArrayBuffer(env, result);
}

// The memory belongs to the script's buffer: callers must not free it or use it after that buffer
// is collected.
void* NapiArrayBuffer::Data() const {
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_arraybuffer_info(env_, value_, &data, &length) != napi_ok) {
    RaiseLastError(env_);
    return nullptr;
  }
  return data;
}

size_t NapiArrayBuffer::ByteLength() const {
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_arraybuffer_info(env_, value_, &data, &length) != napi_ok) {
    RaiseLastError(env_);
    return 0;
  }
  return length;
}

NapiObject NapiObject::New(napi_env env) {
  napi_value result = nullptr;
  if (napi_create_object(env, &result) != napi_ok) {
    RaiseLastError(env);
    return NapiObject(env, nullptr);
  }
  return NapiObject(env, result);
}

// A missing property is no failure: it answers script undefined. An empty wrapper means the lookup
// failed, for example because a getter threw.
NapiValue NapiObject::GetNamedProperty(const char* name) const {
  napi_value result = nullptr;
  if (napi_get_named_property(env_, value_, name, &result) != napi_ok) {
    RaiseLastError(env_);
    return NapiValue(env_, nullptr);
  }
  return NapiValue(env_, result);
}

bool NapiObject::SetNamedProperty(const char* name, napi_value value) const {
  if (napi_set_named_property(env_, value_, name, value) != napi_ok) {
    RaiseLastError(env_);
    return false;
  }
  return true;
}

// If the string cannot be created, its exception is already raised and the property is left
// untouched.
bool NapiObject::SetNamedProperty(const char* name, const char* text) const {
  const NapiString string = NapiString::New(env_, text);
  if (string.IsEmpty()) {
    return false;
  }
  return SetNamedProperty(name, string.value());
}

// Inherited properties count too, as with the script operator "in".
bool NapiObject::HasProperty(napi_value key) const {
  bool result = false;
  if (napi_has_property(env_, value_, key, &result) != napi_ok) {
    RaiseLastError(env_);
    return false;
  }
  return result;
}

NapiValue NapiObject::GetProperty(napi_value key) const {
  napi_value result = nullptr;
  if (napi_get_property(env_, value_, key, &result) != napi_ok) {
    RaiseLastError(env_);
    return NapiValue(env_, nullptr);
  }
  return NapiValue(env_, result);
}

namespace {

// Owned by the function it serves: freed by the function's finalizer.
struct FunctionRecord {
  NapiFunction::Callback callback;
  // Belongs to whoever created the function; the finalizer frees the record but not this.
  void* data;
};

// The engine's data pointer is the FunctionRecord, from which the real callback and its own data
// are recovered.
napi_value FunctionTrampoline(napi_env env, napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const FunctionRecord*>(info.Data());
  if (record == nullptr) {
    return nullptr;  // The info could not be read; that failure is raised.
  }
  // Swapped in before the callback runs, so its info.Data() yields the pointer given to
  // NapiFunction::New and not the record.
  info.SetData(record->data);
  return record->callback(info);
}

void FreeFunctionRecord(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<FunctionRecord*>(data);
}

}  // namespace

// The record stays with the unique_ptr until the finalizer is attached, so either early return
// frees it. |data| must stay valid for as long as script can call the function.
NapiFunction NapiFunction::New(napi_env env, const char* name, Callback callback, void* data) {
  auto record = std::make_unique<FunctionRecord>(FunctionRecord{callback, data});
  napi_value function = nullptr;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, &FunctionTrampoline, record.get(),
                           &function) != napi_ok) {
    RaiseLastError(env);
    return NapiFunction(env, nullptr);
  }
  // The function is dropped (unreachable) when the finalizer cannot be
  // attached, so freeing the record here is safe.
  if (napi_add_finalizer(env, function, record.get(), &FreeFunctionRecord, nullptr, nullptr) !=
      napi_ok) {
    RaiseLastError(env);
    return NapiFunction(env, nullptr);
  }
  // From here FreeFunctionRecord is the owner; keeping the record in the unique_ptr would free it
  // while the function still points at it.
  record.release();
  return NapiFunction(env, function);
}

// Answers an empty value when the function throws, unlike NapiRef::Call, which answers the
// function itself. No handle scope is opened, so the result lives in the caller's.
NapiValue NapiFunction::Call(napi_value receiver, size_t argc, const napi_value* argv) const {
  napi_value result = nullptr;
  if (napi_call_function(env_, receiver, value_, argc, argv, &result) != napi_ok) {
    RaiseLastError(env_);
    return NapiValue(env_, nullptr);
  }
  return NapiValue(env_, result);
}

NapiValue NapiFunction::Call(napi_value receiver, std::initializer_list<napi_value> args) const {
  return Call(receiver, args.size(), args.begin());
}

// Calls with undefined as the receiver. If that cannot be obtained the function is not run, and
// the exception is already raised.
NapiValue NapiFunction::Call(std::initializer_list<napi_value> args) const {
  const NapiValue undefined = NapiEnv(env_).GetUndefined();
  if (undefined.IsEmpty()) {
    return NapiValue(env_, nullptr);
  }
  return Call(undefined.value(), args.size(), args.begin());
}

}  // namespace script
