/*
 * Runs the audio preprocessor on its real dispatch queue and checks what reaches its filters,
 * observer and output tracks. A test pushes capture or playout frames, flushes the preprocessing
 * queue, and then reads the tracks or the shared journal of calls. Capture frames are brought to a
 * supported format, go through the record filters by position and end in the output tracks;
 * playout frames go to the playout filters as echo reference. The remaining tests cover device
 * status, power saving under a backlog and the sampling files. Without the flush a check could run
 * before the queue has done the work.
 */
#include "audio/engine2/io_service/preprocessor/audio_preprocessor2.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"
#include "audio/engine2/io_service/audio_io_event.h"
#include "audio/engine2/io_service/dsp_command_log.h"
#include "audio/engine2/statistics/audio_io_statistics.h"
#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/thread_biz_id.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

// A frame holds rate / 50 samples per channel: 320 for 16 kHz mono, which is 640 bytes, and 960
// for 48 kHz, so 1920 samples in stereo.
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
  // The event lives on this stack, and the wait keeps it alive until the posted task has signalled
  // it. The queue runs tasks in posting order, so everything posted earlier is done by then.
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
    // Moving the vector out leaves the member empty, so the next Take returns only what was added
    // since. The lock is needed because filters add entries on the preprocessing queue while the
    // test thread takes them.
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
  // Has no lock: it is written on the preprocessing queue and read by the test after a flush.
  AudioDeviceStatus last_status;

 private:
  Journal* journal_;
  std::string name_;
};

class JournalPlayoutFilter : public AudioPlayoutFilter {
 public:
  explicit JournalPlayoutFilter(Journal* journal) : journal_(journal) {}
  void Process(AudioFrame* frame) override {
    // The rate in the entry tells which source a reference frame came from, as the tests give each
    // source its own rate.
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

// A record filter that logs every frame it processes to a DSP command log,
// as the engine's DSP filter does.
class CommandLogFilter : public AudioRecordFilter {
 public:
  void PreProcess(AudioFrame*) override {}
  void Process(AudioFrame* frame) override {
    // The text "delay" becomes the last field of the logged line, which the sampling test looks
    // for.
    log_.OnProcessData(*frame, DspSettingsRecord(), DspCommandLog::kCapture, "delay");
  }
  void OnDeviceStatusChanged(const AudioDeviceStatus&) override {}
  void OnPowerSaveFeature(PowerSaveFeature, bool) override {}
  void SetSamplingInspector(std::shared_ptr<Audio3ASamplingInspector> inspector) override {
    log_.SetSamplingInspector(std::move(inspector));
  }

 private:
  DspCommandLog log_{0};
};

// The files of |folder| and their lines, each without its local-time
// prefix.
std::map<std::string, std::vector<std::string>> SamplingFiles(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> files;
  // Lists only the files directly in the folder, without descending into subfolders.
  base::FileEnumerator names(base::FilePath(folder), false, base::FileEnumerator::kEnumFiles);
  for (base::FilePath path = names.Next(); !path.empty(); path = names.Next()) {
    std::string text;
    EXPECT_TRUE(base::ReadFileToString(path, &text));
    std::vector<std::string>& lines = files[path.BaseName().value()];
    size_t start = 0;
    // Only lines ended by a newline count; a last piece without one is left out.
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      const std::string line = text.substr(start, end - start);
      // Cuts everything up to and including the first tab. Without a tab, find returns npos, and
      // npos + 1 wraps to 0, so the line stays whole.
      lines.push_back(line.substr(line.find('\t') + 1));
      start = end + 1;
    }
  }
  return files;
}

// The "ProcessRecordData" lines without their timestamp field, which the
// capture track sets (settings lines come and go with the log's 5 s full
// report).
std::vector<std::string> RecordLines(const std::vector<std::string>& lines) {
  std::vector<std::string> records;
  for (const std::string& line : lines) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("ProcessRecordData\t", 0) != 0)
      continue;
    // Fields: name, rate, channels, bytes, counter, timestamp, text.
    size_t timestamp = 0;
    // Moves to the fifth tab, the one in front of the timestamp. In name, 16000, 1, 640, 20,
    // timestamp, delay, that is the tab after the counter 20.
    for (int field = 0; field < 5 && timestamp != std::string::npos; ++field)
      timestamp = line.find('\t', timestamp + 1);
    const size_t text = line.find('\t', timestamp + 1);
    // Joins the part before the fifth tab to the part from the sixth, so the example becomes name,
    // 16000, 1, 640, 20, delay. A line with too few fields is kept whole and then shows up as a
    // mismatch.
    records.push_back(timestamp == std::string::npos || text == std::string::npos
                          ? line
                          : line.substr(0, timestamp) + line.substr(text));
  }
  return records;
}

