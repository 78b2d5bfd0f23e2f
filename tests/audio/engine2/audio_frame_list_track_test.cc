/*
 * Covers a track that queues PCM frames between a writer and a reader, and the monitor that judges
 * how well the two keep pace. Written audio is cut into 20 ms frames with the remainder kept;
 * reads take from the front, held back by the minimum cache or by force loading, while the maximum
 * cache drops the oldest frames. Reads can also convert the format, scale the volume and ask an
 * observer for more data. The monitor is driven directly with a fake clock first, then through a
 * real track whose log lines are checked.
 */
#include "audio/engine2/audio_frame_list_track.h"

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track_health_monitor.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"
#include "tests/audio/engine2/audio_track_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using audio_test::ConstantFrame;
using audio_test::FakeTickClock;
using audio_test::SamplesOf;
using logger_test::HilogLines;

// The stalled-track test expects "ExternalPlayout" in its log text, so the type chosen here is
// part of that expectation.
std::shared_ptr<AudioTrack> NewTrack(const std::string& id = "t") {
  return CreateAudioTrack(AudioTrackType::kExternalPlayout, id);
}

// Runs one step past both ends of the accepted values, so the two kinds of out-of-range input are
// covered along with the gaps at 7 and 10.
TEST(AudioTrackTest, FactoryMakesEveryTypeButTheJitterBufferAndEncodedFrames) {
  for (int32_t value = -1; value <= 12; ++value) {
    SCOPED_TRACE(value);
    const auto type = static_cast<AudioTrackType>(value);
    std::shared_ptr<AudioTrack> track = CreateAudioTrack(type, "id");
    // A type below 0 is made too ("Unspecified"); above 11 it is not.
    if (value == 7 || value == 10 || value == 12) {
      EXPECT_EQ(track, nullptr);
      continue;
    }
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetType(), type);
    EXPECT_EQ(track->GetId(), "id");
    // Both views share ownership with the creator's pointer.
    std::shared_ptr<AudioTrackHandle> handle = track->GetSharedHandle();
    EXPECT_EQ(track->GetSharedTrack(), track);
    EXPECT_EQ(static_cast<AudioTrack*>(handle.get()), track.get());
    // The two owners are track and handle. The pointer returned by GetSharedTrack() was a
    // temporary that died with its own statement, so a higher count would mean that something else
    // keeps the track alive.
    EXPECT_EQ(track.use_count(), 2);
  }
  EXPECT_STREQ(AudioTrackTypeToString(AudioTrackType::kSystemLoopbackPlayout),
               "kSystemLoopbackPlayout");
  EXPECT_STREQ(AudioTrackTypeToString(static_cast<AudioTrackType>(42)), "Unspecified");
  EXPECT_STREQ(AudioTrackTypeToString(static_cast<AudioTrackType>(-1)), "Unspecified");
}

// 50 ms at 8 kHz mono is 400 samples, hence the 800 bytes returned. That makes two whole frames
// and a 10 ms remainder, and the cached time counts all three.
TEST(AudioTrackTest, WriteSlicesIntoTwentyMillisecondFramesAndKeepsTheRemainder) {
  HilogLines lines;
  std::shared_ptr<AudioTrack> track = NewTrack("w");
  // A rate no other case writes: the logger drops a line whose numbers
  // repeat the last line of the same call site.
  EXPECT_EQ(track->GetSharedHandle()->WriteFrame(ConstantFrame(50, 8000, 1, 100)), 800);
  EXPECT_EQ(track->GetCachedMs(), 50);
  EXPECT_EQ(track->GetSharedHandle()->WriteFrame(nullptr), 0);
  // One reset line only: the first write sets the format, and the null write neither queues
  // anything nor touches the format.
  EXPECT_EQ(lines.TextsWith("Reset audio track").size(), 1u);
  EXPECT_NE(lines
                .TextsWith("[w]Reset audio track since sample rate or channels has changed: "
                           "0:0 -> 8000:1")
                .size(),
            0u);
  // A change of format drops what was queued.
  track->WriteFrame(ConstantFrame(20, 48000, 2, 100));
  // 20 and not 70: the 50 ms at 8 kHz are gone, the remainder included.
  EXPECT_EQ(track->GetCachedMs(), 20);
}

