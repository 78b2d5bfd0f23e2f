/*
 * Checks how AudioEventMonitor turns raw telephone and background reports into observer callbacks.
 * A test reports states, moves the ManualTaskRunner's fake clock by hand and then reads what the
 * recording observer collected. The queued tasks run on the test's own thread, so the recorder
 * needs no lock. Starting and stopping goes to a counting script side instead, without the queue
 * having to run.
 */
#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"

#include <memory>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/audio/engine2/audio_device2/ohos/counting_script_sides.h"

namespace mirava {
namespace {

using audio_test::ManualTaskRunner;
using CountingScriptSide = audio_test::CountingMonitorSide;

constexpr int64_t kIdleDelayUs = AudioEventMonitor::kTelephoneIdleDelayUs;

class RecordingObserver : public AudioEventMonitorObserver {
 public:
  void OnAppBackgroundStateChanged(int32_t state) override { background.push_back(state); }
  void OnTelephoneStateChanged(int32_t state) override { telephone.push_back(state); }

  std::vector<int32_t> background;
  std::vector<int32_t> telephone;
};

class AudioEventMonitorTest : public ::testing::Test {
 protected:
  AudioEventMonitorTest()
      : runner_(base::MakeRefCounted<ManualTaskRunner>()),
        monitor_(std::make_shared<AudioEventMonitor>(runner_)),
        observer_(std::make_shared<RecordingObserver>()) {
    monitor_->AddObserver(observer_);
  }

  base::scoped_refptr<ManualTaskRunner> runner_;
  std::shared_ptr<AudioEventMonitor> monitor_;
  std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(AudioEventMonitorTest, CallStartIsAppliedAtOnceAndItsEndAfterTheDelay) {
  monitor_->NotifyTelephoneStateChange(1);
  runner_->RunUntilIdle();
  EXPECT_EQ(observer_->telephone, std::vector<int32_t>({1}));
  EXPECT_EQ(monitor_->GetTelephoneState(), 1);
  EXPECT_FALSE(monitor_->IsForegroundAndIdle());

  monitor_->NotifyTelephoneStateChange(0);
  // One microsecond short of the delay the task is still not due; the next AdvanceBy(1) ends
  // exactly on its due time, which counts as due.
  runner_->AdvanceBy(kIdleDelayUs - 1);
  EXPECT_EQ(observer_->telephone, std::vector<int32_t>({1}));
  runner_->AdvanceBy(1);
  EXPECT_EQ(observer_->telephone, std::vector<int32_t>({1, 0}));
  EXPECT_TRUE(monitor_->IsForegroundAndIdle());
}

TEST_F(AudioEventMonitorTest, ShortDropBetweenCallsIsNeverSeen) {
  monitor_->NotifyTelephoneStateChange(1);
  runner_->RunUntilIdle();
  monitor_->NotifyTelephoneStateChange(0);
  // With a delay of D, the idle step is due at D, the new call arrives at D/2, and the last
  // advance ends at 2.5 D, well past that step.
  runner_->AdvanceBy(kIdleDelayUs / 2);
  monitor_->NotifyTelephoneStateChange(1);
  runner_->AdvanceBy(2 * kIdleDelayUs);
  // The delayed step read 1 and found nothing changed.
  EXPECT_EQ(observer_->telephone, std::vector<int32_t>({1}));
}

TEST_F(AudioEventMonitorTest, RepeatedBackgroundStatesNotifyOnce) {
  // All five reports are made before the queue runs, so this also shows that the 0 in between is
  // kept and not merged into the final 1.
  for (int32_t state : {1, 1, 0, 0, 1})
    monitor_->NotifyBackgroundStateChange(state);
  runner_->RunUntilIdle();
  EXPECT_EQ(observer_->background, std::vector<int32_t>({1, 0, 1}));
  EXPECT_TRUE(monitor_->IsAppBackground());
  EXPECT_FALSE(monitor_->IsForegroundAndIdle());
}

TEST_F(AudioEventMonitorTest, ObserversAreHeldWeaklyAndOnce) {
  // The fixture has already added this observer; if it were stored twice, the single report below
  // would be recorded twice.
  monitor_->AddObserver(observer_);
  auto second = std::make_shared<RecordingObserver>();
  monitor_->AddObserver(second);
  monitor_->NotifyBackgroundStateChange(1);
  runner_->RunUntilIdle();
  EXPECT_EQ(observer_->background.size(), 1u);
  EXPECT_EQ(second->background.size(), 1u);

  monitor_->RemoveObserver(observer_);
  // Destroyed without being removed first, so the next report meets an expired entry.
  second.reset();
  monitor_->NotifyBackgroundStateChange(0);
  runner_->RunUntilIdle();
  EXPECT_EQ(observer_->background.size(), 1u);
}

TEST_F(AudioEventMonitorTest, WorkPostedForAGoneMonitorDoesNothing) {
  monitor_->NotifyTelephoneStateChange(1);
  // The runner still holds the queued task. If that task owned the monitor, the monitor would
  // outlive this reset and the observer would record a 1.
  monitor_.reset();
  runner_->AdvanceBy(2 * kIdleDelayUs);
  EXPECT_TRUE(observer_->telephone.empty());
}

TEST_F(AudioEventMonitorTest, StartAndStopReachTheScriptSideWhenThereIsOne) {
  monitor_->StartMonitoring();  // none yet: nothing happens
  auto side = std::make_shared<CountingScriptSide>();
  monitor_->SetScriptSide(side);
  monitor_->StartMonitoring();
  monitor_->StopMonitoring();
  // Exactly one: the start made before the side was set is not replayed to it.
  EXPECT_EQ(side->starts, 1);
  EXPECT_EQ(side->stops, 1);
}

}  // namespace
}  // namespace mirava