class AudioPreprocessor2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    preprocessor_->Initialize();
    // Lets the tasks that Initialize may have posted finish before the test adds filters or
    // frames.
    FlushPreprocessQueue();
  }
  void TearDown() override {
    // Drops the fixture's reference first, then flushes, so tasks still queued run while the
    // journal and the observer exist.
    preprocessor_.reset();
    FlushPreprocessQueue();
  }
  // The preprocessor gets the track's shared handle to write to, while the test keeps the track
  // itself to read the frames back.
  std::shared_ptr<AudioTrack> AddOutput(const std::string& id) {
    std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kVoicePublish, id);
    preprocessor_->AddOutputTrack(track->GetSharedHandle());
    return track;
  }

  // Declared first and so destroyed last: the observer and the filters write to it through a raw
  // pointer.
  Journal journal_;
  std::shared_ptr<JournalObserver> observer_ = std::make_shared<JournalObserver>(&journal_);
  // Must come after observer_, which its initialiser passes on.
  std::shared_ptr<AudioPreprocessor2> preprocessor_ =
      std::make_shared<AudioPreprocessor2>(observer_, std::make_shared<AudioIOStatistics>());
};

TEST_F(AudioPreprocessor2Test, NormalisesTheFormatOfCaptureFrames) {
  struct Case {
    int32_t rate, channels, want_rate, want_channels;
  };
  // The rates 44100 and 32000 go up to 48000, 8000 goes up to 16000, and four channels become two.
  // The 16 kHz mono case shows that a supported format passes unchanged.
  const Case kCases[] = {{44100, 2, 48000, 2},
                         {8000, 1, 16000, 1},
                         {48000, 4, 48000, 2},
                         {16000, 1, 16000, 1},
                         {32000, 1, 48000, 1}};
  std::shared_ptr<AudioTrack> output = AddOutput("out");
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.rate);
    // Empties the track, so the read below can't return a frame of the case before.
    output->Clear();
    preprocessor_->PushCaptureFrame(Frame20Ms(test.rate, test.channels));
    FlushPreprocessQueue();
    std::shared_ptr<AudioFrame> frame = output->ReadFrame(20);
    ASSERT_TRUE(frame);
    EXPECT_EQ(test.want_rate, frame->sample_rate());
    EXPECT_EQ(test.want_channels, frame->channels());
    // The duration stays 20 ms: 44.1 kHz stereo comes out as 48000 / 50 * 2 samples of 2 bytes,
    // 3840 bytes in all.
    EXPECT_EQ(static_cast<size_t>(test.want_rate / 50 * test.want_channels * 2), frame->size());
  }
}

TEST_F(AudioPreprocessor2Test, RunsFiltersInPositionOrderWithEffectsLast) {
  std::vector<std::shared_ptr<JournalRecordFilter>> filters;
  // Added from the highest position to the lowest, so the expected order can only come from the
  // positions and not from the order of adding.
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
  // PreProcess goes through all positions upwards first. Process then runs 1 and 3, the observer
  // gets the frame after 3A, and the effects follow with 8 before 6.
  EXPECT_EQ(std::vector<std::string>({"pre1", "pre3", "pre6", "pre8", "process1", "process3",
                                      "after3a", "process8", "process6", "processed"}),
            journal_.Take());
  EXPECT_TRUE(first->ReadFrame(20));
  EXPECT_TRUE(second->ReadFrame(20));

  // Removing a filter from another position does nothing.
  preprocessor_->RemoveRecordFilter(6, filters[0]);
  // This is the position filters[0] was added at, so here the removal works: pre8 and process8 are
  // gone from the next journal, while position 6 still runs.
  preprocessor_->RemoveRecordFilter(8, filters[0]);
  preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
  FlushPreprocessQueue();
  EXPECT_EQ(std::vector<std::string>({"pre1", "pre3", "pre6", "process1", "process3", "after3a",
                                      "process6", "processed"}),
            journal_.Take());
}

// Tells of every power-save feature it is told about, as "<name> on|off"
// (on: the feature is listed, switched off to save power).
class PowerSaveJournalFilter : public AudioRecordFilter {
 public:
  void PreProcess(AudioFrame*) override {}
  void Process(AudioFrame*) override {}
  void OnDeviceStatusChanged(const AudioDeviceStatus&) override {}
  void OnPowerSaveFeature(PowerSaveFeature feature, bool listed) override {
    calls.push_back(PowerSaveFeatureToString(static_cast<int32_t>(feature)) +
                    (listed ? " on" : " off"));
  }
  std::vector<std::string> calls;  // preprocessing queue
};