// Ten 20 ms frames make 200 ms against a limit of 100, so the five oldest, stamped 1000 to 1080,
// are dropped. The next one has i = 5 and the timestamp 1000 + 20 * 5 = 1100.
TEST(AudioTrackTest, MaxCacheKeepsTheNewestFrames) {
  std::shared_ptr<AudioTrack> track = NewTrack();
  track->SetMaxCacheMs(100);
  for (int32_t i = 0; i < 10; ++i)
    track->WriteFrame(ConstantFrame(20, 16000, 1, static_cast<int16_t>(i), 1000 + 20 * i));
  EXPECT_EQ(track->GetCachedMs(), 100);
  std::shared_ptr<AudioFrame> oldest = track->ReadFrame(20);
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->timestamp_ms(), 1100);
}

TEST(AudioTrackTest, ShortReadsGoThroughTheSlicingBuffer) {
  std::shared_ptr<AudioTrack> track = NewTrack();
  track->WriteFrame(ConstantFrame(40, 16000, 1, 7, 5000));
  // A read of exactly one frame length returns the queued frame with its timestamp; 20 ms at 16
  // kHz mono is 320 samples or 640 bytes.
  std::shared_ptr<AudioFrame> whole = track->ReadFrame(20);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->timestamp_ms(), 5000);
  EXPECT_EQ(whole->size(), 640u);

  // A 10 ms read has to split the second frame. The piece carries timestamp 0 and not one derived
  // from 5000, so callers cannot rely on timestamps of short reads.
  std::shared_ptr<AudioFrame> part = track->ReadFrame(10);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->timestamp_ms(), 0);
  EXPECT_EQ(part->size(), 320u);
  // The half still in the slicing buffer counts as cached.
  EXPECT_EQ(track->GetCachedMs(), 10);
  // The rest comes out of the slicing buffer, then the track is dry.
  EXPECT_NE(track->ReadFrame(10), nullptr);
  EXPECT_EQ(track->ReadFrame(10), nullptr);
}

// Of 60 ms, the first read leaves exactly the minimum of 40, which is allowed. A second would
// leave 20, so it gets nothing although frames are queued.
TEST(AudioTrackTest, MinCacheHoldsBackTheLastFrames) {
  std::shared_ptr<AudioTrack> track = NewTrack();
  track->SetMinCacheMs(40);
  track->WriteFrame(ConstantFrame(60, 16000, 1, 1));
  EXPECT_NE(track->ReadFrame(20), nullptr);
  EXPECT_EQ(track->ReadFrame(20), nullptr);
}

TEST(AudioTrackTest, ForceLoadingWaitsUntilTheThresholdIsQueued) {
  std::shared_ptr<AudioTrack> track = NewTrack();
  track->SetForceLoadingMs(60);
  // Two whole frames are waiting, but 40 is below the threshold of 60, so the read returns null
  // and takes nothing.
  track->WriteFrame(ConstantFrame(40, 16000, 1, 1));
  EXPECT_EQ(track->ReadFrame(20), nullptr);
  track->WriteFrame(ConstantFrame(20, 16000, 1, 1));
  ASSERT_NE(track->ReadFrame(20), nullptr);  // 60 queued: loading ends
  EXPECT_NE(track->ReadFrame(20), nullptr);
  // 20 left equals the read: it plays, and loading starts again after it.
  EXPECT_NE(track->ReadFrame(20), nullptr);
  // The same 40 ms that was too little at the start is too little again, which shows that loading
  // has restarted.
  track->WriteFrame(ConstantFrame(40, 16000, 1, 1));
  EXPECT_EQ(track->ReadFrame(20), nullptr);
}

// The maximum is held between 20 and 2000 ms and a negative minimum becomes 0. Lowering the
// maximum to 50 also pulls force loading from 100 down to 30, which is 20 below the new limit; a
// threshold above the limit could never be reached.
TEST(AudioTrackTest, CacheSettersClampAndLowerForceLoading) {
  HilogLines lines;
  std::shared_ptr<AudioTrack> track = NewTrack("c");
  track->SetMaxCacheMs(5);
  track->SetMaxCacheMs(5000);
  track->SetForceLoadingMs(100);
  track->SetMaxCacheMs(50);
  track->SetMinCacheMs(-3);
  // The prefix contains the track id, so lines from other tracks stay out of the exact count
  // below.
  const std::vector<std::string> texts = lines.TextsWith("Set track c");
  const std::vector<std::string> expected = {
      "Set track c max cache ms: 20 force loading ms: 0",
      "Set track c max cache ms: 2000 force loading ms: 0",
      "Set track c force loading ms: 100 final loading ms: 100",
      "Set track c max cache ms: 50 force loading ms: 30",
      "Set track c min cache ms: -3 final min cache ms: 0",
  };
  ASSERT_EQ(texts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(texts[i].find(expected[i]), std::string::npos) << texts[i];
}

TEST(AudioTrackTest, ReadFrameInFormatConvertsAndKeepsTheTimestamp) {
  std::shared_ptr<AudioTrack> track = NewTrack();
  track->WriteFrame(ConstantFrame(20, 48000, 2, 1000, 777));
  std::shared_ptr<AudioFrame> frame = track->ReadFrameInFormat({16000, 1, kAudioCodecPcm}, 20);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->sample_rate(), 16000);
  EXPECT_EQ(frame->channels(), 1);
  // 20 ms at 16 kHz mono is 320 samples of two bytes, a sixth of the 48 kHz stereo source.
  EXPECT_EQ(frame->size(), 640u);
  EXPECT_EQ(frame->timestamp_ms(), 777);
}

