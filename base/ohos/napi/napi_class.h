// Script classes over native objects.
//
//   class Player : public NapiWrappedObject {
//    public:
//     explicit Player(const NapiCallbackInfo& info) : NapiWrappedObject(info) {}
//     napi_value Stop(const NapiCallbackInfo& info);
//     void Finalize(napi_env env) override;   // the script object was collected
//   };
//   NapiFunction constructor = NapiClass<Player>::Define(
//       env, "Player", {NapiClass<Player>::InstanceMethod("stop", &Player::Stop)});
//
// Besides instance methods a class may have accessors on its instances
// (InstanceAccessor: a getter and a setter, both member functions), and
// static methods and static accessors on the constructor (plain functions,
// given the call's info). The script classes of the module use instance
// methods only. A static method's function is named after the class, not
// after its property.
//
// `new Player(...)` allocates the native object and wraps the script object
// around it; calling the class without `new` throws the TypeError "Class
// constructors cannot be invoked without 'new'". A constructor that leaves a
// script exception pending fails: the native object is deleted and the
// exception is thrown again. A method called with a receiver that is not an
// instance of the class runs nothing native: the engine's own receiver check
// throws a TypeError ("Illegal invocation" in Node.js) before the method is
// reached, and a receiver that passes it but holds no native object raises
// the failed unwrap. An accessor's functions have no such check: a foreign
// receiver raises the failed unwrap and runs nothing native.
// When the engine collects the script object it calls Finalize, then deletes
// the native object.
//
// Threads: JS thread only.
#ifndef BASE_OHOS_NAPI_NAPI_CLASS_H_
#define BASE_OHOS_NAPI_NAPI_CLASS_H_

#include <node_api.h>

#include <initializer_list>
#include <string>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_ref.h"
#include "base/ohos/napi/napi_value.h"

namespace script {

// The text after the last ':' of a function name (all of it when there is
// none): "KQRealtimeASRNapi::SetListener" gives "SetListener".
std::string MethodNameFromFunction(const char* function_name);

// The base of every native object behind a script instance.
class NapiWrappedObject {
 public:
  // Wraps info.This() around this object (napi_wrap).
  explicit NapiWrappedObject(const NapiCallbackInfo& info);
  virtual ~NapiWrappedObject();

  NapiWrappedObject(const NapiWrappedObject&) = delete;
  NapiWrappedObject& operator=(const NapiWrappedObject&) = delete;

  // Called once when the engine collects the script object, before the
  // native object is deleted. Script values may be used here.
  virtual void Finalize(napi_env env);

  napi_env env() const { return env_; }
  // The wrapped script object; empty once collected.
  NapiValue Value() const { return wrapper_.Value(); }

 private:
  template <typename T>
  friend class NapiClass;
  friend struct NapiClassInternal;

  napi_env env_;
  // Weak (count 0): the script object owns this native object, not the
  // other way round.
  NapiRef wrapper_;
  bool suppress_destruct_ = false;
  bool construction_failed_ = true;
};

// Type-independent half of NapiClass, shared by every class.
struct NapiClassInternal {
  // Member-function record behind one method; its adjustor-aware pointer is
  // stored as the type-erased invoker plus the member pointer's bytes.
  struct MethodRecord {
    napi_value (*invoke)(NapiWrappedObject* object,
                         const MethodRecord* record,
                         const NapiCallbackInfo& info);
    alignas(alignof(void*)) unsigned char method[2 * sizeof(void*)];
    void* data;
  };
  // The getter and setter behind one instance accessor (either may be
  // absent: no getter reads undefined), stored as MethodRecord stores its
  // method.
  struct AccessorRecord {
    napi_value (*get)(NapiWrappedObject* object,
                      const AccessorRecord* record,
                      const NapiCallbackInfo& info);
    void (*set)(NapiWrappedObject* object,
                const AccessorRecord* record,
                const NapiCallbackInfo& info,
                const NapiValue& value);
    alignas(alignof(void*)) unsigned char getter[2 * sizeof(void*)];
    alignas(alignof(void*)) unsigned char setter[2 * sizeof(void*)];
    void* data;
  };
  using StaticMethodCallback = napi_value (*)(const NapiCallbackInfo& info);
  using StaticVoidMethodCallback = void (*)(const NapiCallbackInfo& info);
  using StaticGetterCallback = napi_value (*)(const NapiCallbackInfo& info);
  using StaticSetterCallback = void (*)(const NapiCallbackInfo& info, const NapiValue& value);
  // The plain function behind one static method (one of the two is set).
  struct StaticMethodRecord {
    StaticMethodCallback method;
    StaticVoidMethodCallback void_method;
    void* data;
  };
  // The plain functions behind one static accessor (either may be null, as
  // for AccessorRecord).
  struct StaticAccessorRecord {
    StaticGetterCallback getter;
    StaticSetterCallback setter;
    void* data;
  };
  using Factory = NapiWrappedObject* (*)(const NapiCallbackInfo& info);

