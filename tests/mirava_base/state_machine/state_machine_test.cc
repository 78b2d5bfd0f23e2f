#include "mirava_base/state_machine/state_machine.h"

#include <stdint.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/bind.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using ::testing::ElementsAreArray;
using ::testing::SizeIs;

// Records what the machine asks of it. With |complete_inline| it reports
// completion from inside each call, as a component whose device operation
// finishes at once does through PostTaskToMainQueue on the main thread.
class FakeDelegate : public StateMachineDelegate {
 public:
  void OnStart() override {
    calls.push_back("start");
    if (complete_inline)
      PostTaskToMainQueue(
          FROM_HERE, base::BindOnce(&StateMachine::OnStartCompleted, machine, true, inline_result));
  }
  void OnRestart() override {
    calls.push_back("restart");
    if (complete_inline)
      PostTaskToMainQueue(FROM_HERE, base::BindOnce(&StateMachine::OnRestartCompleted, machine));
  }
  void OnStop() override {
    calls.push_back("stop");
    if (complete_inline)
      PostTaskToMainQueue(FROM_HERE, base::BindOnce(&StateMachine::OnStopCompleted, machine, true));
    if (start_again_inside_stop && machine)
      machine->Start(StateMachine::StartCallback());
  }

  std::vector<std::string> calls;
  bool complete_inline = false;
  // With complete_inline: OnStop, once its stop is reported, starts again.
  bool start_again_inside_stop = false;
  int32_t inline_result = 0;
  base::WeakPtr<StateMachine> machine;
};

// Drives one machine on the main queue, as its owners do.
class StateMachineTest : public ::testing::Test {
 protected:
  StateMachineTest() {
    machine_ = std::make_unique<StateMachine>(kThreadBizIdAudioPlayer);
    delegate_->machine = machine_->GetWeakPtr();
    machine_->SetDelegate(delegate_);
  }

  ~StateMachineTest() override {
    Flush();
    machine_.reset();
  }

  static void OnMain(std::function<void()> body) {
    queue_test::RunOn(GetMainDispatchQueue().get(), std::move(body));
  }
  // Answers posted so far have run once this returns.
  static void Flush() {
    OnMain([] {});
  }

  // Applies one step of a scenario on the main thread and returns the
  // machine's answer (0 for reports). Steps: "start:<name>", "start",
  // "stop:<name>", "stop", "restart", "started:<result>", "start-failed:<result>",
  // "stopped", "stop-failed", "restarted".
  int32_t Apply(const std::string& step) {
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : step.substr(colon + 1);
    int32_t answer = 0;
    OnMain([&] {
      base::WeakPtr<StateMachine> weak = machine_->GetWeakPtr();
      if (verb == "start") {
        StateMachine::StartCallback callback;
        if (!argument.empty()) {
          callback = base::BindOnce(
              [](std::vector<std::string>* log, std::string name, int32_t result) {
                log->push_back(name + "=" + std::to_string(result));
              },
              &answers_, argument);
        }
        answer = machine_->Start(std::move(callback));
      } else if (verb == "stop") {
        StateMachine::StopCallback callback;
        if (!argument.empty()) {
          callback = base::BindOnce(
              [](std::vector<std::string>* log, std::string name) { log->push_back(name); },
              &answers_, argument);
        }
        answer = machine_->Stop(std::move(callback));
      } else if (verb == "restart") {
        answer = machine_->Restart();
      } else if (verb == "started" || verb == "start-failed") {
        StateMachine::OnStartCompleted(weak, verb == "started", std::stoi(argument));
      } else if (verb == "stopped" || verb == "stop-failed") {
        StateMachine::OnStopCompleted(weak, verb == "stopped");
      } else if (verb == "restarted") {
        StateMachine::OnRestartCompleted(weak);
      } else {
        ADD_FAILURE() << "unknown step " << step;
      }
    });
    return answer;
  }

  // Runs |steps| and returns the answers of the requests among them.
  std::vector<int32_t> Run(const std::string& steps) {
    std::vector<int32_t> request_answers;
    std::istringstream words(steps);
    for (std::string step; words >> step;) {
      const int32_t answer = Apply(step);
      if (answer != 0)
        request_answers.push_back(answer);
    }
    Flush();
    return request_answers;
  }

  std::vector<std::string> answers_;  // callbacks in the order they ran
  std::shared_ptr<FakeDelegate> delegate_ = std::make_shared<FakeDelegate>();
  std::unique_ptr<StateMachine> machine_;
};

