#include "audio/engine2/io_service/preprocessor/audio_preprocessor2.h"

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/statistics/audio_io_statistics.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"

namespace mirava {
namespace {

std::shared_ptr<AudioFrame> Frame20Ms(int32_t rate, int32_t channels, int16_t value = 1000) {
  const size_t samples = static_cast<size_t>(rate / 50 * channels);
  std::vector<int16_t> pcm(samples, value);
  auto frame = std::make_shared<AudioFrame>();
  frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
  frame->set_sample_rate(rate);
  frame->set_channels(channels);
  return frame;
}

// Runs every task posted to the preprocessing queue so far.
void FlushPreprocessQueue() {
  base::SyncEvent done;
  GetDispatchQueue(kThreadBizIdAudioPreprocess)
      ->PostTask(FROM_HERE, base::BindOnce([](base::SyncEvent* event) { event->Signal(); }, &done));
  done.Wait();
}

// Writes its calls into a shared journal.
class Journal {
 public:
  void Add(const std::string& entry) {
    base::AutoLock hold(lock_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Take() {
    base::AutoLock hold(lock_);
    return std::move(entries_);
  }

 private:
  base::Lock lock_;
  std::vector<std::string> entries_;
};

class JournalRecordFilter : public AudioRecordFilter {
 public:
  JournalRecordFilter(Journal* journal, int32_t position)
      : journal_(journal), name_(std::to_string(position)) {}
  void PreProcess(AudioFrame*) override { journal_->Add("pre" + name_); }
  void Process(AudioFrame*) override { journal_->Add("process" + name_); }
  void OnDeviceStatusChanged(const AudioDeviceStatus& status) override { last_status = status; }
  void OnPowerSaveFeature(PowerSaveFeature, bool) override {}
  AudioDeviceStatus last_status;

 private:
  Journal* journal_;
  std::string name_;
};

class JournalPlayoutFilter : public AudioPlayoutFilter {
 public:
  explicit JournalPlayoutFilter(Journal* journal) : journal_(journal) {}
  void Process(AudioFrame* frame) override {
    journal_->Add("playout" + std::to_string(frame->sample_rate()));
  }

 private:
  Journal* journal_;
};

class JournalObserver : public PreprocessorObserver {
 public:
  explicit JournalObserver(Journal* journal) : journal_(journal) {}
  void OnCaptureAfter3A(const std::shared_ptr<AudioFrame>&) override { journal_->Add("after3a"); }
  void OnCaptureProcessed(const std::shared_ptr<AudioFrame>& frame) override {
    journal_->Add("processed");
    last_processed = frame;
  }
  std::shared_ptr<AudioFrame> last_processed;

 private:
  Journal* journal_;
};

class AudioPreprocessor2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    preprocessor_->Initialize();
    FlushPreprocessQueue();
  }
  void TearDown() override {
    preprocessor_.reset();
    FlushPreprocessQueue();
  }
  std::shared_ptr<AudioTrack> AddOutput(const std::string& id) {
    std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kVoicePublish, id);
    preprocessor_->AddOutputTrack(track->GetSharedHandle());
    return track;
  }

  Journal journal_;
  std::shared_ptr<JournalObserver> observer_ = std::make_shared<JournalObserver>(&journal_);
  std::shared_ptr<AudioPreprocessor2> preprocessor_ =
      std::make_shared<AudioPreprocessor2>(observer_, std::make_shared<AudioIOStatistics>());
};

TEST_F(AudioPreprocessor2Test, NormalisesTheFormatOfCaptureFrames) {
  struct Case {
    int32_t rate, channels, want_rate, want_channels;
  };
  const Case kCases[] = {{44100, 2, 48000, 2},
                         {8000, 1, 16000, 1},
                         {48000, 4, 48000, 2},
                         {16000, 1, 16000, 1},
                         {32000, 1, 48000, 1}};
  std::shared_ptr<AudioTrack> output = AddOutput("out");
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.rate);
    output->Clear();
    preprocessor_->PushCaptureFrame(Frame20Ms(test.rate, test.channels));
    FlushPreprocessQueue();
    std::shared_ptr<AudioFrame> frame = output->ReadFrame(20);
    ASSERT_TRUE(frame);
    EXPECT_EQ(test.want_rate, frame->sample_rate());
    EXPECT_EQ(test.want_channels, frame->channels());
    EXPECT_EQ(static_cast<size_t>(test.want_rate / 50 * test.want_channels * 2), frame->size());
  }
}