  static napi_property_descriptor MakeMethod(const char* name, MethodRecord* record);
  // The setter's slot stays empty when |record| has no setter (read-only).
  static napi_property_descriptor MakeAccessor(const char* name, AccessorRecord* record);
  // Attributes napi_static.
  static napi_property_descriptor MakeStaticMethod(const char* name, StaticMethodCallback method);
  static napi_property_descriptor MakeStaticMethod(const char* name,
                                                   StaticVoidMethodCallback method);
  static napi_property_descriptor MakeStaticAccessor(const char* name,
                                                     StaticGetterCallback getter,
                                                     StaticSetterCallback setter);
  // napi_define_class with the constructor trampoline over |factory|. Each
  // static method becomes a function of its own beforehand, which frees its
  // record when collected; every other record is freed with the class. An
  // empty function on failure (raised); no record is left behind then.
  static NapiFunction Define(napi_env env,
                             const char* class_name,
                             Factory factory,
                             std::initializer_list<napi_property_descriptor> methods);

  // Engine entry points (see napi_class.cc).
  static napi_value ConstructorTrampoline(napi_env env, napi_callback_info info);
  static napi_value InstanceMethodTrampoline(napi_env env, napi_callback_info info);
  static napi_value InstanceGetterTrampoline(napi_env env, napi_callback_info info);
  static napi_value InstanceSetterTrampoline(napi_env env, napi_callback_info info);
  static napi_value StaticMethodTrampoline(napi_env env, napi_callback_info info);
  static napi_value StaticVoidMethodTrampoline(napi_env env, napi_callback_info info);
  static napi_value StaticGetterTrampoline(napi_env env, napi_callback_info info);
  static napi_value StaticSetterTrampoline(napi_env env, napi_callback_info info);
  static void FinalizeTrampoline(napi_env env, void* data, void* hint);
};

template <typename T>
class NapiClass {
 public:
  using Method = napi_value (T::*)(const NapiCallbackInfo& info);
  using VoidMethod = void (T::*)(const NapiCallbackInfo& info);
  using Getter = napi_value (T::*)(const NapiCallbackInfo& info);
  // |value| is the assigned value (argument 0 of the call).
  using Setter = void (T::*)(const NapiCallbackInfo& info, const NapiValue& value);
  using StaticMethodCallback = NapiClassInternal::StaticMethodCallback;
  using StaticVoidMethodCallback = NapiClassInternal::StaticVoidMethodCallback;
  using StaticGetterCallback = NapiClassInternal::StaticGetterCallback;
  using StaticSetterCallback = NapiClassInternal::StaticSetterCallback;

  // An instance method, attributes napi_default.
  static napi_property_descriptor InstanceMethod(const char* name, Method method) {
    return NapiClassInternal::MakeMethod(name, NewRecord(method, &InvokeMethod));
  }
  // An instance method whose result is undefined.
  static napi_property_descriptor InstanceMethod(const char* name, VoidMethod method) {
    return NapiClassInternal::MakeMethod(name, NewRecord(method, &InvokeVoidMethod));
  }

