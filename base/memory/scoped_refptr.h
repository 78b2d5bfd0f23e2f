// An owning pointer to a reference-counted object (see ref_counted.h).
#ifndef BASE_MEMORY_SCOPED_REFPTR_H_
#define BASE_MEMORY_SCOPED_REFPTR_H_

#include <cstddef>
#include <utility>

namespace base {

// Drops one reference to |object|; a no-op on null. Every holder of a task
// runner or other reference-counted object releases through it.
template <class T>
void ReleaseTaskRunnerRef(T* object) {
  if (object)
    object->Release();
}

// Holds one reference to a T that has AddRef() and Release(). Copying adds a
// reference, moving transfers it, destruction and reset() release it; null is
// allowed everywhere. A scoped_refptr itself is not thread-safe: share the
// object, not one scoped_refptr variable, between threads.
template <class T>
class scoped_refptr {
 public:
  using element_type = T;

  constexpr scoped_refptr() = default;
  constexpr scoped_refptr(std::nullptr_t) {}
  // Adds a reference to |p| (which may be null).
  scoped_refptr(T* p) : ptr_(p) {
    if (ptr_)
      ptr_->AddRef();
  }
  scoped_refptr(const scoped_refptr& other) : scoped_refptr(other.ptr_) {}
  template <class U>
  scoped_refptr(const scoped_refptr<U>& other) : scoped_refptr(other.get()) {}
  scoped_refptr(scoped_refptr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U>
  scoped_refptr(scoped_refptr<U>&& other) noexcept : ptr_(other.release_without_unref()) {}

  ~scoped_refptr() { ReleaseTaskRunnerRef(ptr_); }

  scoped_refptr& operator=(scoped_refptr other) noexcept {
    swap(other);
    return *this;
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  void reset() { scoped_refptr().swap(*this); }
  void swap(scoped_refptr& other) noexcept { std::swap(ptr_, other.ptr_); }

  // Gives up ownership of the reference without releasing it (for moves
  // between pointer types).
  T* release_without_unref() { return std::exchange(ptr_, nullptr); }

  template <class U>
  bool operator==(const scoped_refptr<U>& other) const {
    return ptr_ == other.get();
  }
  template <class U>
  bool operator!=(const scoped_refptr<U>& other) const {
    return ptr_ != other.get();
  }
  bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

template <class T, class... Args>
scoped_refptr<T> MakeRefCounted(Args&&... args) {
  return scoped_refptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_MEMORY_SCOPED_REFPTR_H_
