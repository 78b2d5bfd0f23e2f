// The base of the message-pump tests' delegates: the pumps of this tree call
// DoWork and DoIdleWork only, so the three further entries fail the test.
// Test-only.
#ifndef TESTS_BASE_MESSAGE_LOOP_PUMP_TEST_DELEGATE_H_
#define TESTS_BASE_MESSAGE_LOOP_PUMP_TEST_DELEGATE_H_

#include "base/message_loop/message_pump.h"
#include "gtest/gtest.h"

namespace base {
namespace test {

class PumpTestDelegate : public MessagePumpDelegate {
 public:
  void BeforeInternalWork() override { ADD_FAILURE() << "the pump called BeforeInternalWork"; }
  bool DoImmediateOnlyWork() override {
    ADD_FAILURE() << "the pump called DoImmediateOnlyWork";
    return false;
  }
  bool DoDelayedWork(MonotonicTime* /*next_delayed_work_time*/) override {
    ADD_FAILURE() << "the pump called DoDelayedWork";
    return false;
  }
};

}  // namespace test
}  // namespace base

#endif  // TESTS_BASE_MESSAGE_LOOP_PUMP_TEST_DELEGATE_H_