// Raw capture piling up in the capture track (the queue held while 2 s
// arrive, 100 frames, then let go) makes the controller downgrade one
// feature per check, and recover the AI echo canceller once the backlog is
// gone and its level is no longer 120. Every change of the list reaches the
// record filters at positions 1, 4 and 7, each with the features of its
// position, and no other filter. Reset sends the list and the time spent
// with more than 1800 ms of backlog (10 frames of every 100) as event 38,
// and forgets both.
TEST_F(AudioPreprocessor2Test, PowerSaveChangesReachTheFiltersAndResetSumsThemUp) {
  struct Levels {
    // Both values are atomic because the environment's functions use them on the preprocessing
    // queue while the test thread may change the level.
    std::atomic<int64_t> now_ms{0};
    std::atomic<int32_t> aec_level{120};
  };
  auto levels = std::make_shared<Levels>();
  AudioPowerSaveController::Environment environment;
  // Each reading moves the clock by 21 s, more than the 20 s of warm-up and the 5 s between two
  // downgrades, so frames don't have to arrive in real time.
  environment.now_ms = [levels] { return levels->now_ms += 21000; };  // each check passes
  environment.restart_switch = [] { return 3; };                      // bit 1: power save on
  environment.adaptive_ans_mode = [] { return 0; };
  environment.aec_level = [levels] { return levels->aec_level.load(); };
  environment.ans_level = [] { return 0; };
  preprocessor_->SetPowerSaveEnvironmentForTesting(environment);
  std::map<int32_t, std::shared_ptr<PowerSaveJournalFilter>> filters;
  // Position 2 is the counter-check: its filter must hear nothing.
  for (int32_t position : {1, 2, 4, 7}) {
    filters[position] = std::make_shared<PowerSaveJournalFilter>();
    preprocessor_->AddRecordFilter(position, filters[position]);
  }
  struct Summaries {
    std::mutex lock;
    std::vector<std::string> texts;
  };
  auto summaries = std::make_shared<Summaries>();
  EventNotifier::Get(kAudioEngineEventFamily)
      ->AddObserver(kAudioEventPowerSaveSummary, "", summaries,
                    base::BindRepeating(
                        [](Summaries* summaries, uint64_t value) {
                          // The notifier's integer argument carries the address of the event. The
                          // text goes into a string of the list, so nothing refers to the event
                          // after the callback.
                          const auto* event =
                              reinterpret_cast<const AudioIOEvent*>(static_cast<uintptr_t>(value));
                          std::lock_guard<std::mutex> hold(summaries->lock);
                          summaries->texts.push_back(event->text);
                        },
                        summaries.get()));
  const auto pile_up = [&] {
    base::SyncEvent release;
    // Blocks the queue, so that the frames pushed next pile up in the capture track instead of
    // being processed one by one.
    GetDispatchQueue(kThreadBizIdAudioPreprocess)
        ->PostTask(FROM_HERE,
                   base::BindOnce([](base::SyncEvent* event) { event->Wait(); }, &release));
    // 100 frames of 20 ms make the backlog of 2000 ms.
    for (int i = 0; i < 100; ++i)
      preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
    // Must come before the flush, which would otherwise wait forever behind the blocked task. The
    // flush in turn keeps release alive until that task has returned.
    release.Signal();
    FlushPreprocessQueue();
  };
  const auto calls = [&](int32_t position) {
    std::vector<std::string> taken;
    // The filters write their lists on this queue, so they are swapped there too. The swap leaves
    // a list empty, and the next call returns only newer entries.
    queue_test::RunOn(GetDispatchQueue(kThreadBizIdAudioPreprocess).get(),
                      [&] { taken.swap(filters[position]->calls); });
    return taken;
  };

  // Howling processing, the AI echo canceller and voice beauty go, one per
  // check, while the backlog is above 1500 ms.
  pile_up();
  const std::vector<std::string> kDspOff = {"kDspAiec off", "kDspAins off", "kMusicDetect off",
                                            "kSceneDetect off"};
  const std::vector<std::string> kAiecOn = {"kDspAiec on", "kDspAins off", "kMusicDetect off",
                                            "kSceneDetect off"};
  // The list changes three times, and each change tells position 1 about all four of its features.
  // Howling processing goes first, which leaves them all off; the echo canceller is on from the
  // second change.
  std::vector<std::string> dsp = kDspOff;
  dsp.insert(dsp.end(), kAiecOn.begin(), kAiecOn.end());
  dsp.insert(dsp.end(), kAiecOn.begin(), kAiecOn.end());
  EXPECT_EQ(dsp, calls(1));
  // Howling processing is listed from the first change and repeated with the two later ones.
  EXPECT_EQ(
      (std::vector<std::string>{"kHowlingProcess on", "kHowlingProcess on", "kHowlingProcess on"}),
      calls(4));
  // Voice beauty is the last to go, so only the third change turns it on.
  EXPECT_EQ((std::vector<std::string>{"kVoiceBeauty off", "kVoiceBeauty off", "kVoiceBeauty on"}),
            calls(7));
  EXPECT_TRUE(calls(2).empty());

  // With the level down, the echo canceller comes back when the backlog is
  // gone; nothing else does.
  levels->aec_level = 0;
  // Howling processing and voice beauty are already listed and the level keeps the echo canceller
  // off the list, so its recovery is the single change of this round.
  pile_up();
  EXPECT_EQ(kDspOff, calls(1));
  EXPECT_EQ(std::vector<std::string>{"kHowlingProcess on"}, calls(4));
  EXPECT_EQ(std::vector<std::string>{"kVoiceBeauty on"}, calls(7));
  // With the two rounds above this makes 25, and 25 rounds * 10 frames * 20 ms give the 5000 ms
  // expected in the summary.
  for (int i = 0; i < 23; ++i)
    pile_up();
  EXPECT_TRUE(calls(1).empty());  // no change since

  preprocessor_->Reset();
  FlushPreprocessQueue();
  // The empty task waits behind whatever the flushed work has posted to the main queue, so the
  // summary's observer has run before the texts are compared.
  queue_test::RunOn(GetMainDispatchQueue().get(), [] {});
  // Nothing listed and no backlog: a second Reset says nothing.
  preprocessor_->Reset();
  FlushPreprocessQueue();
  queue_test::RunOn(GetMainDispatchQueue().get(), [] {});
  // The observer's callback adds texts under the same lock.
  std::lock_guard<std::mutex> hold(summaries->lock);
  // The echo canceller is missing because it had recovered before the Reset. The single entry also
  // shows that the second Reset sent nothing.
  EXPECT_EQ((std::vector<std::string>{
                "All power save features:kHowlingProcess|kVoiceBeauty|TotalOverflowDuration:5000"}),
            summaries->texts);
}