  // An accessor of the instances, attributes napi_default. A null setter
  // makes it read-only (an assignment throws in strict code); a null getter
  // reads undefined.
  static napi_property_descriptor InstanceAccessor(const char* name, Getter getter, Setter setter) {
    using Accessor = NapiClassInternal::AccessorRecord;
    static_assert(sizeof(Getter) <= sizeof(Accessor::getter), "member pointer too large");
    static_assert(sizeof(Setter) <= sizeof(Accessor::setter), "member pointer too large");
    Accessor* record = new Accessor();
    record->get = getter != nullptr ? &InvokeGetter : nullptr;
    record->set = setter != nullptr ? &InvokeSetter : nullptr;
    __builtin_memcpy(record->getter, &getter, sizeof(Getter));
    __builtin_memcpy(record->setter, &setter, sizeof(Setter));
    record->data = nullptr;
    return NapiClassInternal::MakeAccessor(name, record);
  }

  // A method of the constructor, attributes napi_static; this is the
  // constructor (or whatever the script calls it on).
  static napi_property_descriptor StaticMethod(const char* name, StaticMethodCallback method) {
    return NapiClassInternal::MakeStaticMethod(name, method);
  }
  // A static method whose result is undefined.
  static napi_property_descriptor StaticMethod(const char* name, StaticVoidMethodCallback method) {
    return NapiClassInternal::MakeStaticMethod(name, method);
  }
  // An accessor of the constructor, attributes napi_static; null functions
  // as for InstanceAccessor.
  static napi_property_descriptor StaticAccessor(const char* name,
                                                 StaticGetterCallback getter,
                                                 StaticSetterCallback setter) {
    return NapiClassInternal::MakeStaticAccessor(name, getter, setter);
  }

  // Defines the class; answers its constructor (empty on failure, raised).
  static NapiFunction Define(napi_env env,
                             const char* class_name,
                             std::initializer_list<napi_property_descriptor> methods) {
    return NapiClassInternal::Define(env, class_name, &Construct, methods);
  }

 private:
  using Record = NapiClassInternal::MethodRecord;

  template <typename M>
  static Record* NewRecord(M method, decltype(Record::invoke) invoke) {
    static_assert(sizeof(M) <= sizeof(Record::method), "member pointer too large");
    Record* record = new Record();
    record->invoke = invoke;
    __builtin_memcpy(record->method, &method, sizeof(M));
    record->data = nullptr;
    return record;
  }
  static NapiWrappedObject* Construct(const NapiCallbackInfo& info) { return new T(info); }
  static napi_value InvokeMethod(NapiWrappedObject* object,
                                 const Record* record,
                                 const NapiCallbackInfo& info) {
    Method method;
    __builtin_memcpy(&method, record->method, sizeof(Method));
    return (static_cast<T*>(object)->*method)(info);
  }
  static napi_value InvokeVoidMethod(NapiWrappedObject* object,
                                     const Record* record,
                                     const NapiCallbackInfo& info) {
    VoidMethod method;
    __builtin_memcpy(&method, record->method, sizeof(VoidMethod));
    (static_cast<T*>(object)->*method)(info);
    return nullptr;
  }
  static napi_value InvokeGetter(NapiWrappedObject* object,
                                 const NapiClassInternal::AccessorRecord* record,
                                 const NapiCallbackInfo& info) {
    Getter getter;
    __builtin_memcpy(&getter, record->getter, sizeof(Getter));
    return (static_cast<T*>(object)->*getter)(info);
  }
  static void InvokeSetter(NapiWrappedObject* object,
                           const NapiClassInternal::AccessorRecord* record,
                           const NapiCallbackInfo& info,
                           const NapiValue& value) {
    Setter setter;
    __builtin_memcpy(&setter, record->setter, sizeof(Setter));
    (static_cast<T*>(object)->*setter)(info, value);
  }
};

}  // namespace script

#endif  // BASE_OHOS_NAPI_NAPI_CLASS_H_