TEST(AudioTrackTest, VolumeAndPeakApplyToReads) {
  std::shared_ptr<AudioTrack> track = NewTrack();
  track->WriteFrame(ConstantFrame(40, 16000, 1, -1200));
  std::shared_ptr<AudioFrame> frame = track->ReadFrame(20);
  ASSERT_NE(frame, nullptr);
  // The level is the largest magnitude, so samples of -1200 give 1200.
  EXPECT_EQ(frame->volume(), 1200);
  EXPECT_EQ(track->TakePeakLevel(), 1200);
  // Taking the peak also clears it, so a second call without a read in between returns 0.
  EXPECT_EQ(track->TakePeakLevel(), 0);
  // This frame was queued before the change and still comes out silent: volume is applied on
  // reading, not on writing.
  track->SetVolume(0);
  EXPECT_EQ(track->GetVolume(), 0);
  frame = track->ReadFrame(20);
  ASSERT_NE(frame, nullptr);
  for (int16_t sample : SamplesOf(*frame))
    ASSERT_EQ(sample, 0);
}

// Serves as both observers and keeps each call by value, so the tests can look at them after the
// track has moved on.
class RecordingObserver : public AudioTrackWriteObserver, public AudioTrackDataRequestObserver {
 public:
  void OnCaptureData(const std::string& id, int32_t cached_ms, bool first_data) override {
    captures.push_back({id, cached_ms, first_data});
  }
  void OnTrackDataRequested(const std::string& id, int32_t requested_ms) override {
    // Requests have no first-data flag; the false only fills the shared struct.
    requests.push_back({id, requested_ms, false});
  }
  struct Call {
    std::string id;
    int32_t ms;
    bool first;
  };
  std::vector<Call> captures;
  std::vector<Call> requests;
};

TEST(AudioTrackTest, ObserversHearFirstDataOncePerClearAndDataRequests) {
  auto observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<AudioTrack> track = NewTrack("o");
  track->SetWriteObserver(observer);
  track->SetDataRequestObserver(observer);
  track->SetMaxCacheMs(60);
  EXPECT_FALSE(track->HasReceivedData());
  track->WriteFrame(ConstantFrame(10, 16000, 1, 1));  // no whole frame yet
  EXPECT_TRUE(observer->captures.empty());
  // 10 + 30 ms completes two frames, so this is the first callback. It reports the 40 ms now
  // cached, not the 30 just written.
  track->WriteFrame(ConstantFrame(30, 16000, 1, 1));
  track->WriteFrame(ConstantFrame(20, 16000, 1, 1));
  // Clearing also forgets that data has arrived, so the next write is announced as first data
  // again.
  track->Clear();
  EXPECT_FALSE(track->HasReceivedData());
  track->WriteFrame(ConstantFrame(20, 16000, 1, 1));
  ASSERT_EQ(observer->captures.size(), 3u);
  EXPECT_EQ(observer->captures[0].ms, 40);
  EXPECT_TRUE(observer->captures[0].first);
  EXPECT_FALSE(observer->captures[1].first);
  EXPECT_TRUE(observer->captures[2].first);
  EXPECT_TRUE(track->HasReceivedData());

  // Room for 20 more (20 + 20 <= 60): asked; full (60 + 20 > 60): not.
  track->ReadFrame(20);
  track->WriteFrame(ConstantFrame(60, 16000, 1, 1));
  // The room is judged by what is cached before the read. Judged by the 40 ms left afterwards,
  // another 20 would fit and a second request would be recorded.
  track->ReadFrame(20);
  ASSERT_EQ(observer->requests.size(), 1u);
  EXPECT_EQ(observer->requests[0].id, "o");
  EXPECT_EQ(observer->requests[0].ms, 20);

  // A gone observer is skipped.
  observer.reset();
  track->WriteFrame(ConstantFrame(20, 16000, 1, 1));
  EXPECT_NE(track->ReadFrame(20), nullptr);
}

