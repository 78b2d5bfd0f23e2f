// Intrusive reference counting: RefCounted (one thread) and
// RefCountedThreadSafe (atomic count, any thread), held through scoped_refptr.
//
//   class Cache : public RefCountedThreadSafe<Cache> { ... };
//   scoped_refptr<Cache> cache = MakeRefCounted<Cache>();
//
// Objects start with no references; the first scoped_refptr takes one. When
// the last reference goes the object is destroyed (RefCounted) or its
// destruct hook runs (RefCountedThreadSafe). Miscounting (a release without a
// reference, a count that overflows) is a programming error that stops the
// process.
//
// Departures from the documented behaviour:
// - Count checks. Described: only adding a reference to a count of -1 is a
//   programming error, and the thread-safe count has no checks. Here RefCounted
//   refuses an add to any negative count or to the int32 maximum, and
//   RefCountedThreadSafe refuses an add from a negative count or the maximum
//   and a release at 0, each stopping the process. Why: an int32 count that
//   wraps lets a later release free an object that is still referenced, and
//   incrementing at the maximum is undefined.
#ifndef BASE_MEMORY_REF_COUNTED_H_
#define BASE_MEMORY_REF_COUNTED_H_

#include <atomic>
#include <cstdint>

#include "base/memory/scoped_refptr.h"

namespace base {

// The count of a single-threaded object: every AddRef and Release must happen
// on one thread (or under one lock).
class RefCountedBase {
 public:
  RefCountedBase(const RefCountedBase&) = delete;
  RefCountedBase& operator=(const RefCountedBase&) = delete;

  bool HasOneRef() const { return ref_count_ == 1; }

 protected:
  RefCountedBase() = default;
  ~RefCountedBase() = default;

  void AddRef() const;
  // Returns true when the last reference went and the object must go.
  bool Release() const;

 private:
  mutable int32_t ref_count_ = 0;
};

// The count of an object shared between threads.
class RefCountedThreadSafeBase {
 public:
  RefCountedThreadSafeBase(const RefCountedThreadSafeBase&) = delete;
  RefCountedThreadSafeBase& operator=(const RefCountedThreadSafeBase&) = delete;

  bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }
  // The number of holders at this moment; other threads may add or drop one
  // right after.
  int32_t RefCount() const { return ref_count_.load(std::memory_order_acquire); }

 protected:
  RefCountedThreadSafeBase() = default;
  ~RefCountedThreadSafeBase() = default;

  void AddRef() const;
  // Returns true on exactly one thread: the one that dropped the last reference.
  bool Release() const;

 private:
  mutable std::atomic<int32_t> ref_count_{0};
};

template <class T>
class RefCounted : public RefCountedBase {
 public:
  void AddRef() const { RefCountedBase::AddRef(); }
  void Release() const {
    if (RefCountedBase::Release())
      delete static_cast<const T*>(this);
  }

 protected:
  RefCounted() = default;
  ~RefCounted() = default;
};

// When the last reference goes, calls T::OnDestruct() on the releasing thread.
// The default deletes the object; a T may declare its own OnDestruct (virtual
// if subclasses refine it) to destroy the object elsewhere, and then befriends
// RefCountedThreadSafe<T> so this class can call it.
template <class T>
class RefCountedThreadSafe : public RefCountedThreadSafeBase {
 public:
  void AddRef() const { RefCountedThreadSafeBase::AddRef(); }
  void Release() const {
    if (RefCountedThreadSafeBase::Release())
      static_cast<const T*>(this)->OnDestruct();
  }

 protected:
  RefCountedThreadSafe() = default;
  ~RefCountedThreadSafe() = default;

  void OnDestruct() const { delete static_cast<const T*>(this); }
};

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_H_
