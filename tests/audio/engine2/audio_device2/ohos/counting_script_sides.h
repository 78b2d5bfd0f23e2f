// Test helpers for the ArkTS-bridge tests: script sides of the audio event
// monitor and the routing manager that count what the native side asks of
// them. Single-threaded: the tests drive them on their own thread.
#ifndef TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_COUNTING_SCRIPT_SIDES_H_
#define TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_COUNTING_SCRIPT_SIDES_H_

#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"

namespace audio_test {

class CountingMonitorSide : public mirava::AudioEventMonitor::ScriptSide {
 public:
  void StartMonitoring() override { ++starts; }
  void StopMonitoring() override { ++stops; }
  int starts = 0;
  int stops = 0;
};

class CountingRoutingSide : public mirava::AudioRoutingManager::ScriptSide {
 public:
  void StartMonitoring() override { ++starts; }
  void StopMonitoring() override { ++stops; }
  void NotifyTrackedAudioUsageChanged() override { ++usage_changes; }
  int starts = 0;
  int stops = 0;
  int usage_changes = 0;
};

}  // namespace audio_test

#endif  // TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_COUNTING_SCRIPT_SIDES_H_