TEST(AudioTrackHealthMonitorTest, HungryReadsOverflowAndLateReads) {
  // The monitor gets a pointer to the clock, so the clock is declared first and destroyed last.
  FakeTickClock clock;
  AudioTrackHealthMonitor monitor(AudioTrackType::kExternalPlayout, "h", &clock);
  monitor.SetMaxCacheMs(100);
  // Each empty read lowers the health by one and adds its 20 ms to the hunger: three give -3 and
  // 60 ms.
  for (int i = 0; i < 3; ++i)
    monitor.OnRead(nullptr, 20);
  EXPECT_EQ(monitor.state(), AudioTrackHealthMonitor::State::kHungry);
  EXPECT_EQ(monitor.health(), -3);
  EXPECT_EQ(monitor.total_hunger_ms(), 60);
  EXPECT_EQ(monitor.max_hunger_ms(), 60);

  // Five writes fill the 100 ms limit and the sixth overflows by 20 ms. Health now counts upwards
  // and stands at 1, with nothing left of the earlier -3.
  for (int i = 0; i < 6; ++i)
    monitor.OnWrite(ConstantFrame(20, 16000, 1, 0));
  EXPECT_EQ(monitor.state(), AudioTrackHealthMonitor::State::kOverflowing);
  EXPECT_EQ(monitor.health(), 1);
  EXPECT_EQ(monitor.total_overflow_ms(), 20);
  EXPECT_EQ(monitor.current_cache_ms(), 100);

  monitor.SetMinCacheMs(40);
  clock.AdvanceMs(90);  // 90 < 40 + 60: in time
  monitor.OnRead(ConstantFrame(20, 16000, 1, 0), 20);
  EXPECT_EQ(monitor.state(), AudioTrackHealthMonitor::State::kNormal);
  EXPECT_EQ(monitor.health(), 0);
  EXPECT_EQ(monitor.abnormal_read_delay_count(), 0);
  // All entries were written before the clock first moved, so this one has waited 90 + 60 = 150
  // ms, beyond the 40 + 60 allowed.
  clock.AdvanceMs(60);  // the next entry was written 150 ms ago
  monitor.OnRead(ConstantFrame(20, 16000, 1, 0), 20);
  EXPECT_EQ(monitor.abnormal_read_delay_count(), 1);
  EXPECT_EQ(monitor.max_frame_read_delay_ms(), 150);

  monitor.Reset();
  EXPECT_EQ(monitor.current_cache_ms(), 0);
  EXPECT_EQ(monitor.total_hunger_ms(), 60);  // totals outlive a reset
}

TEST(AudioTrackHealthMonitorTest, AStalledTrackIsReportedAndDestructionLogsTheText) {
  HilogLines lines;
  const std::string marker = "AudioTrack(ExternalPlayout) track id(stalled) track health:";
  {
    // The inner scope ends the track while the log capture is still alive, so the text written on
    // destruction can be counted.
    std::shared_ptr<AudioTrack> track = NewTrack("stalled");
    track->WriteFrame(ConstantFrame(20, 16000, 1, 0));
    EXPECT_NE(track->ReadFrame(20), nullptr);
    EXPECT_TRUE(lines.TextsWith(marker).empty());  // healthy: quiet
    EXPECT_EQ(track->ReadFrame(20), nullptr);      // the writer stalled
    const std::vector<std::string> texts = lines.TextsWith(marker);
    ASSERT_EQ(texts.size(), 1u);
    // The 40 ms of work match the two reads of 20 ms so far, one served and one empty; only the
    // empty one counts as hunger.
    EXPECT_NE(texts[0].find("track health:-1, total work duration(ms):40, total hunger "
                            "duration(ms):20, max hunger duration(ms):20"),
              std::string::npos)
        << texts[0];
    EXPECT_EQ(track->ReadFrame(20), nullptr);  // within 10 s: not again
    EXPECT_EQ(lines.TextsWith(marker).size(), 1u);
  }
  // One line from the stall and one from the destruction, which is not held back by the 10 s limit
  // between reports.
  EXPECT_EQ(lines.TextsWith(marker).size(), 2u);
}

}  // namespace
}  // namespace mirava
