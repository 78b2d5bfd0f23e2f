/*
 * Connects script classes to native objects through records that travel as callback data. The Make
 * functions pair a record with the trampoline that understands it, and Define hands the
 * descriptors to the engine and ties each record's life to a function or to the constructor. On a
 * call, a trampoline reads its record back from the call's data, unwraps the receiver for instance
 * members, and invokes the native function. Construction wraps the native object around the script
 * object, whose finalizer later deletes it. Until Define has attached a record to a script value,
 * the record must be freed by hand.
 */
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
using AccessorRecord = NapiClassInternal::AccessorRecord;
using StaticMethodRecord = NapiClassInternal::StaticMethodRecord;
using StaticAccessorRecord = NapiClassInternal::StaticAccessorRecord;

// The record a descriptor carries, told by its trampolines.
enum class RecordKind { kNone, kInstanceMethod, kInstanceAccessor, kStaticMethod, kStaticAccessor };

// Answers false once Define has cleared the method field, which is how a converted static method
// stops counting as the carrier of a record.
bool IsStaticMethod(const napi_property_descriptor& descriptor) {
  return descriptor.method == &NapiClassInternal::StaticMethodTrampoline ||
         descriptor.method == &NapiClassInternal::StaticVoidMethodTrampoline;
}

// The static kinds are matched by trampoline first; the napi_static test then rejects any other
// static descriptor, including a static method already turned into a value. A descriptor with
// callbacks of its own gives kNone, so its data is left alone.
RecordKind KindOf(const napi_property_descriptor& descriptor) {
  if (IsStaticMethod(descriptor))
    return RecordKind::kStaticMethod;
  if (descriptor.getter == &NapiClassInternal::StaticGetterTrampoline ||
      descriptor.setter == &NapiClassInternal::StaticSetterTrampoline) {
    return RecordKind::kStaticAccessor;
  }
  if ((descriptor.attributes & napi_static) != 0)
    return RecordKind::kNone;
  if (descriptor.method == &NapiClassInternal::InstanceMethodTrampoline)
    return RecordKind::kInstanceMethod;
  if (descriptor.getter == &NapiClassInternal::InstanceGetterTrampoline ||
      descriptor.setter == &NapiClassInternal::InstanceSetterTrampoline) {
    return RecordKind::kInstanceAccessor;
  }
  return RecordKind::kNone;
}

// Shaped as an engine finalizer so that the same function serves collection and the direct calls
// in FreeUnownedRecords. Record must be the exact type that was allocated, since the void pointer
// no longer tells it.
template <typename Record>
void FreeRecord(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<Record*>(data);
}

// The finalizer that frees a record of |kind|; null for none.
napi_finalize RecordFinalizer(RecordKind kind) {
  switch (kind) {
    case RecordKind::kNone:
      return nullptr;
    case RecordKind::kInstanceMethod:
      return &FreeRecord<MethodRecord>;
    case RecordKind::kInstanceAccessor:
      return &FreeRecord<AccessorRecord>;
    case RecordKind::kStaticMethod:
      return &FreeRecord<StaticMethodRecord>;
    case RecordKind::kStaticAccessor:
      return &FreeRecord<StaticAccessorRecord>;
  }
  return nullptr;
}

// Frees the records of descriptors[from...] that no script value owns yet
// (a static method turned into its function carries none any more).
void FreeUnownedRecords(const std::vector<napi_property_descriptor>& descriptors, size_t from) {
  // Everything before |from| must already belong to a script value, or be freed elsewhere;
  // otherwise it would leak.
  for (size_t i = from; i < descriptors.size(); ++i) {
    if (const napi_finalize finalizer = RecordFinalizer(KindOf(descriptors[i])))
      finalizer(nullptr, descriptors[i].data, nullptr);
  }
}

// The native object behind the call's receiver; null (raised) when the
// receiver wraps none.
NapiWrappedObject* UnwrapReceiver(napi_env env, const NapiCallbackInfo& info) {
  // The pointer stored by napi_wrap is the base subobject's address, so it must be cast back to
  // NapiWrappedObject and only from there down to the concrete class.
  void* object = nullptr;
  if (napi_unwrap(env, info.This(), &object) != napi_ok || object == nullptr) {
    RaiseLastError(env);
    return nullptr;
  }
  return static_cast<NapiWrappedObject*>(object);
}

}  // namespace

std::string MethodNameFromFunction(const char* function_name) {
  if (function_name == nullptr) {
    return std::string();
  }
  // Searching from the end handles nested scopes: "A::B::Run" gives "Run". A name that ends in a
  // colon gives an empty string.
  const char* colon = strrchr(function_name, ':');
  return std::string(colon != nullptr ? colon + 1 : function_name);
}

NapiWrappedObject::NapiWrappedObject(const NapiCallbackInfo& info) : env_(info.Env()) {
  napi_ref ref = nullptr;
  // Once this succeeds the script object's finalizer holds this object. When it fails wrapper_
  // stays empty, and the raised exception makes ConstructorTrampoline delete the object.
  if (napi_wrap(env_, info.This(), this, &NapiClassInternal::FinalizeTrampoline, nullptr, &ref) !=
      napi_ok) {
    RaiseLastError(env_);
    return;
  }
  wrapper_ = NapiRef(env_, ref);
}