TEST_F(AudioPreprocessor2Test, RunsFiltersInPositionOrderWithEffectsLast) {
  std::vector<std::shared_ptr<JournalRecordFilter>> filters;
  for (int32_t position : {8, 6, 3, 1}) {
    filters.push_back(std::make_shared<JournalRecordFilter>(&journal_, position));
    preprocessor_->AddRecordFilter(position, filters.back());
  }
  std::shared_ptr<AudioTrack> first = AddOutput("first");
  std::shared_ptr<AudioTrack> second = AddOutput("second");
  preprocessor_->AddOutputTrack(first->GetSharedHandle());  // listed once
  EXPECT_EQ(2, preprocessor_->GetOutputTrackCount());
  preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
  FlushPreprocessQueue();
  EXPECT_EQ(std::vector<std::string>({"pre1", "pre3", "pre6", "pre8", "process1", "process3",
                                      "after3a", "process8", "process6", "processed"}),
            journal_.Take());
  EXPECT_TRUE(first->ReadFrame(20));
  EXPECT_TRUE(second->ReadFrame(20));

  // Removing a filter from another position does nothing.
  preprocessor_->RemoveRecordFilter(6, filters[0]);
  preprocessor_->RemoveRecordFilter(8, filters[0]);
  preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
  FlushPreprocessQueue();
  EXPECT_EQ(std::vector<std::string>({"pre1", "pre3", "pre6", "process1", "process3", "after3a",
                                      "process6", "processed"}),
            journal_.Take());
}

TEST_F(AudioPreprocessor2Test, FramesWithoutOutputTrackAreDropped) {
  preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
  FlushPreprocessQueue();
  EXPECT_TRUE(journal_.Take().empty());
  std::shared_ptr<AudioTrack> output = AddOutput("late");
  preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1, 7));
  FlushPreprocessQueue();
  std::shared_ptr<AudioFrame> frame = output->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(7, reinterpret_cast<const int16_t*>(frame->data())[0]);
  EXPECT_FALSE(output->ReadFrame(20));
  preprocessor_->RemoveOutputTrack(output->GetSharedHandle());
  EXPECT_EQ(0, preprocessor_->GetOutputTrackCount());
}

TEST_F(AudioPreprocessor2Test, StatusReachesRecordFilters) {
  auto filter = std::make_shared<JournalRecordFilter>(&journal_, 1);
  preprocessor_->AddRecordFilter(1, filter);
  std::shared_ptr<AudioTrack> output = AddOutput("out");
  struct Case {
    int32_t io_duration_ms;
    int32_t volume_type;
    bool chorus;
    bool voip;
  };
  const Case kCases[] = {{10, 2, true, true}, {20, 1, false, false}};
  for (const Case& test : kCases) {
    preprocessor_->SetIoDuration(test.io_duration_ms);
    preprocessor_->SetVoipMode(test.volume_type);
    preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
    FlushPreprocessQueue();
    EXPECT_EQ(test.chorus, filter->last_status.is_chorus_mode_enabled);
    EXPECT_EQ(test.voip, filter->last_status.is_VOIP_mode);
  }
  AudioDeviceParams params;
  params.source_type = 0;
  params.device.id = "mic-1";
  preprocessor_->OnDeviceStarted(params);
  FlushPreprocessQueue();
  EXPECT_TRUE(filter->last_status.is_capturing);
  EXPECT_STREQ("mic-1", filter->last_status.capture_device_id);
  preprocessor_->OnDeviceStopped(0);
  FlushPreprocessQueue();
  EXPECT_FALSE(filter->last_status.is_capturing);
}

TEST_F(AudioPreprocessor2Test, EchoReferenceFollowsReplacement) {
  preprocessor_->AddPlayoutFilter(1, std::make_shared<JournalPlayoutFilter>(&journal_));
  preprocessor_->PushPlayoutFrame(Frame20Ms(48000, 2));
  FlushPreprocessQueue();
  EXPECT_EQ(std::vector<std::string>({"playout48000"}), journal_.Take());

  std::shared_ptr<AudioTrack> external = CreateAudioTrack(AudioTrackType::kAecReference, "ext");
  preprocessor_->ReplaceAecReferenceTrack(external);
  FlushPreprocessQueue();
  preprocessor_->PushPlayoutFrame(Frame20Ms(48000, 2));  // ignored
  FlushPreprocessQueue();
  EXPECT_TRUE(journal_.Take().empty());
  external->GetSharedHandle()->WriteFrame(Frame20Ms(16000, 1));
  FlushPreprocessQueue();
  EXPECT_EQ(std::vector<std::string>({"playout16000"}), journal_.Take());

  preprocessor_->ReplaceAecReferenceTrack(nullptr);
  FlushPreprocessQueue();
  preprocessor_->PushPlayoutFrame(Frame20Ms(32000, 1));
  FlushPreprocessQueue();
  EXPECT_EQ(std::vector<std::string>({"playout32000"}), journal_.Take());
}

}  // namespace
}  // namespace mirava