TEST_F(StateMachineTest, Scenarios) {
  struct Case {
    const char* steps;
    std::vector<int32_t> answers;
    std::vector<std::string> delegate_calls;
    std::vector<std::string> callbacks;
    StateMachine::State state;
  };
  const Case kCases[] = {
      // A second start while starting waits for the first and then restarts.
      {"start:a start:b started:0",
       {1, 3},
       {"start", "restart"},
       {"a=0", "b=0"},
       StateMachine::kRestarting},
      // A stop while starting runs right after the start.
      {"start:a stop:x started:0 stopped",
       {1, 3},
       {"start", "stop"},
       {"a=0", "x"},
       StateMachine::kIdle},
      // A start after a queued stop drops the stop (answered at once) and
      // shares the first start's result.
      {"start:a stop:x start:b started:7",
       {1, 3, 3},
       {"start"},
       {"x", "a=7", "b=7"},
       StateMachine::kStarted},
      {"stop:x", {2}, {}, {"x"}, StateMachine::kIdle},
      {"restart", {2}, {}, {}, StateMachine::kIdle},
      {"start:a start-failed:-1", {1}, {"start"}, {"a=-1"}, StateMachine::kIdle},
      // Waiting starts share the failing code too.
      {"start:a start:b start-failed:-4", {1, 3}, {"start"}, {"a=-4", "b=-4"}, StateMachine::kIdle},
      // Start on a started machine answers with the last result and restarts.
      {"start:a started:5 start:b restarted",
       {1, 1},
       {"start", "restart"},
       {"a=5", "b=5"},
       StateMachine::kStarted},
      {"start:a started:0 restart restart restarted",
       {1, 1, 3},
       {"start", "restart", "restart"},
       {"a=0"},
       StateMachine::kRestarting},
      // A start while stopping waits for the stop.
      {"start:a started:0 stop:x start:b stopped started:1",
       {1, 1, 3},
       {"start", "stop", "start"},
       {"a=0", "x", "b=1"},
       StateMachine::kStarted},
      // Stops while stopping join the running stop.
      {"start:a started:0 stop:x stop:y stopped",
       {1, 1, 2},
       {"start", "stop"},
       {"a=0", "x", "y"},
       StateMachine::kIdle},
      // A stop replaces a queued restart.
      {"start:a restart stop:x started:0 stopped",
       {1, 3, 3},
       {"start", "stop"},
       {"a=0", "x"},
       StateMachine::kIdle},
      // A stop while starting, then another stop: both wait for that stop.
      {"start:a stop:x stop:y started:0 stopped",
       {1, 3, 3},
       {"start", "stop"},
       {"a=0", "x", "y"},
       StateMachine::kIdle},
      // A failed stop is answered and does not wedge the machine.
      {"start:a started:0 stop:x stop-failed start:b started:3",
       {1, 1, 1},
       {"start", "stop", "start"},
       {"a=0", "x", "b=3"},
       StateMachine::kStarted},
      // So is a start queued while that stop was running.
      {"start:a started:0 stop:x start:b stop-failed started:2",
       {1, 1, 3},
       {"start", "stop", "start"},
       {"a=0", "x", "b=2"},
       StateMachine::kStarted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.steps);
    answers_.clear();
    delegate_ = std::make_shared<FakeDelegate>();
    machine_ = std::make_unique<StateMachine>(kThreadBizIdAudioPlayer);
    machine_->SetDelegate(delegate_);

    EXPECT_THAT(Run(c.steps), ElementsAreArray(c.answers));
    EXPECT_THAT(delegate_->calls, ElementsAreArray(c.delegate_calls));
    EXPECT_THAT(answers_, ElementsAreArray(c.callbacks));
    EXPECT_EQ(machine_->state(), c.state);
  }
}

TEST_F(StateMachineTest, AnswersArePostedNeverRunInsideTheCall) {
  Run("start:a started:9");
  bool ran_inside = false;
  OnMain([&] {
    machine_->Start(base::BindOnce([](bool* flag, int32_t) { *flag = true; }, &ran_inside));
    machine_->Stop(base::BindOnce([](bool* flag) { *flag = true; }, &ran_inside));
    EXPECT_FALSE(ran_inside);
  });
  Flush();
  EXPECT_TRUE(ran_inside);
}

TEST_F(StateMachineTest, FailedStopIsLogged) {
  logger_test::HilogLines lines;
  Run("start:a started:0 stop:x stop-failed");
  EXPECT_THAT(lines.With("stop failed"), SizeIs(1));
  EXPECT_EQ(machine_->state(), StateMachine::kIdle);
}

TEST_F(StateMachineTest, DelegateReportingInsideItsCallKeepsTheMachineConsistent) {
  delegate_->complete_inline = true;
  delegate_->inline_result = 4;
  EXPECT_THAT(Run("start:a stop:x start:b restart"), ElementsAreArray({1, 1, 1, 1}));
  EXPECT_THAT(delegate_->calls, ElementsAreArray({"start", "stop", "start", "restart"}));
  EXPECT_THAT(answers_, ElementsAreArray({"a=4", "x", "b=4"}));
  EXPECT_EQ(machine_->state(), StateMachine::kStarted);
}

// A start from inside OnStop (after an inline stop report) takes the queue
// again, and the machine keeps it: the stop's release must not drop it.
TEST_F(StateMachineTest, AStartInsideOnStopKeepsItsQueue) {
  delegate_->complete_inline = true;
  delegate_->start_again_inside_stop = true;
  EXPECT_THAT(Run("start:a"), ElementsAreArray({1}));
  // The holders of the queue while the machine holds it.
  const long held = GetDispatchQueue(kThreadBizIdAudioPlayer).use_count();
  EXPECT_THAT(Run("stop:x"), ElementsAreArray({1}));
  EXPECT_THAT(delegate_->calls, ElementsAreArray({"start", "stop", "start"}));
  EXPECT_EQ(machine_->state(), StateMachine::kStarted);
  EXPECT_EQ(GetDispatchQueue(kThreadBizIdAudioPlayer).use_count(), held);
}

TEST_F(StateMachineTest, GoneDelegateIsNotCalledAndLateReportsForAGoneMachineDoNothing) {
  std::weak_ptr<FakeDelegate> watched = delegate_;
  delegate_.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_THAT(Run("start:a"), ElementsAreArray({1}));
  EXPECT_EQ(machine_->state(), StateMachine::kStarting);

  base::WeakPtr<StateMachine> weak = machine_->GetWeakPtr();
  machine_.reset();
  OnMain([&] { StateMachine::OnStartCompleted(weak, true, 0); });
  EXPECT_TRUE(answers_.empty());  // the callback went with the machine
}

}  // namespace
}  // namespace mirava
