#include "src/delay/delay_aligner.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/zel_log.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = 960;  // 20 ms at 48 kHz

struct LogLine {
  int32_t event;
  std::string text;
};

void CollectLine(void* context, int32_t event, const char* text) {
  static_cast<std::vector<LogLine>*>(context)->push_back({event, text});
}

class DelayAlignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZelSetLogDelegate(&CollectLine, &lines_);
    aligner_ = ZelDelayAligner_Create(kRate, 1, 0);
    ASSERT_NE(aligner_, nullptr);
  }
  void TearDown() override {
    ZelDelayAligner_Free(aligner_);
    ZelSetLogDelegate(nullptr, nullptr);
  }

  // A playout frame whose samples all carry its number.
  void PushFar(int16_t number) {
    const std::vector<int16_t> frame(kFrame, number);
    ZelDelayAligner_PushFarEnd(aligner_, frame.data(), kRate, 1, kFrame);
  }
  // A silent capture frame (the estimator then keeps its delay); answers
  // the far frame it was given.
  std::vector<int16_t> ProcessNear() {
    const std::vector<int16_t> frame(kFrame, 0);
    std::vector<int16_t> far_out(1920, -1);
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t frames = 0;
    ZelDelayAligner_Process(aligner_, frame.data(), kRate, 1, kFrame, far_out.data(), &rate,
                            &channels, &frames);
    EXPECT_EQ(rate, kRate);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(frames, kFrame);
    far_out.resize(kFrame);
    return far_out;
  }
  size_t CountEvents(int32_t event) const {
    size_t count = 0;
    for (const LogLine& line : lines_)
      count += line.event == event ? 1 : 0;
    return count;
  }

  std::vector<LogLine> lines_;
  ZelDelayAligner* aligner_ = nullptr;
};

TEST_F(DelayAlignerTest, CompensationFollowsTheDelayInWholeFramesAndRisesOnlyInBigSteps) {
  // Each step sets the estimator's delay, runs one frame and reads the
  // compensation (samples at 48 kHz, n = 960, limit = 1920).
  struct Step {
    int32_t mode;
    float delay_ms;
    int32_t compensation;
    bool changed;
  };
  const Step kSteps[] = {
      {0, 0.0f, 0, false},      // w = max(0, 0 - 0 - 960) = 0
      {0, 100.0f, 3840, true},  // d = 4800: w = 4800 - 0 - 960, a rise of 3840
      {0, 57.0f, 960, true},    // d = 2736: w = 2736 - 816 - 960 = 960, drops at once
      {0, 77.0f, 960, false},   // w = 1920: a rise of 960 (< 40 ms) is not taken
      {0, 97.0f, 2880, true},   // w = 2880: a rise of exactly 1920 is taken
      {0, 0.0f, 0, true},       // drops at once
      {1, 57.0f, 1920, true},   // mode 1: w = 2736 - 816, no frame subtracted
  };
  PushFar(1);
  for (const Step& step : kSteps) {
    SCOPED_TRACE("mode " + std::to_string(step.mode) + ", delay " + std::to_string(step.delay_ms) +
                 " ms");
    ZelDelayAligner_SetCompensationMode(aligner_, step.mode);
    ZelDelayAligner_SetInitialDelay(aligner_, step.delay_ms);
    PushFar(2);
    ProcessNear();
    float delay_ms = -1.0f;
    int32_t changed = -1;
    ZelDelayAligner_GetDelayMs(aligner_, &delay_ms);
    ZelDelayAligner_GetChangedState(aligner_, &changed);
    EXPECT_FLOAT_EQ(delay_ms, step.delay_ms);
    EXPECT_EQ(aligner_->compensation, step.compensation);
    EXPECT_EQ(changed, step.changed ? 1 : 0);
    // d - w stays within 40 ms in every step, so the alignment is sound.
    EXPECT_EQ(aligner_->align_abnormal, 0);
  }
  int32_t mode = -1;
  ZelDelayAligner_GetCompensationMode(aligner_, &mode);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(CountEvents(kZelLogDelayCompensation), 5u);
  EXPECT_EQ(CountEvents(kZelLogAlignAbnormal), 0u);
}

TEST_F(DelayAlignerTest, TheReferenceIsTheFarFrameAsFarBackAsTheCompensation) {
  ZelDelayAligner_SetInitialDelay(aligner_, 100.0f);  // compensation 3840 = 4 frames
  for (int16_t number = 1; number <= 12; ++number) {
    PushFar(number);
    const std::vector<int16_t> far_out = ProcessNear();
    // Playout frame k, pushed just before capture frame k, lines up with
    // it; four frames back from there is frame k - 4, and silence before
    // frame 1.
    const int16_t expected = number >= 5 ? static_cast<int16_t>(number - 4) : 0;
    SCOPED_TRACE("frame " + std::to_string(number));
    EXPECT_EQ(far_out, std::vector<int16_t>(kFrame, expected));
  }
  EXPECT_EQ(aligner_->compensation, 3840);
  // The peek left the far history where it was: nothing is stored.
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(aligner_->far_ring), 0u);
}

TEST_F(DelayAlignerTest, WithoutFarEndTheCaptureIsDiscardedAndTheReferenceIsSilent) {
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ProcessNear(), std::vector<int16_t>(kFrame, 0));
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(aligner_->near_ring), 0u);
  EXPECT_EQ(aligner_->compensation, 0);
  float confidence = -1.0f;
  ZelDelayAligner_GetConfidence(aligner_, &confidence);
  EXPECT_EQ(confidence, 0.0f);  // the estimator never ran
}

