// The shared, reference-counted state behind every callback.
#ifndef BASE_BIND_STATE_H_
#define BASE_BIND_STATE_H_

#include <atomic>
#include <cstdint>

namespace base {

// What CallbackHolder::IsCancelled and CallbackHolder::MaybeValid ask of a state.
enum class CancellationQuery : int32_t {
  kIsCancelled = 0,  // True when running would certainly do nothing.
  kMaybeValid = 1,   // False when running would certainly do nothing.
};

// One heap block per bound callback. This header is the same for every
// callback; the functor and the bound arguments follow it (see
// bind_internal.h). The count is atomic because callbacks are created on one
// thread and run or dropped on another; the thread that drops the last
// reference destroys the block.
struct BindState {
  // Type-erased: the real type is R (*)(BindState*, Args&&...) for a callback
  // of signature R(Args...); the callback templates cast it back.
  using InvokeFunction = void (*)();
  // Destroys the bound arguments and frees the block.
  using DestroyFunction = void (*)(const BindState*);
  using QueryFunction = bool (*)(const BindState*, CancellationQuery);

  BindState(InvokeFunction invoke_function,
            DestroyFunction destroy_function,
            QueryFunction query_function)
      : invoke(invoke_function), destroy(destroy_function), query(query_function) {}

  BindState(const BindState&) = delete;
  BindState& operator=(const BindState&) = delete;

  // The holder that calls this already owns a reference, so the count is at
  // least 1 and no ordering is needed.
  void AddRef() const { ref_count.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
      destroy(this);
  }

  // A state that can never be cancelled.
  static bool NeverCancelled(const BindState*, CancellationQuery query) {
    return query == CancellationQuery::kMaybeValid;
  }

  mutable std::atomic<int32_t> ref_count{1};
  const InvokeFunction invoke;
  const DestroyFunction destroy;
  const QueryFunction query;

 protected:
  ~BindState() = default;
};

}  // namespace base

#endif  // BASE_BIND_STATE_H_
