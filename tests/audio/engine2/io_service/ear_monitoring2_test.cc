/*
 * Drives one EarMonitoring object from both ends on a single thread: captured audio is pushed in,
 * then mixed into a playout buffer whose samples show what would be heard. The order matters:
 * after Enable(true), one playout call arms the monitor, and only capture pushed after that can
 * come out of a later playout call. The configuration and status centres are shared by the
 * process, so the tests that use them clear or reset their entries.
 */
#include "audio/engine2/io_service/ear_monitoring2.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/statistics/status_center.h"
#include "tests/audio/engine2/audio_track_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using audio_test::ConstantFrame;
using audio_test::FakeTickClock;
using logger_test::HilogLines;

// 48000 / 50 = 960 sample frames, times 2 channels and 2 bytes, gives 3840.
constexpr size_t kTwentyMsStereo48k = 3840;

class CountingObserver : public EarMonitoringObserver {
 public:
  void OnEarMonitoringData(AudioFrame* frame) override { bytes += frame->size(); }
  size_t bytes = 0;
};

// Halving makes the filter visible in the output, and the recorded rates show the format in which
// audio reached it.
class Halver : public AudioFrameFilter {
 public:
  void ProcessFrame(AudioFrame* frame) override {
    rates.push_back(frame->sample_rate());
    int16_t* samples = reinterpret_cast<int16_t*>(frame->MutableData());
    // size() counts bytes and a sample takes two, hence the division.
    for (size_t i = 0; i < frame->size() / 2; ++i)
      samples[i] = static_cast<int16_t>(samples[i] / 2);
  }
  std::vector<int32_t> rates;
};

void PushRaw(EarMonitoring* monitor, int32_t ms, int32_t rate, int32_t channels, int16_t value) {
  std::shared_ptr<AudioFrame> frame = ConstantFrame(ms, rate, channels, value);
  monitor->PushCapture(rate, channels, frame->size(), frame->data());
}

// Base stands for sound already in the playout buffer. With base 0, a zero sample in the result
// means nothing was mixed in.
std::vector<int16_t> Playout(EarMonitoring* monitor, int16_t base) {
  std::vector<int16_t> playout(kTwentyMsStereo48k / 2, base);
  monitor->MixIntoPlayout(48000, 2, kTwentyMsStereo48k, playout.data());
  return playout;
}

TEST(EarMonitoringTest, RawCaptureIsHeardOnlyAfterTheRenderSideArmedIt) {
  auto observer = std::make_shared<CountingObserver>();
  auto monitor = std::make_shared<EarMonitoring>(observer);
  monitor->Enable(true);
  PushRaw(monitor.get(), 20, 48000, 2, 1000);                        // before arming: discarded
  EXPECT_EQ(Playout(monitor.get(), 0)[0], 0);                        // arms only
  EXPECT_EQ(Playout(monitor.get(), 0)[0], 0);                        // nothing buffered
  monitor->PushProcessedCapture(*ConstantFrame(20, 48000, 2, 500));  // not this mode
  EXPECT_EQ(Playout(monitor.get(), 0)[0], 0);

  PushRaw(monitor.get(), 20, 48000, 2, 30000);
  // Added with saturation to what the playout holds.
  std::vector<int16_t> mixed = Playout(monitor.get(), 30000);
  // 30000 + 30000 = 60000 is clamped to 32767; plain 16-bit wrapping would give -5536.
  EXPECT_EQ(mixed.front(), 32767);
  EXPECT_EQ(mixed.back(), 32767);
  // Exactly one block was reported: neither the push before arming, nor the processed frame, nor
  // the empty reads added to the count.
  EXPECT_EQ(observer->bytes, kTwentyMsStereo48k);
  monitor->Enable(false);
}

TEST(EarMonitoringTest, NarrowbandCaptureIsConvertedAndFiltered) {
  auto monitor = std::make_shared<EarMonitoring>(std::weak_ptr<EarMonitoringObserver>());
  auto halver = std::make_shared<Halver>();
  monitor->AddFilter(1, halver);
  monitor->Enable(true);
  // Arms the monitor; without this call the push below would be discarded.
  Playout(monitor.get(), 0);
  // 40 ms of 16 kHz mono become (about) 7680 bytes of 48 kHz stereo: one
  // whole 3840-byte read, then possibly a second, then none.
  PushRaw(monitor.get(), 40, 16000, 1, 8000);
  std::vector<int16_t> first = Playout(monitor.get(), 0);
  // 8000 / 2 = 4000. The middle sample stays clear of the block's edges, and the tolerance allows
  // for rate conversion.
  EXPECT_NEAR(first[first.size() / 2], 4000, 200);  // halved by the filter
  Playout(monitor.get(), 0);
  EXPECT_EQ(Playout(monitor.get(), 0)[0], 0);
  // The expected list copies the recorded length, so the number of filter calls is left open; the
  // rate shows that filtering follows conversion to 48 kHz.
  EXPECT_EQ(halver->rates, std::vector<int32_t>(halver->rates.size(), 48000));
  monitor->RemoveFilter(1, halver);
  monitor->Enable(false);
}