NapiWrappedObject::~NapiWrappedObject() {
  // No wrap was made, so there is nothing to detach or release.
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
  // The flag starts true and is cleared by ConstructorTrampoline on success, so a normal
  // finalization skips the detach. The reference yields a null object if the script object is
  // already gone.
  if (construction_failed_ && napi_get_reference_value(env_, wrapper_.ref(), &object) == napi_ok &&
      object != nullptr) {
    if (napi_remove_wrap(env_, object, nullptr) != napi_ok) {
      RaiseLastError(env_);
    }
  }
  wrapper_.Reset();
}

void NapiWrappedObject::Finalize(napi_env /*env*/) {}

// The record sits in the descriptor's data field and comes back through info.Data() in the
// trampoline. The descriptor does not free it; Define takes that over.
napi_property_descriptor NapiClassInternal::MakeMethod(const char* name, MethodRecord* record) {
  return napi_property_descriptor{
      name, nullptr, &InstanceMethodTrampoline, nullptr, nullptr, nullptr, napi_default, record};
}

// The getter slot is filled even when the record has no getter; the trampoline then returns null,
// which script reads as undefined.
napi_property_descriptor NapiClassInternal::MakeAccessor(const char* name, AccessorRecord* record) {
  return napi_property_descriptor{name,
                                  nullptr,
                                  nullptr,
                                  &InstanceGetterTrampoline,
                                  record->set != nullptr ? &InstanceSetterTrampoline : nullptr,
                                  nullptr,
                                  napi_default,
                                  record};
}

// The trampoline chosen here must match the field that is filled, because it calls that field
// without a null check.
napi_property_descriptor NapiClassInternal::MakeStaticMethod(const char* name,
                                                             StaticMethodCallback method) {
  return napi_property_descriptor{name,
                                  nullptr,
                                  &StaticMethodTrampoline,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  napi_static,
                                  new StaticMethodRecord{method, nullptr, nullptr}};
}

// Fills the second field instead, for StaticVoidMethodTrampoline; the two overloads must not swap
// trampolines.
napi_property_descriptor NapiClassInternal::MakeStaticMethod(const char* name,
                                                             StaticVoidMethodCallback method) {
  return napi_property_descriptor{name,
                                  nullptr,
                                  &StaticVoidMethodTrampoline,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  napi_static,
                                  new StaticMethodRecord{nullptr, method, nullptr}};
}

napi_property_descriptor NapiClassInternal::MakeStaticAccessor(const char* name,
                                                               StaticGetterCallback getter,
                                                               StaticSetterCallback setter) {
  return napi_property_descriptor{name,
                                  nullptr,
                                  nullptr,
                                  &StaticGetterTrampoline,
                                  setter != nullptr ? &StaticSetterTrampoline : nullptr,
                                  nullptr,
                                  napi_static,
                                  new StaticAccessorRecord{getter, setter, nullptr}};
}

NapiFunction NapiClassInternal::Define(napi_env env,
                                       const char* class_name,
                                       Factory factory,
                                       std::initializer_list<napi_property_descriptor> methods) {
  // A copy is needed because an initializer list is read-only and the loop below rewrites entries.
  std::vector<napi_property_descriptor> descriptors(methods);
  // Each static method becomes its own function now, named after the class,
  // that frees its record when collected; the class then sees a plain value.
  for (napi_property_descriptor& descriptor : descriptors) {
    if (!IsStaticMethod(descriptor))
      continue;
    napi_value function = nullptr;
    // The finalizer goes on the function itself, so script that keeps only the method, and not the
    // class, still finds a live record behind it.
    if (napi_create_function(env, class_name, NAPI_AUTO_LENGTH, descriptor.method, descriptor.data,
                             &function) != napi_ok ||
        napi_add_finalizer(env, function, descriptor.data, &FreeRecord<StaticMethodRecord>, nullptr,
                           nullptr) != napi_ok) {
      RaiseLastError(env);
      // A function without its finalizer is dropped unreachable, so this
      // record is still ours, with every other one not yet turned.
      FreeUnownedRecords(descriptors, 0);
      return NapiFunction();
    }
    // With a value and no method the engine defines an ordinary property. Clearing method and data
    // also makes KindOf answer kNone, so neither the error paths nor the finalizer loop below can
    // free this record a second time.
    descriptor.value = function;
    descriptor.method = nullptr;
    descriptor.data = nullptr;
  }

  napi_value constructor = nullptr;
  // The factory is a plain function of the class's template instance; it
  // travels as the constructor's data.
  if (napi_define_class(env, class_name, NAPI_AUTO_LENGTH, &ConstructorTrampoline,
                        reinterpret_cast<void*>(factory), descriptors.size(), descriptors.data(),
                        &constructor) != napi_ok) {
    // Static methods were converted above and their records belong to their functions, so starting
    // at 0 frees just the instance methods and the accessors.
    RaiseLastError(env);
    FreeUnownedRecords(descriptors, 0);
    return NapiFunction();
  }
  // Each remaining record lives as long as the class: the methods and
  // accessors outlive nothing the constructor does not.
  for (size_t i = 0; i < descriptors.size(); ++i) {
    // Converted static methods and foreign descriptors have no finalizer and are skipped.
    const napi_finalize finalizer = RecordFinalizer(KindOf(descriptors[i]));
    if (finalizer == nullptr)
      continue;
    if (napi_add_finalizer(env, constructor, descriptors[i].data, finalizer, nullptr, nullptr) !=
        napi_ok) {
      // Starting at i matters: if attaching fails at index 2 of 4, records 0 and 1 already belong
      // to the constructor and go with it, while 2 and 3 are freed here.
      RaiseLastError(env);
      // The class is dropped unreturned; the records not yet attached are
      // ours to free.
      FreeUnownedRecords(descriptors, i);
      return NapiFunction();
    }
  }
  return NapiFunction(env, constructor);
}

