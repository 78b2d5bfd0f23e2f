/*
 * Checks that microphone permission answers are paired with requests in the order asked, and that
 * callbacks run on a task runner instead of inside the answering call. The fixture joins a
 * requester to a counting fake and a hand-driven runner; each request's callback appends its
 * answer to a vector, which the tests inspect after running the queue.
 */
#include "audio/engine2/permission/permission_requester_ohos.h"

#include <memory>
#include <vector>

#include "base/bind.h"
#include "base/memory/scoped_refptr.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using audio_test::ManualTaskRunner;
using logger_test::HilogLines;

class CountingScriptSide : public PermissionRequesterOhos::ScriptSide {
 public:
  void RequestMicPermission() override { ++requests; }
  int requests = 0;
};

class PermissionRequesterTest : public ::testing::Test {
 protected:
  PermissionRequesterTest()
      : runner_(base::MakeRefCounted<ManualTaskRunner>()),
        requester_(runner_),
        side_(std::make_shared<CountingScriptSide>()) {
    requester_.SetScriptSide(side_);
  }

  void Request() {
    requester_.RequestMicPermission(base::BindOnce(
        [](std::vector<bool>* answers, bool granted) { answers->push_back(granted); }, &answers_));
  }

  // Declared before requester_, whose constructor takes it: members initialise in declaration
  // order.
  base::scoped_refptr<ManualTaskRunner> runner_;
  PermissionRequesterOhos requester_;
  std::shared_ptr<CountingScriptSide> side_;
  // Callbacks write here through a raw pointer, so no queued task may run once the fixture is
  // gone.
  std::vector<bool> answers_;
};

TEST_F(PermissionRequesterTest, AnswersCompleteRequestsInOrderOnTheQueue) {
  Request();
  Request();
  // Both requests reach the script side at once; the second does not wait for the first one's
  // answer.
  EXPECT_EQ(side_->requests, 2);
  requester_.OnMicPermissionGranted(true);
  requester_.OnMicPermissionGranted(false);
  EXPECT_TRUE(answers_.empty());  // not on the answering thread
  runner_->RunUntilIdle();
  EXPECT_EQ(answers_, std::vector<bool>({true, false}));
  EXPECT_EQ(requester_.pending_count(), 0u);
}

TEST_F(PermissionRequesterTest, AnswerWithoutRequestLeavesTheQueueAlone) {
  HilogLines lines;
  requester_.OnMicPermissionGranted(true);
  runner_->RunUntilIdle();
  EXPECT_EQ(lines.TextsWith("Mic permission answer true without a pending request").size(), 1u);
  // Had the stray true been kept, it would complete this request; the lone false shows it was
  // dropped.
  Request();
  requester_.OnMicPermissionGranted(false);
  runner_->RunUntilIdle();
  EXPECT_EQ(answers_, std::vector<bool>({false}));
}

TEST_F(PermissionRequesterTest, WithoutScriptSideRequestsStayPending) {
  requester_.SetScriptSide(nullptr);
  Request();
  runner_->RunUntilIdle();
  EXPECT_EQ(requester_.pending_count(), 1u);
  EXPECT_TRUE(answers_.empty());
}

}  // namespace
}  // namespace mirava