TEST(EarMonitoringTest, TooMuchBufferedAudioIsDroppedWhole) {
  HilogLines lines;
  auto monitor = std::make_shared<EarMonitoring>(std::weak_ptr<EarMonitoringObserver>());
  monitor->Enable(true);
  std::vector<int16_t> playout(640 / 2, 0);                // 20 ms of 16 kHz mono
  monitor->MixIntoPlayout(16000, 1, 640, playout.data());  // arms
  monitor->MixIntoPlayout(16000, 1, 640, playout.data());  // takes the playout format
  // 11 blocks of 640 bytes are 7040 bytes, at 32 bytes per millisecond 220 ms.
  for (int i = 0; i < 11; ++i)
    PushRaw(monitor.get(), 20, 16000, 1, 100);  // 220 ms
  monitor->MixIntoPlayout(16000, 1, 640, playout.data());
  EXPECT_EQ(
      lines.TextsWith("ear monitoring buffer cache too much. clear it. buffer size:220 ms.").size(),
      1u);
  // The capture value is 100, so a zero shows that not even the newest block was mixed.
  EXPECT_EQ(playout[0], 0);
  // Cleared and disarmed: the next call arms again, then nothing is there.
  monitor->MixIntoPlayout(16000, 1, 640, playout.data());
  monitor->MixIntoPlayout(16000, 1, 640, playout.data());
  EXPECT_EQ(playout[0], 0);
  monitor->Enable(false);
}

// The two cases sit on either side of a boundary: 30 s counts under 11082, 31 s under 11083.
TEST(EarMonitoringTest, MonitoringDurationIsCounted) {
  struct Case {
    int64_t seconds;
    StatusKey key;
  };
  const Case kCases[] = {{30, 11082}, {31, 11083}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.seconds);
    FakeTickClock clock;
    auto monitor = std::make_shared<EarMonitoring>(std::weak_ptr<EarMonitoringObserver>(), &clock);
    // Drops counts left by earlier monitors, so the result below holds this case alone.
    StatusCenter::GetInstance()->CollectAndClear(0);
    monitor->Enable(true);
    clock.AdvanceMs(test.seconds * 1000);
    monitor->Enable(false);
    const StatusResult result = StatusCenter::GetInstance()->CollectAndClear(0);
    ASSERT_EQ(result.values.count(test.key), 1u);
    EXPECT_EQ(result.values.at(test.key), 1);
    EXPECT_EQ(result.values.count(test.key == 11082 ? 11083 : 11082), 0u);
  }
}

TEST(EarMonitoringTest, ProcessedCaptureModeFollowsTheConfiguration) {
  const std::string& key = GetAudioCommonConfigKeys()[kEarMonitoringIncludeEffectsKey];
  // Set before the monitor is created, so it already applies whenever the monitor reads it.
  ConfigCenter::GetInstance()->SetInt(key, 1, 0, std::nullopt);
  auto halver = std::make_shared<Halver>();
  auto monitor = std::make_shared<EarMonitoring>(std::weak_ptr<EarMonitoringObserver>());
  monitor->AddFilter(0, halver);
  monitor->Enable(true);
  Playout(monitor.get(), 0);
  PushRaw(monitor.get(), 20, 48000, 2, 1000);  // raw capture: not this mode
  EXPECT_EQ(Playout(monitor.get(), 0)[0], 0);
  monitor->PushProcessedCapture(*ConstantFrame(20, 48000, 2, 1000));
  // Had the halver run, this would be 500.
  EXPECT_EQ(Playout(monitor.get(), 0)[0], 1000);  // no filters in this mode
  EXPECT_TRUE(halver->rates.empty());
  monitor->Enable(false);
  // A 1 left behind would put later monitors in this mode, where raw capture is not heard.
  ConfigCenter::GetInstance()->SetInt(key, std::nullopt, 0, std::nullopt);
}

}  // namespace
}  // namespace mirava
