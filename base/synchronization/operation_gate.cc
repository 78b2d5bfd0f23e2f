/*
 * Keeps two flags and a count in one atomic word, so a single read-modify-write changes the state
 * and shows what it was before. TryBeginOperation counts first and decides from the old flags; an
 * admitted token gives its count back through EndOperations. Shut-down sets its flag and, if the
 * gate had been opened, waits for the count to drain.
 */
#include "base/synchronization/operation_gate.h"

#include <utility>

namespace base {

OperationGate::OperationToken::OperationToken(OperationToken&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)) {}

OperationGate::OperationToken& OperationGate::OperationToken::operator=(
    OperationToken&& other) noexcept {
  // Moving a token onto itself keeps it: the inner exchange nulls gate_, the outer one puts the
  // gate back, and |old| is null.
  OperationGate* old = std::exchange(gate_, std::exchange(other.gate_, nullptr));
  if (old)
    old->EndOperations(1);
  return *this;
}

OperationGate::OperationToken::~OperationToken() {
  if (gate_)
    gate_->EndOperations(1);
}

OperationGate::OperationGate()
    : no_operations_left_(SyncEvent::ResetPolicy::kManual, SyncEvent::InitialState::kNotSignaled) {}

OperationGate::~OperationGate() = default;

bool OperationGate::StartAcceptingOperations() {
  const uint32_t previous = state_.fetch_or(kAccepting, std::memory_order_acq_rel);
  const uint32_t refused = previous & kCountMask;
  // A shut-down that began first found the gate closed and took the refused
  // attempts back itself.
  if (refused != 0 && !(previous & kShuttingDown))
    EndOperations(refused);
  return refused != 0;
}

OperationGate::OperationToken OperationGate::TryBeginOperation() {
  const uint32_t previous = state_.fetch_add(1, std::memory_order_acq_rel);
  if (previous & kShuttingDown) {
    // If the last token ended while this attempt was counted, it saw a count of 2 and did not
    // signal, so this call has to.
    EndOperations(1);
    return OperationToken();
  }
  // Before the gate opens the attempt stays counted; StartAcceptingOperations
  // takes it back.
  if (!(previous & kAccepting))
    return OperationToken();
  return OperationToken(this);
}

void OperationGate::EndOperations(uint32_t count) {
  const uint32_t previous = state_.fetch_sub(count, std::memory_order_acq_rel);
  // |previous| is the value before the subtraction, so a count equal to |count| means none are
  // left.
  if ((previous & kShuttingDown) && (previous & kCountMask) == count)
    no_operations_left_.Signal();
}

void OperationGate::ShutdownAndWaitForZeroOperations() {
  const uint32_t previous = state_.fetch_or(kShuttingDown, std::memory_order_acq_rel);
  if (previous & kShuttingDown)
    return;
  if (!(previous & kAccepting)) {
    // Never opened: only refused attempts are counted.
    const uint32_t refused = previous & kCountMask;
    if (refused != 0)
      EndOperations(refused);
    return;
  }
  // The event is manual-reset, so a last operation that ends before this wait starts still
  // releases it.
  if ((previous & kCountMask) != 0)
    no_operations_left_.Wait();
}

}  // namespace base