TEST_F(AudioPreprocessor2Test, FramesWithoutOutputTrackAreDropped) {
  preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
  FlushPreprocessQueue();
  // Without an output track the frame reaches not even the observer.
  EXPECT_TRUE(journal_.Take().empty());
  std::shared_ptr<AudioTrack> output = AddOutput("late");
  // The value 7 marks this frame, as the dropped one carried the default of 1000.
  preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1, 7));
  FlushPreprocessQueue();
  std::shared_ptr<AudioFrame> frame = output->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(7, reinterpret_cast<const int16_t*>(frame->data())[0]);
  // Only one frame is there to read, so the earlier one was not kept for a track added later.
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
  // The chorus flag follows the IO duration, on for 10 ms and off for 20 ms; the VOIP flag follows
  // the volume type, on for 2 and off for 1.
  const Case kCases[] = {{10, 2, true, true}, {20, 1, false, false}};
  for (const Case& test : kCases) {
    preprocessor_->SetIoDuration(test.io_duration_ms);
    preprocessor_->SetVoipMode(test.volume_type);
    preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
    FlushPreprocessQueue();
    // Each case sets both flags the other way round, so a status left over from the first would
    // fail in the second.
    EXPECT_EQ(test.chorus, filter->last_status.is_chorus_mode_enabled);
    EXPECT_EQ(test.voip, filter->last_status.is_VOIP_mode);
  }
  AudioDeviceParams params;
  params.source_type = 0;
  params.device.id = "mic-1";
  // No frame is pushed after this, so the status has to reach the filter without one, both here
  // and on the stop below.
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
  // Makes sure the replacement has taken effect before the next playout frame is pushed.
  FlushPreprocessQueue();
  preprocessor_->PushPlayoutFrame(Frame20Ms(48000, 2));  // ignored
  FlushPreprocessQueue();
  EXPECT_TRUE(journal_.Take().empty());
  // Frames written to the external track reach the playout filters without PushPlayoutFrame; 16
  // kHz tells them from the ignored frame at 48 kHz.
  external->GetSharedHandle()->WriteFrame(Frame20Ms(16000, 1));
  FlushPreprocessQueue();
  EXPECT_EQ(std::vector<std::string>({"playout16000"}), journal_.Take());

  // A null track brings the pushed playout frames back as the reference.
  preprocessor_->ReplaceAecReferenceTrack(nullptr);
  FlushPreprocessQueue();
  preprocessor_->PushPlayoutFrame(Frame20Ms(32000, 1));
  FlushPreprocessQueue();
  // The frame arrives at 32 kHz, so the reference isn't brought to 48 kHz as a capture frame would
  // be.
  EXPECT_EQ(std::vector<std::string>({"playout32000"}), journal_.Take());
}

