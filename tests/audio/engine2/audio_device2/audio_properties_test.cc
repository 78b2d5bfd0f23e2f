#include "audio/engine2/audio_device2/audio_properties.h"

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "mirava_base/statistics/status_center_data_processing_timer.h"

namespace mirava {
namespace {

// The sets under test flush through a timer of their own whose ticks the test
// drives: its own interval is far too long to tick by itself.
class AudioPropertiesTest : public ::testing::Test {
 protected:
  AudioPropertiesTest()
      : timer_(StatusCenterDataProcessingTimer::Create(/*tick_interval_us=*/3600000000LL)) {}

  // One flush window: 2000 ms are four ticks of the status timer.
  void FlushWindow() {
    for (int i = 0; i < 4; ++i)
      timer_->OnTick();
  }

  std::shared_ptr<StatusCenterDataProcessingTimer> timer_;
};

TEST_F(AudioPropertiesTest, AggregatingSlotsReportTheLastWindow) {
  AudioIOProperties io(timer_.get());
  EXPECT_EQ(-5, io.capture_level.GetOr(-5));  // never set

  for (int32_t level : {5, 9, 3})
    io.capture_level.Set(level);
  EXPECT_EQ(-1, io.capture_level.GetOr(-1));  // before the first flush
  EXPECT_TRUE(timer_->HasTimer());
  FlushWindow();
  EXPECT_EQ(9, io.capture_level.GetOr(-1));
  FlushWindow();
  EXPECT_EQ(-1, io.capture_level.GetOr(-1));  // a window without samples

  // Max compares unsigned: -1 beats every positive sample.
  io.left_capture_peak.Set(7);
  io.left_capture_peak.Set(-1);
  // Mean divides unsigned, signed mean signed.
  io.capture_health.Set(4);
  io.capture_health.Set(7);
  io.slot_17.Set(-4);
  io.slot_17.Set(-7);
  FlushWindow();
  EXPECT_EQ(-1, io.left_capture_peak.GetOr(0));
  EXPECT_EQ(5, io.capture_health.GetOr(0));
  EXPECT_EQ(-5, io.slot_17.GetOr(0));

  io.capture_level.Set(11);
  FlushWindow();
  io.capture_level.Reset();
  EXPECT_EQ(0, io.capture_level.GetOr(0));
  FlushWindow();
  EXPECT_EQ(0, io.capture_level.GetOr(0));  // the reset dropped the window too
}

TEST_F(AudioPropertiesTest, PlainSlotsKeepTheLastValueUntilReset) {
  AudioDeviceProperties device(timer_.get());
  device.render_callback_time.Set(12);
  device.render_callback_time.Set(3);
  EXPECT_EQ(3, device.render_callback_time.GetOr(0));
  AudioDeviceInfo speaker;
  speaker.id = "0";
  speaker.name = "kSpeakerPhone";
  speaker.route = 0;
  device.playout_device.Set(speaker);
  device.playout_device_list.Set({});
  EXPECT_EQ("kSpeakerPhone", device.playout_device.GetOr(AudioDeviceInfo()).name);
  device.playout_interrupted.Set(true);
  device.playout_level.Set(100);
  FlushWindow();
  EXPECT_EQ(100, device.playout_level.GetOr(0));

  device.ResetPlayoutSide();
  EXPECT_EQ(-1, device.render_callback_time.GetOr(-1));
  EXPECT_FALSE(device.playout_interrupted.GetOr(false));
  EXPECT_EQ(0, device.playout_level.GetOr(0));
  EXPECT_EQ("0", device.playout_device.GetOr(AudioDeviceInfo()).id);  // not playout side

  AudioIOProperties io(timer_.get());
  io.capture_device_running.Set(1);
  io.capture_interrupted.Set(true);
  io.aec_level.Set(40);
  io.slot_18.Set(int64_t{1} << 40);
  io.ResetCaptureSide();
  EXPECT_EQ(0, io.capture_device_running.GetOr(0));
  EXPECT_FALSE(io.capture_interrupted.GetOr(false));
  EXPECT_EQ(40, io.aec_level.GetOr(0));
  EXPECT_EQ(int64_t{1} << 40, io.slot_18.GetOr(0));
}

TEST_F(AudioPropertiesTest, DestroyedSetsLeaveTheTimer) {
  {
    AudioDeviceProperties device(timer_.get());
    device.playout_health.Set(1);
    EXPECT_TRUE(timer_->HasTimer());
  }
  EXPECT_FALSE(timer_->HasTimer());
  FlushWindow();  // nothing left to call
}

TEST_F(AudioPropertiesTest, WritersAndReadersOnManyThreads) {
  AudioIOProperties io(timer_.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&io, t] {
      for (int i = 0; i < 2000; ++i) {
        io.capture_level.Set(t * 10000 + i);
        io.echo_delay.Set(i);
        io.capture_level.GetOr(0);
        io.capture_device.GetOr(AudioDeviceInfo());
      }
    });
  }
  for (int i = 0; i < 50; ++i)
    FlushWindow();
  for (std::thread& thread : threads)
    thread.join();
  FlushWindow();
  // The last write wins, and any thread may write last.
  const int32_t level = io.capture_level.GetOr(0);
  EXPECT_TRUE(level == 1999 || level == 11999 || level == 21999 || level == 31999) << level;
  EXPECT_EQ(1999, io.echo_delay.GetOr(0));
}

TEST(AudioPropertiesRegistryTest, DefaultSetsAndHolders) {
  std::shared_ptr<AudioDeviceProperties> device = GetAudioDeviceProperties();
  EXPECT_EQ(device, GetAudioDeviceProperties());

  AudioPropertiesHolder holder_a;
  AudioPropertiesHolder holder_b;
  std::shared_ptr<AudioIOProperties> old_set = holder_a.GetIOProperties();
  EXPECT_EQ(old_set, GetAudioIOProperties());
  EXPECT_EQ(old_set, holder_b.GetIOProperties());
  EXPECT_EQ(device, holder_a.GetDeviceProperties());

  RemoveAudioIOProperties();
  std::shared_ptr<AudioIOProperties> new_set = GetAudioIOProperties();
  EXPECT_NE(old_set, new_set);
  // |old_set| still lives: both holders keep using it.
  EXPECT_EQ(old_set, holder_a.GetIOProperties());
  EXPECT_EQ(old_set, holder_b.GetIOProperties());
  old_set.reset();
  // Gone: a holder fetches the registry's current set.
  EXPECT_EQ(new_set, holder_b.GetIOProperties());

  AudioPropertiesRegistry<AudioDeviceProperties> registry;
  auto named = registry.Get({"a", std::nullopt});
  auto indexed = registry.Get({"a", 0});
  EXPECT_NE(named, indexed);
  EXPECT_EQ(indexed, registry.Get({"a", 0}));
}

}  // namespace
}  // namespace mirava
