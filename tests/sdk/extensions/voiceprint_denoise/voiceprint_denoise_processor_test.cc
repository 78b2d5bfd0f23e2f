/*
 * Runs audio through the two voiceprint processors and checks what comes out. The realtime one
 * delays the sound and mutes stretches that are not the target's; the timeline one leaves the
 * sound alone, records whose stretch is whose and later filters recognised words by it. The
 * fixture installs a model file manager for the whole process, so it must be in place before a
 * processor is created and taken out again afterwards. Model answers arrive on the common dispatch
 * queue, which is drained before a test goes on, so that the model's outcome is settled before the
 * first frame.
 */
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_denoise_realtime_processor.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_denoise_timeline_processor.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"
#include "tests/sdk/extensions/voiceprint_denoise/voiceprint_test_support.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace sonaric {
namespace {

// Runs what the common dispatch queue (where model files are answered) has
// queued.
void DrainCommonQueue() {
  // The signal is queued behind the tasks already there, so the wait ends after they have run. It
  // also keeps |done| alive on this stack until the task has used it. Called from the common queue
  // itself, this would wait for ever.
  base::SyncEvent done;
  mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
      ->PostTaskDirect(FROM_HERE, base::BindOnce(&base::SyncEvent::Signal, &done));
  done.Wait();
}

// Runs |input| (interleaved at |rate| and |channels|) through |processor|
// in 20 ms frames; the output.
std::vector<int16_t> RunFrames(VoiceprintDenoiseProcessor* processor,
                               const std::vector<int16_t>& input,
                               int32_t rate,
                               int32_t channels,
                               int64_t* time_ms) {
  // Counts values, not samples per channel: 320 for 16 kHz mono and 1920 for 48 kHz stereo. The
  // rate should be a multiple of 50, since the division drops any remainder.
  const size_t chunk = static_cast<size_t>(rate / 50 * channels);
  std::vector<int16_t> output;
  for (size_t k = 0; k < input.size(); k += chunk) {
    // The last frame may be shorter than 20 ms.
    const size_t n = std::min(chunk, input.size() - k);
    mirava::AudioFrame frame;
    frame.SetData(input.data() + k, n * sizeof(int16_t));
    frame.set_sample_rate(rate);
    frame.set_channels(channels);
    // The time given is that of the frame's first sample. It moves on afterwards through the
    // caller's pointer, so a second call with the same variable continues the clock.
    processor->Process(&frame, *time_ms);
    *time_ms += static_cast<int64_t>(n / channels) * 1000 / rate;
    // The processor works on the frame in place, so data and size are read again after the call.
    const int16_t* out = reinterpret_cast<const int16_t*>(frame.data());
    output.insert(output.end(), out, out + frame.size() / sizeof(int16_t));
  }
  return output;
}

// What |processor| drains, as samples; |rate| and |channels| checked.
std::vector<int16_t> Drained(VoiceprintDenoiseProcessor* processor,
                             int32_t rate,
                             int32_t channels) {
  mirava::AudioFrame tail;
  processor->Drain(&tail);
  // An empty drain is a valid answer, and the rate and channels of such a frame are not checked.
  if (tail.size() > 0) {
    EXPECT_EQ(tail.sample_rate(), rate);
    EXPECT_EQ(tail.channels(), channels);
  }
  const int16_t* samples = reinterpret_cast<const int16_t*>(tail.data());
  return std::vector<int16_t>(samples, samples + tail.size() / sizeof(int16_t));
}

// The first index in [from, to) where |output| is not |input| delayed by
// |delay| values (zeros before the input starts), or -1.
int64_t FirstMismatch(const std::vector<int16_t>& output,
                      const std::vector<int16_t>& input,
                      size_t delay,
                      size_t from,
                      size_t to) {
  // With a delay of 9600, output[9600] must equal input[0] and everything before it must be 0.
  // |delay| counts interleaved values, so both channels are included. |to| may not go past the
  // output's end or more than |delay| beyond the input's.
  for (size_t i = from; i < to; ++i) {
    const int16_t expected = i < delay ? 0 : input[i - delay];
    if (output[i] != expected)
      return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t FirstNonZero(const std::vector<int16_t>& output, size_t from, size_t to) {
  // A result of -1 means the whole range is silent, which is how the tests recognise muting.
  for (size_t i = from; i < to; ++i) {
    if (output[i] != 0)
      return static_cast<int64_t>(i);
  }
  return -1;
}

class VoiceprintProcessorTest : public testing::Test {
 protected:
  void SetUp() override {
    voiceprint_test::MakeSpeakerModel(folder_.path());
    voiceprint_test::MakeVoices(folder_.path());
    models_ = std::make_unique<ServedModelFolders>(base::FilePath(Path("served")));
    models_->Sign(kModelAiSpeakerVerification, base::FilePath(folder_.path()));
    // The manager is global, and a processor asks it for the model while being created, so it is
    // installed before any test body runs.
    SetModelFileManagerForTesting(models_->manager());
  }
  // Runs before the fixture's members are destroyed, so the global pointer is cleared while the
  // manager still exists.
  void TearDown() override { SetModelFileManagerForTesting(nullptr); }
  std::string Path(const char* name) const { return folder_.path() + "/" + name; }
  // Makes the processor of |type|, whose speaker model is the test's folder
  // (|with_model|) or one that is missing; its report handled.
  std::shared_ptr<VoiceprintDenoiseProcessor> Created(int32_t type, bool with_model) {
    // The binding decides how the request is answered, so it has to come before the processor is
    // created.
    models_->manager()->BindExternalModelFile(kModelAiSpeakerVerification,
                                              with_model ? folder_.path() : Path("missing"));
    const int32_t asked = models_->request_count();
    std::shared_ptr<VoiceprintDenoiseProcessor> processor = CreateVoiceprintDenoiseProcessor(type);
    // Waits for the model's answer, good or bad. Without this, it could arrive in the middle of
    // the audio and change the decisions from one run to the next.
    DrainCommonQueue();
    // Creating a processor makes exactly one request, also when the model is missing.
    EXPECT_EQ(models_->request_count(), asked + 1);
    return processor;
  }
  // A started realtime processor enrolled on target.wav, its model given.
  std::shared_ptr<VoiceprintDenoiseProcessor> StartedRealtime(bool with_model = true) {
    // Type 0 is the realtime processor, type 1 the timeline one.
    std::shared_ptr<VoiceprintDenoiseProcessor> processor = Created(0, with_model);
    VoiceprintDenoiseConfig config;
    config.voiceprint_file_path = Path("target.wav");
    processor->SetConfig(config);
    processor->Start();
    return processor;
  }

  test_support::TempFolder folder_;
  std::unique_ptr<ServedModelFolders> models_;
};

TEST_F(VoiceprintProcessorTest, RealtimeDelaysTheTargetAndMutesTheOtherSpeaker) {
  // stream.wav: 3 s of the target, 3 s of the other speaker, 3 s of the
  // target. Checked over the middle second of each stretch, in output
  // time (input time plus the 600 ms delay).
  struct Case {
    int32_t rate;
    int32_t channels;
    size_t delay_per_channel;
  };
  // 600 ms are 16000 * 0.6 = 9600 and 48000 * 0.6 = 28800 samples per channel. The second row also
  // takes the processor through a rate and channel count that differ from the recording's.
  const Case kCases[] = {{16000, 1, 9600}, {48000, 2, 28800}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
    std::string input_path = Path("stream.wav");
    if (c.rate != 16000) {
      input_path = Path("stream-converted.wav");
      int exit_code = -1;
      // With -D sox adds no dither, so the converted file has no random noise in it.
      test_support::RunCommand("sox -D " + Path("stream.wav") + " -r " + std::to_string(c.rate) +
                                   " -c " + std::to_string(c.channels) + " " + input_path,
                               "", &exit_code);
      ASSERT_EQ(exit_code, 0);
    }
    const std::vector<int16_t> input = voiceprint_test::ReadWav(input_path).samples;
    std::shared_ptr<VoiceprintDenoiseProcessor> processor = StartedRealtime();
    EXPECT_FALSE(processor->NeedsWordInfo());
    int64_t time_ms = 0;
    const std::vector<int16_t> output =
        RunFrames(processor.get(), input, c.rate, c.channels, &time_ms);
    // The delay does not shorten the output: zeros come first, and the last 600 ms stay inside
    // until they are drained.
    ASSERT_EQ(output.size(), input.size());
    const size_t per_second = static_cast<size_t>(c.rate) * c.channels;
    const size_t delay = c.delay_per_channel * c.channels;
    ASSERT_EQ(delay * 10, per_second * 6) << "600 ms";
    const auto at = [&](double seconds) { return static_cast<size_t>(seconds * per_second); };
    // The target's first stretch, 0 to 3 s, leaves at 0.6 to 3.6 s, and its middle second is 1.6
    // to 2.6 s. The other two ranges follow 3 s and 6 s later. The edges are left out because the
    // decision turns there.
    EXPECT_EQ(FirstMismatch(output, input, delay, at(1.6), at(2.6)), -1);
    EXPECT_EQ(FirstNonZero(output, at(4.6), at(5.6)), -1);
    EXPECT_EQ(FirstMismatch(output, input, delay, at(7.6), at(8.6)), -1);
    // The stream ends with the target: its last 600 ms are drained as fed,
    // once.
    const std::vector<int16_t> tail = Drained(processor.get(), c.rate, c.channels);
    EXPECT_TRUE(tail == std::vector<int16_t>(input.end() - delay, input.end()));
    // The first drain emptied the line, so a second one has nothing to give.
    EXPECT_TRUE(Drained(processor.get(), c.rate, c.channels).empty());
    processor->Stop();
  }
}

TEST_F(VoiceprintProcessorTest, DrainGivesTheHeldAudioThroughTheLastDecision) {
  const std::vector<int16_t> stream = voiceprint_test::ReadWav(Path("stream.wav")).samples;
  const size_t kDelay = 9600;
  struct Case {
    const char* name;
    bool with_model;
    size_t fed;  // samples of stream.wav
    bool silenced;
  };
  // Without a model the decision stays target, so those rows test the delay line alone, whoever is
  // speaking.
  const Case kCases[] = {
      // 3 s of the target, then 3 s of the other speaker: muted by then.
      {"other speaker at the end", true, 6 * 16000, true},
      {"no model: the target", false, 6 * 16000, false},
      // Shorter than the delay: the line's zeros, then all of the audio.
      {"less than the delay", false, 4000, false},
      {"nothing fed", true, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<VoiceprintDenoiseProcessor> processor = StartedRealtime(c.with_model);
    const std::vector<int16_t> input(stream.begin(), stream.begin() + c.fed);
    int64_t time_ms = 0;
    std::vector<int16_t> output = RunFrames(processor.get(), input, 16000, 1, &time_ms);
    const std::vector<int16_t> tail = Drained(processor.get(), 16000, 1);
    // Before the first frame there is no held audio, and the drain gives nothing rather than 600
    // ms of zeros.
    if (c.fed == 0) {
      EXPECT_TRUE(tail.empty());
    } else if (c.silenced) {
      // Muting replaces the samples but keeps their number, so the tail has its full length.
      ASSERT_EQ(tail.size(), kDelay);
      EXPECT_EQ(FirstNonZero(tail, 0, kDelay), -1);
      // The held part of the input is not silent itself, so the zeros above come from the
      // decision.
      EXPECT_NE(FirstNonZero(input, input.size() - kDelay, input.size()), -1);
    } else {
      // Everything fed leaves, 600 ms late.
      output.insert(output.end(), tail.begin(), tail.end());
      // For 4000 samples fed, the output is 4000 zeros and the tail is 5600 zeros followed by the
      // 4000 samples: 13600 in all, which is the input plus the delay.
      ASSERT_EQ(output.size(), input.size() + kDelay);
      EXPECT_EQ(FirstMismatch(output, input, kDelay, 0, output.size()), -1);
    }
    EXPECT_TRUE(Drained(processor.get(), 16000, 1).empty());
    // A frame after the drain begins anew behind a line of zeros.
    if (c.fed > 0 && !c.silenced) {
      // Left out for the muted case, where the output would depend on the decision and not just on
      // the delay. The clock runs on from the first pass.
      const std::vector<int16_t> again = RunFrames(processor.get(), input, 16000, 1, &time_ms);
      EXPECT_EQ(FirstMismatch(again, input, kDelay, 0, again.size()), -1);
    }
    processor->Stop();
    EXPECT_TRUE(Drained(processor.get(), 16000, 1).empty()) << "not started";
  }

  // The timeline processor holds nothing back.
  std::shared_ptr<VoiceprintDenoiseProcessor> timeline = CreateVoiceprintDenoiseProcessor(1);
  timeline->Start();
  int64_t time_ms = 0;
  // A second of audio goes in first, so that the empty drain is not merely that of an unused
  // processor.
  RunFrames(timeline.get(), std::vector<int16_t>(stream.begin(), stream.begin() + 16000), 16000, 1,
            &time_ms);
  EXPECT_TRUE(Drained(timeline.get(), 16000, 1).empty());
  timeline->Stop();
}

TEST_F(VoiceprintProcessorTest,
       RealtimeWithoutVoiceprintPassesTheAudioDelayedAndRebuildsOnARateChange) {
  // No model: the decision stays target, so the output is the input delayed.
  std::shared_ptr<VoiceprintDenoiseProcessor> processor = StartedRealtime(/*with_model=*/false);
  // The first ramp holds only positive values and the second only negative ones, with no 0 in
  // either. The delay line's zeros can therefore be told from audio, and anything left over from
  // the first rate would show up in the second.
  std::vector<int16_t> first(16000), second(8000);
  for (size_t i = 0; i < first.size(); ++i)
    first[i] = static_cast<int16_t>(i % 2000 + 1);
  for (size_t i = 0; i < second.size(); ++i)
    second[i] = static_cast<int16_t>(-static_cast<int32_t>(i % 3000) - 1);
  int64_t time_ms = 0;
  const std::vector<int16_t> out_first = RunFrames(processor.get(), first, 16000, 1, &time_ms);
  // Of the 16000 values, 9600 are the line's zeros and the other 6400 are the start of the input.
  EXPECT_EQ(FirstMismatch(out_first, first, 9600, 0, first.size()), -1);
  // 8 kHz: a new delay line of 4800 zeros, nothing of the 16 kHz audio.
  const std::vector<int16_t> out_second = RunFrames(processor.get(), second, 8000, 1, &time_ms);
  EXPECT_EQ(FirstMismatch(out_second, second, 4800, 0, second.size()), -1);

  // A stray window is held at 10 s: the line holds 5 s plus 100 ms.
  VoiceprintDenoiseConfig huge;
  huge.infer_window_size_ms = 2000000000;
  processor->SetConfig(huge);
  // The processor is still running; starting it again makes the new window count.
  processor->Start();
  std::vector<int16_t> third(6 * 16000);
  for (size_t i = 0; i < third.size(); ++i)
    third[i] = static_cast<int16_t>(i % 5000 + 7);
  // The delay is half the window plus 100 ms: 5100 ms * 16 = 81600 samples. Six seconds are 96000,
  // so 14400 samples of audio still come out to be compared. The usual 1000 ms window gives 600 ms
  // in the same way.
  const std::vector<int16_t> out_third = RunFrames(processor.get(), third, 16000, 1, &time_ms);
  EXPECT_EQ(FirstMismatch(out_third, third, 81600, 0, third.size()), -1);

  // Not started: frames pass untouched.
  processor->Stop();
  const std::vector<int16_t> untouched = RunFrames(processor.get(), first, 16000, 1, &time_ms);
  EXPECT_TRUE(untouched == first);
  // Starts with another text, so the check shows that FilterText really wrote. The realtime
  // processor needs no word list and passes the text on.
  std::string out = "x";
  EXPECT_TRUE(processor->FilterText(nullptr, 0, 0, 0, true, "kept as it is", out));
  EXPECT_EQ(out, "kept as it is");
}

TEST_F(VoiceprintProcessorTest, TimelineLeavesTheAudioAndLabelsItsTimes) {
  std::shared_ptr<VoiceprintDenoiseProcessor> base_processor = Created(1, true);
  // The cast relies on type 1 being this class; the test needs it for timeline().
  auto* processor = static_cast<VoiceprintDenoiseTimelineProcessor*>(base_processor.get());
  EXPECT_TRUE(processor->NeedsWordInfo());
  VoiceprintDenoiseConfig config;
  config.voiceprint_file_path = Path("target.wav");
  processor->SetConfig(config);
  processor->Start();
  const std::vector<int16_t> input = voiceprint_test::ReadWav(Path("stream.wav")).samples;
  // Starts at 0 like the recording, so the times below can be worked out from positions in
  // stream.wav.
  int64_t time_ms = 0;
  const std::vector<int16_t> output = RunFrames(processor, input, 16000, 1, &time_ms);
  EXPECT_TRUE(output == input);
  // Stretches in the timeline's time (input time less 600 ms): the other
  // speaker from about 3.9 s to about 5.4 s.
  const std::vector<TargetSegment> timeline = processor->timeline();
  // Lists the stretches in the failure message, for instance "0 T 3900 N 5400 T ".
  std::string shape;
  for (const TargetSegment& segment : timeline)
    shape += std::to_string(segment.start_ms) + (segment.is_target ? " T " : " N ");
  SCOPED_TRACE(shape);
  ASSERT_EQ(timeline.size(), 3u);
  // The first frames would fall before 0 once 600 ms are taken off, but the timeline begins at 0.
  EXPECT_EQ(timeline[0].start_ms, 0);
  // The last frame starts at 8980 ms, and less 600 ms that is 8380.
  EXPECT_EQ(timeline.back().end_ms, 9000 - 20 - 600);
  EXPECT_TRUE(timeline[0].is_target);
  EXPECT_FALSE(timeline[1].is_target);
  EXPECT_TRUE(timeline[2].is_target);
  // The sixth inference on the other voice alone comes at about 4.5 s and the first with the
  // target again at about 6 s. Less 600 ms, these are 3.9 and 5.4 s. The bounds are wide, so that
  // a small shift in the similarities does not matter.
  EXPECT_GT(timeline[1].start_ms, 3000);
  EXPECT_LT(timeline[1].start_ms, 4500);
  EXPECT_GT(timeline[1].end_ms, 5000);
  EXPECT_LT(timeline[1].end_ms, 6000);
  processor->Stop();
}

TEST(VoiceprintTimelineTest, WordsOutsideTheTargetStretchesAreDropped) {
  // No speaker model: the processor's request fails.
  test_support::TempFolder none;
  ServedModelFolders models(base::FilePath(none.path()));
  // Has to come before the processor below, which asks for its model while being constructed.
  SetModelFileManagerForTesting(models.manager());
  // It is never started: Record builds the timeline without audio or decisions, so the stretches
  // have exact bounds.
  VoiceprintDenoiseTimelineProcessor processor;
  // [0, 3000) target, [3000, 6000) other, [6000, 9000) target.
  processor.Record(3000, true, 0.9f);
  // Record carries the current stretch up to the given time. A different decision at that same
  // time opens the next stretch there, so no gap is left at 3000 or 6000.
  processor.Record(3000, false, 0.1f);
  processor.Record(6000, false, 0.1f);
  processor.Record(6000, true, 0.9f);
  processor.Record(9000, true, 0.9f);
  ASSERT_EQ(processor.timeline().size(), 3u);

  // Result times run 500 ms ahead of the timeline's.
  const char kWords[] = R"([
      {"word": "kept", "start_time": 1000, "end_time": 1500},
      {"word": "dropped", "start_time": 4000, "end_time": 4500},
      {"word": "straddling", "start_time": 2800, "end_time": 3200},
      {"word": "untimed"},
      {"word": "half-timed", "start_time": 1000},
      {"word": "negative", "start_time": -1, "end_time": 1000},
      7, "text", null, {"start_time": 1000, "end_time": 1200},
      {"word": "late", "start_time": 7000.5, "end_time": 7100},
      {"word": "beyond", "start_time": 99999999999999999, "end_time": 99999999999999999}
  ])";
  // The size is that of an array with a closing zero, which is not part of the JSON.
  std::optional<base::Value> words = base::JsonReader::Read(kWords, sizeof(kWords) - 1);
  ASSERT_TRUE(words);
  const base::Value empty_list(base::Value::Type::kList);
  struct Case {
    const char* name;
    const base::Value* word_list;
    int32_t seg_start, seg_end, offset;
    bool result;
    std::string out;
  };
  // A word lies at its own time plus the offset, less 500 ms. With offset 500 "dropped" stays at
  // 4000 to 4500, in the other speaker's stretch, and goes. With 3500 it moves to 7000 and stays,
  // while "kept" moves to 4000 and goes. A word that touches a target stretch is kept, as is one
  // later than the whole timeline. Entries without a word or without two valid times add nothing.
  const Case kCases[] = {
      {"words by their stretches", &*words, 500, 9500, 500, true, "keptstraddlinglatebeyond"},
      {"the offset moves the words", &*words, 3500, 9500, 3500, true,
       "droppedstraddlinglatebeyond"},
      {"no word_list", nullptr, 500, 9500, 500, true, ""},
      {"an empty word_list", &empty_list, 500, 9500, 500, true, ""},
      {"no stretch overlaps", &*words, 200000, 201000, 200000, false, "the text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "the text";
    // Two results look alike but differ: true with an empty text means that no word was left,
    // false that no recorded stretch overlaps the segment, and then the text stays as it was.
    EXPECT_EQ(
        processor.FilterText(c.word_list, c.seg_start, c.seg_end, c.offset, true, "the text", out),
        c.result);
    EXPECT_EQ(out, c.out);
  }

  // Stretches that end more than two minutes before the latest end go.
  processor.Record(126000, true, 0.9f);
  // The limit is 126000 - 120000 = 6000. The first stretch ended at 3000 and goes; the second
  // ended exactly at 6000, which is not more than two minutes before, and stays.
  std::vector<TargetSegment> pruned = processor.timeline();
  ASSERT_EQ(pruned.size(), 2u);
  EXPECT_EQ(pruned[0].start_ms, 3000);
  // One millisecond later the limit is 6001, and the stretch that ended at 6000 goes too. The last
  // one is only made longer, keeping its start at 6000.
  processor.Record(126001, true, 0.9f);
  pruned = processor.timeline();
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].start_ms, 6000);
  EXPECT_EQ(pruned[0].end_ms, 126001);
  // Clears the global pointer while |models|, which owns the manager, is still in scope.
  SetModelFileManagerForTesting(nullptr);
}

}  // namespace
}  // namespace sonaric