// The 3A sampling switch: on with a folder, the record filters' command
// logs also go to "a_3a_s_<network time>.dat" there, written on the
// low-priority queue; off, nothing more is written. A filter added while
// sampling is on is attached, a removed one detached; another folder starts
// a file of its own.
TEST_F(AudioPreprocessor2Test, SamplingWritesTheFiltersCommandLogsIntoTheFolder) {
  const std::string kFile = "a_3a_s_1700000000123456.dat";
  test_support::TempFolder first_folder;
  test_support::TempFolder second_folder;
  Audio3ASamplingInspector::Environment environment;
  // The fixed time makes the file name predictable: its digits are the number in kFile, and both
  // folders get a file of that name.
  environment.ntp_time_us = [] { return int64_t{1700000000123456}; };
  preprocessor_->SetSamplingEnvironmentForTesting(environment);
  auto dsp = std::make_shared<CommandLogFilter>();
  preprocessor_->AddRecordFilter(1, dsp);
  std::shared_ptr<AudioTrack> output = AddOutput("out");
  auto push = [&](int frames) {
    for (int i = 0; i < frames; ++i)
      preprocessor_->PushCaptureFrame(Frame20Ms(16000, 1));
    // This flush has to come first: filters log on the preprocessing queue, and only after that
    // can a task on the low-priority queue stand behind their lines.
    FlushPreprocessQueue();
    // The file work, behind the lines just posted.
    base::SyncEvent done;
    GetLowPriorityDispatchQueue()->PostTask(
        FROM_HERE, base::BindOnce([](base::SyncEvent* event) { event->Signal(); }, &done));
    done.Wait();
  };

  push(1);  // before sampling: no file
  EXPECT_TRUE(SamplingFiles(first_folder.path()).empty());
  preprocessor_->Enable3ASampling(true, first_folder.path());
  push(3);
  std::map<std::string, std::vector<std::string>> files = SamplingFiles(first_folder.path());
  ASSERT_EQ(1u, files.size());
  ASSERT_EQ(kFile, files.begin()->first);
  // The log's capture counter runs from the filter's first frame.
  EXPECT_EQ(std::vector<std::string>({"ProcessRecordData\t16000\t1\t640\t20\tdelay",
                                      "ProcessRecordData\t16000\t1\t640\t40\tdelay",
                                      "ProcessRecordData\t16000\t1\t640\t60\tdelay"}),
            RecordLines(files[kFile]));
  EXPECT_TRUE(preprocessor_->Is3ASamplingEnabled());

  preprocessor_->Enable3ASampling(false, first_folder.path());
  push(2);
  // Compares names and complete lines, so even a settings line written after switching off would
  // fail here.
  EXPECT_EQ(files, SamplingFiles(first_folder.path()));
  EXPECT_FALSE(preprocessor_->Is3ASamplingEnabled());

  preprocessor_->Enable3ASampling(true, second_folder.path());
  // Added while sampling is already on, so it has to receive the inspector when it joins.
  auto late = std::make_shared<CommandLogFilter>();
  preprocessor_->AddRecordFilter(3, late);
  push(1);
  files = SamplingFiles(second_folder.path());
  ASSERT_EQ(1u, files.count(kFile));
  EXPECT_EQ(2u, RecordLines(files[kFile]).size());  // one line of each filter
  preprocessor_->RemoveRecordFilter(3, late);
  push(1);
  // Two lines were there and only the filter at position 1 adds one; with the removed filter still
  // attached there would be four.
  EXPECT_EQ(3u, RecordLines(SamplingFiles(second_folder.path())[kFile]).size());
  EXPECT_EQ(1u, SamplingFiles(first_folder.path()).size());
  // Sampling ends while the folders and filters of this test are still in scope.
  preprocessor_->Enable3ASampling(false, "");
  FlushPreprocessQueue();
}

}  // namespace
}  // namespace mirava
