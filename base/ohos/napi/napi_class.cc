#include "base/ohos/napi/napi_class.h"

#include <string.h>

#include <vector>

#include "base/ohos/napi/handle_scope.h"
#include "base/ohos/napi/internal/raise.h"
#include "base/ohos/napi/napi_error.h"

namespace script {

using internal::RaiseLastError;

namespace {

using MethodRecord = NapiClassInternal::MethodRecord;

bool IsInstanceMethod(const napi_property_descriptor& descriptor) {
  return descriptor.method == &NapiClassInternal::InstanceMethodTrampoline &&
         (descriptor.attributes & napi_static) == 0;
}

void FreeMethodRecord(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<MethodRecord*>(data);
}

}  // namespace

std::string MethodNameFromFunction(const char* function_name) {
  if (function_name == nullptr) {
    return std::string();
  }
  const char* colon = strrchr(function_name, ':');
  return std::string(colon != nullptr ? colon + 1 : function_name);
}

NapiWrappedObject::NapiWrappedObject(const NapiCallbackInfo& info) : env_(info.Env()) {
  napi_ref ref = nullptr;
  if (napi_wrap(env_, info.This(), this, &NapiClassInternal::FinalizeTrampoline, nullptr, &ref) !=
      napi_ok) {
    RaiseLastError(env_);
    return;
  }
  wrapper_ = NapiRef(env_, ref);
}

NapiWrappedObject::~NapiWrappedObject() {
  if (wrapper_.IsEmpty()) {
    return;
  }
  if (suppress_destruct_) {
    wrapper_.SuppressDestruct();
    return;
  }
  // A failed construction deletes this object while the script object still
  // lives: detach it, or its finalizer would delete this object again.
  napi_value object = nullptr;
  if (construction_failed_ && napi_get_reference_value(env_, wrapper_.ref(), &object) == napi_ok &&
      object != nullptr) {
    if (napi_remove_wrap(env_, object, nullptr) != napi_ok) {
      RaiseLastError(env_);
    }
  }
  wrapper_.Reset();
}

void NapiWrappedObject::Finalize(napi_env /*env*/) {}

napi_property_descriptor NapiClassInternal::MakeMethod(const char* name, MethodRecord* record) {
  return napi_property_descriptor{
      name, nullptr, &InstanceMethodTrampoline, nullptr, nullptr, nullptr, napi_default, record};
}

NapiFunction NapiClassInternal::Define(napi_env env,
                                       const char* class_name,
                                       Factory factory,
                                       std::initializer_list<napi_property_descriptor> methods) {
  const std::vector<napi_property_descriptor> descriptors(methods);
  napi_value constructor = nullptr;
  // The factory is a plain function of the class's template instance; it
  // travels as the constructor's data.
  if (napi_define_class(env, class_name, NAPI_AUTO_LENGTH, &ConstructorTrampoline,
                        reinterpret_cast<void*>(factory), descriptors.size(), descriptors.data(),
                        &constructor) != napi_ok) {
    RaiseLastError(env);
    for (const napi_property_descriptor& descriptor : descriptors) {
      if (IsInstanceMethod(descriptor)) {
        delete static_cast<MethodRecord*>(descriptor.data);
      }
    }
    return NapiFunction();
  }
  // Each record lives as long as the class: the methods outlive nothing the
  // constructor does not.
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (!IsInstanceMethod(descriptors[i])) {
      continue;
    }
    if (napi_add_finalizer(env, constructor, descriptors[i].data, &FreeMethodRecord, nullptr,
                           nullptr) != napi_ok) {
      RaiseLastError(env);
      // The class is dropped unreturned; the records not yet attached are
      // ours to free.
      for (size_t j = i; j < descriptors.size(); ++j) {
        if (IsInstanceMethod(descriptors[j])) {
          delete static_cast<MethodRecord*>(descriptors[j].data);
        }
      }
      return NapiFunction();
    }
  }
  return NapiFunction(env, constructor);
}

napi_value NapiClassInternal::ConstructorTrampoline(napi_env env,
                                                    napi_callback_info callback_info) {
  napi_value new_target = nullptr;
  if (napi_get_new_target(env, callback_info, &new_target) != napi_ok) {
    return nullptr;
  }
  if (new_target == nullptr) {
    TypeError::New(env, "Class constructors cannot be invoked without 'new'")
        .ThrowAsJavaScriptException();
    return nullptr;
  }
  NapiCallbackInfo info(env, callback_info);
  const auto factory = reinterpret_cast<Factory>(info.Data());
  if (factory == nullptr) {
    return nullptr;  // The info could not be read; that failure is raised.
  }
  NapiWrappedObject* object = factory(info);
  if (IsExceptionPending(env)) {
    // Taken first: the unwrap in the destructor cannot run with it pending.
    const Error error = GetAndClearPendingException(env);
    delete object;
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
  object->construction_failed_ = false;
  return info.This();
}

napi_value NapiClassInternal::InstanceMethodTrampoline(napi_env env,
                                                       napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const MethodRecord*>(info.Data());
  if (record == nullptr) {
    return nullptr;
  }
  void* object = nullptr;
  if (napi_unwrap(env, info.This(), &object) != napi_ok || object == nullptr) {
    RaiseLastError(env);
    return nullptr;
  }
  return record->invoke(static_cast<NapiWrappedObject*>(object), record, info);
}

void NapiClassInternal::FinalizeTrampoline(napi_env env, void* data, void* /*hint*/) {
  HandleScope scope(env);
  auto* object = static_cast<NapiWrappedObject*>(data);
  object->Finalize(env);
  delete object;
}

}  // namespace script
