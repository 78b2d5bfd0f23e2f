#include "base/memory/ref_counted.h"

#include <limits>

#include "base/logging.h"

namespace base {

void RefCountedBase::AddRef() const {
  // A negative count means the object is already being destroyed.
  CHECK(ref_count_ >= 0 && ref_count_ < std::numeric_limits<int32_t>::max())
      << "AddRef on a count of " << ref_count_;
  ++ref_count_;
}

bool RefCountedBase::Release() const {
  CHECK(ref_count_ > 0) << "Release on a count of " << ref_count_;
  return --ref_count_ == 0;
}

void RefCountedThreadSafeBase::AddRef() const {
  // The caller already holds a reference (or is the creator), so the object
  // cannot be freed concurrently and no ordering is needed.
  const int32_t previous = ref_count_.fetch_add(1, std::memory_order_relaxed);
  CHECK(previous >= 0 && previous < std::numeric_limits<int32_t>::max())
      << "AddRef on a count of " << previous;
}

bool RefCountedThreadSafeBase::Release() const {
  // acq_rel: the destroying thread must see every write made by the threads
  // that released before it.
  const int32_t previous = ref_count_.fetch_sub(1, std::memory_order_acq_rel);
  CHECK(previous > 0) << "Release on a count of " << previous;
  return previous == 1;
}

}  // namespace base