napi_value NapiClassInternal::ConstructorTrampoline(napi_env env,
                                                    napi_callback_info callback_info) {
  // The engine gives a null new target for a plain call, which is how a missing `new` is told
  // apart.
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
  // Runs the concrete class's constructor, whose base part wraps info.This() before the derived
  // body starts.
  NapiWrappedObject* object = factory(info);
  // Catches both a failed wrap and an exception raised by the derived constructor, since either
  // one leaves the script exception pending.
  if (IsExceptionPending(env)) {
    // Taken first: the unwrap in the destructor cannot run with it pending.
    const Error error = GetAndClearPendingException(env);
    delete object;
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
  // From here the script object's finalizer is responsible for deleting the native object, and the
  // destructor must no longer try to detach it.
  object->construction_failed_ = false;
  return info.This();
}

napi_value NapiClassInternal::InstanceMethodTrampoline(napi_env env,
                                                       napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const MethodRecord*>(info.Data());
  if (record == nullptr)
    return nullptr;  // The info could not be read; that failure is raised.
  NapiWrappedObject* object = UnwrapReceiver(env, info);
  if (object == nullptr)
    return nullptr;
  // The invoker copies the member pointer back out of the record's bytes and casts the object to
  // the concrete class, so the record must come from that same class's NapiClass.
  return record->invoke(object, record, info);
}

napi_value NapiClassInternal::InstanceGetterTrampoline(napi_env env,
                                                       napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const AccessorRecord*>(info.Data());
  if (record == nullptr)
    return nullptr;
  NapiWrappedObject* object = UnwrapReceiver(env, info);
  // The receiver is checked before the missing getter, so a foreign receiver raises even on an
  // accessor that would read undefined.
  if (object == nullptr || record->get == nullptr)
    return nullptr;
  return record->get(object, record, info);
}

napi_value NapiClassInternal::InstanceSetterTrampoline(napi_env env,
                                                       napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const AccessorRecord*>(info.Data());
  if (record == nullptr)
    return nullptr;
  NapiWrappedObject* object = UnwrapReceiver(env, info);
  if (object == nullptr || record->set == nullptr)
    return nullptr;
  // The assigned value is argument 0; info[0] gives undefined if the setter function is called
  // directly with no argument.
  record->set(object, record, info, info[0]);
  return nullptr;
}

napi_value NapiClassInternal::StaticMethodTrampoline(napi_env env,
                                                     napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const StaticMethodRecord*>(info.Data());
  if (record == nullptr)
    return nullptr;
  // No unwrap happens here: a static method gets only the call's info, and its receiver may be any
  // value.
  return record->method(info);
}

napi_value NapiClassInternal::StaticVoidMethodTrampoline(napi_env env,
                                                         napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const StaticMethodRecord*>(info.Data());
  if (record == nullptr)
    return nullptr;
  record->void_method(info);
  // A null result reaches script as undefined.
  return nullptr;
}

napi_value NapiClassInternal::StaticGetterTrampoline(napi_env env,
                                                     napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const StaticAccessorRecord*>(info.Data());
  // A failed info read and an absent getter end alike, with no native call; only the first has an
  // exception raised.
  if (record == nullptr || record->getter == nullptr)
    return nullptr;
  return record->getter(info);
}

napi_value NapiClassInternal::StaticSetterTrampoline(napi_env env,
                                                     napi_callback_info callback_info) {
  NapiCallbackInfo info(env, callback_info);
  const auto* record = static_cast<const StaticAccessorRecord*>(info.Data());
  if (record == nullptr || record->setter == nullptr)
    return nullptr;
  // As for instance setters, the value is argument 0, and nothing is returned because an
  // assignment does not use a setter's result.
  record->setter(info, info[0]);
  return nullptr;
}

void NapiClassInternal::FinalizeTrampoline(napi_env env, void* data, void* /*hint*/) {
  // The scope releases the handles that a Finalize override creates.
  HandleScope scope(env);
  auto* object = static_cast<NapiWrappedObject*>(data);
  // Finalize must come before the delete: it is virtual, and the override needs the derived object
  // whole. The object came from the factory's new, and the virtual destructor lets it be deleted
  // through the base pointer.
  object->Finalize(env);
  delete object;
}

}  // namespace script
