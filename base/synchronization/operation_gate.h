// Admits operations (such as posts to a task queue) only between start-up and
// shut-down, and lets shut-down wait for the operations still in flight.
//
// Departures from the documented behaviour:
// - Start after shut-down. Described: StartAcceptingOperations sets the
//   accepting bit, then takes the refused operations (the previous count) back.
//   Here when shut-down had begun it takes nothing back: the shut-down took the
//   refused attempts back itself. Why: a refused post adds 1 and takes it back;
//   a start between the two subtracted that 1 as well, and the count borrowed
//   into the flag bits (accepting cleared, a count of 2^30 - 1).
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
