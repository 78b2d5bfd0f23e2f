// Admits operations (such as posts to a task queue) only between start-up and
// shut-down, and lets shut-down wait for the operations still in flight.
#ifndef BASE_SYNCHRONIZATION_OPERATION_GATE_H_
#define BASE_SYNCHRONIZATION_OPERATION_GATE_H_

#include <atomic>
#include <cstdint>

#include "base/synchronization/sync_event.h"

namespace base {

// Lock-free except for the shut-down wait. Every method may be called from
// any thread; the gate must outlive every token it handed out.
class OperationGate {
 public:
  // An admitted operation; it ends when the token is destroyed. An empty
  // token (operator bool false) means the gate refused the operation.
  class OperationToken {
   public:
    OperationToken() = default;
    OperationToken(OperationToken&& other) noexcept;
    OperationToken& operator=(OperationToken&& other) noexcept;
    ~OperationToken();

    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class OperationGate;
    explicit OperationToken(OperationGate* gate) : gate_(gate) {}

    OperationGate* gate_ = nullptr;
  };

  // Not accepting yet.
  OperationGate();
  ~OperationGate();

  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

  // Opens the gate. Answers whether operations were refused before.
  bool StartAcceptingOperations();

  // A token when the gate is open, else an empty token.
  OperationToken TryBeginOperation();

  // Closes the gate for good and blocks until every admitted operation has
  // ended. A second call returns at once.
  void ShutdownAndWaitForZeroOperations();

 private:
  static constexpr uint32_t kShuttingDown = 1u << 31;
  static constexpr uint32_t kAccepting = 1u << 30;
  static constexpr uint32_t kCountMask = kAccepting - 1;

  // Takes |count| operations back; the last one out during shut-down wakes
  // the shut-down wait.
  void EndOperations(uint32_t count);

  // Bits 31 and 30 as above; bits 0-29 count admitted operations, plus, until
  // the gate opens, the attempts it refused.
  std::atomic<uint32_t> state_{0};
  SyncEvent no_operations_left_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_OPERATION_GATE_H_