TEST_F(DelayAlignerTest, LackOfFarDataIsLoggedOnceAndItsEndToo) {
  ZelDelayAligner_SetInitialDelay(aligner_, 100.0f);  // compensation 3840
  PushFar(1);
  ProcessNear();
  // Capture runs ahead of playout: with 4800 samples waiting the reference
  // wants 960 far samples that are not there.
  for (int i = 0; i < 6; ++i)
    ProcessNear();
  EXPECT_EQ(aligner_->lack_play_data, 1);
  EXPECT_EQ(CountEvents(kZelLogFarEndLacking), 1u);
  EXPECT_EQ(CountEvents(kZelLogFarEndAvailable), 0u);
  for (int16_t number = 2; number <= 8; ++number)
    PushFar(number);
  ProcessNear();
  EXPECT_EQ(aligner_->lack_play_data, 0);
  EXPECT_EQ(CountEvents(kZelLogFarEndLacking), 1u);
  EXPECT_EQ(CountEvents(kZelLogFarEndAvailable), 1u);
}

TEST_F(DelayAlignerTest, TheEstimatorBlockIsLimitedTo768Ms) {
  // The capture frame is dropped (no playout yet), the playout frame kept.
  ProcessNear();
  PushFar(1);
  // One frame pairs them up; 39 more capture frames and 40 playout frames
  // wait, so 38400 samples of each are there at the next capture frame and
  // the block takes 36864 of them.
  for (int i = 0; i < 40; ++i)
    ProcessNear();
  for (int i = 0; i < 40; ++i)
    PushFar(2);
  ProcessNear();
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(aligner_->far_ring), 40u * kFrame - 36864u);
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(aligner_->near_ring), 40u * kFrame - 36864u);
}

TEST_F(DelayAlignerTest, ResetsAndNullHandles) {
  ZelDelayAligner_SetInitialDelay(aligner_, 100.0f);
  PushFar(1);
  ProcessNear();
  ASSERT_EQ(aligner_->compensation, 3840);
  // A partial reset keeps the compensation and the delay, a full one clears
  // both.
  EXPECT_EQ(ZelDelayAligner_Reset(aligner_, false), 0);
  float delay_ms = -1.0f;
  ZelDelayAligner_GetDelayMs(aligner_, &delay_ms);
  EXPECT_EQ(aligner_->compensation, 3840);
  EXPECT_FLOAT_EQ(delay_ms, 100.0f);
  EXPECT_EQ(aligner_->near_frame_count, 0);
  EXPECT_EQ(ZelDelayAligner_Reset(aligner_, true), 0);
  ZelDelayAligner_GetDelayMs(aligner_, &delay_ms);
  EXPECT_EQ(aligner_->compensation, 0);
  EXPECT_FLOAT_EQ(delay_ms, 0.0f);

  EXPECT_EQ(ZelDelayAligner_GetJitterState(nullptr), -13);
  EXPECT_EQ(ZelDelayAligner_Free(nullptr), 0);
  EXPECT_EQ(ZelDelayAligner_Reset(nullptr, true), 0);
  ZelDelayAligner_PushFarEnd(nullptr, nullptr, kRate, 1, kFrame);
  int32_t value = 7;
  ZelDelayAligner_GetStableState(nullptr, &value);
  EXPECT_EQ(value, 7);

  // The fingerprint estimator takes no initial delay and has no jitter.
  ZelDelayAligner* low_power = ZelDelayAligner_Create(kRate, 1, 5);
  ASSERT_NE(low_power, nullptr);
  EXPECT_EQ(low_power->estimator_kind, 1);
  ZelDelayAligner_SetInitialDelay(low_power, 100.0f);
  ZelDelayAligner_GetDelayMs(low_power, &delay_ms);
  EXPECT_EQ(delay_ms, 0.0f);
  EXPECT_EQ(ZelDelayAligner_GetJitterState(low_power), 0);
  ZelDelayAligner_Free(low_power);
}

TEST_F(DelayAlignerTest, FramesOutsideTheContractAreIgnored) {
  std::vector<int16_t> big(4000, 1);
  std::vector<int16_t> far_out(1920, -1);
  int32_t rate = -1, channels = -1, frames = -1;
  // 2000 converted samples do not fit a frame; nine channels are too many.
  ZelDelayAligner_PushFarEnd(aligner_, big.data(), kRate, 1, 2000);
  ZelDelayAligner_PushFarEnd(aligner_, big.data(), kRate, 9, 100);
  EXPECT_EQ(aligner_->far_frame_count, 0);
  ZelDelayAligner_Process(aligner_, big.data(), kRate, 1, 1921, far_out.data(), &rate, &channels,
                          &frames);
  ZelDelayAligner_Process(aligner_, big.data(), 0, 1, 960, far_out.data(), &rate, &channels,
                          &frames);
  EXPECT_EQ(aligner_->near_frame_count, 0);
  EXPECT_EQ(frames, -1);
  EXPECT_EQ(ZelDelayAligner_Create(0, 1, 0), nullptr);
  EXPECT_EQ(ZelDelayAligner_Create(kRate, 3, 0), nullptr);
}

}  // namespace
