// Weak references that turn null once their owner is gone or invalidates them.
//
//   class Recognizer {
//     ...
//     WeakPtrFactory<Recognizer> weak_factory_{this};  // last member
//   };
//   runner->PostTask(FROM_HERE, BindMethodToWeakReceiver(&Recognizer::DoStop,
//                                                        weak_factory_.GetWeakPtr()));
//
// Threads: weak pointers may be copied, moved and destroyed on any thread (the
// flag's count is atomic), but read (Get, ->, *) only on the sequence that
// owns the object and destroys or invalidates the factory there; otherwise the
// object may go away between the check and the use.
//
// Departures from the documented behaviour:
// - Null dereference. Described: operator-> hands out the pointer as it is.
//   Here operator-> of a null or invalidated pointer stops the process with a
//   line. Why: the call through null would crash later, far from the use that
//   was wrong; a programming error stops the process at once.
#ifndef BASE_MEMORY_WEAK_PTR_H_
#define BASE_MEMORY_WEAK_PTR_H_

#include <atomic>
#include <cstddef>
#include <utility>

#include "base/memory/ref_counted.h"

namespace base {

template <class T>
class WeakPtrFactory;

namespace weak_ptr_internal {
[[noreturn]] void DieOnInvalidDereference();
}  // namespace weak_ptr_internal

// The validity flag shared by a factory and the weak pointers it handed out.
// Created valid with one reference (the factory's); invalidated once, never
// made valid again.
class WeakPtrFlag : public RefCountedThreadSafe<WeakPtrFlag> {
 public:
  static scoped_refptr<WeakPtrFlag> Create() { return scoped_refptr<WeakPtrFlag>(new WeakPtrFlag); }

  bool IsValid() const { return !invalidated_.load(std::memory_order_acquire); }
  void Invalidate() { invalidated_.store(true, std::memory_order_release); }

 private:
  friend class RefCountedThreadSafe<WeakPtrFlag>;
  WeakPtrFlag() = default;
  ~WeakPtrFlag() = default;

  std::atomic<bool> invalidated_{false};
};

template <class T>
class WeakPtr {
 public:
  constexpr WeakPtr() = default;
  constexpr WeakPtr(std::nullptr_t) {}
  // From a weak pointer to a derived class.
  template <class U>
  WeakPtr(const WeakPtr<U>& other) : flag_(other.flag_), ptr_(other.ptr_) {}
  template <class U>
  WeakPtr(WeakPtr<U>&& other) : flag_(std::move(other.flag_)), ptr_(other.ptr_) {}

  // The object, or null once it is gone or its factory invalidated it.
  T* Get() const { return flag_ && flag_->IsValid() ? ptr_ : nullptr; }
  bool IsValid() const { return Get() != nullptr; }
  explicit operator bool() const { return IsValid(); }

  // False once invalidated. Unlike IsValid(), the answer may be read on any
  // thread; a true answer can be stale by the time it is used.
  bool MaybeValid() const { return flag_ && flag_->IsValid(); }

  // Dereferencing a null weak pointer stops the process.
  T* operator->() const {
    T* object = Get();
    if (!object)
      weak_ptr_internal::DieOnInvalidDereference();
    return object;
  }
  T& operator*() const { return *operator->(); }

  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }

 private:
  template <class U>
  friend class WeakPtr;
  friend class WeakPtrFactory<T>;

  WeakPtr(scoped_refptr<WeakPtrFlag> flag, T* ptr) : flag_(std::move(flag)), ptr_(ptr) {}

  scoped_refptr<WeakPtrFlag> flag_;
  T* ptr_ = nullptr;
};

// The owner side. Make it the owner's last member so that it is destroyed
// (and the weak pointers invalidated) before the other members. Use it on the
// owner's sequence only.
template <class T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* owner) : flag_(WeakPtrFlag::Create()), owner_(owner) {}
  ~WeakPtrFactory() {
    owner_ = nullptr;
    flag_->Invalidate();
  }

  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  WeakPtr<T> GetWeakPtr() const { return WeakPtr<T>(flag_, owner_); }

  // True while weak pointers handed out since the last invalidation exist.
  bool HasWeakPtrs() const { return !flag_->HasOneRef(); }

  // Nulls every weak pointer handed out so far; later ones read the owner.
  void InvalidateWeakPtrs() {
    flag_->Invalidate();
    flag_ = WeakPtrFlag::Create();
  }

 private:
  scoped_refptr<WeakPtrFlag> flag_;
  T* owner_;
};

}  // namespace base

#endif  // BASE_MEMORY_WEAK_PTR_H_
