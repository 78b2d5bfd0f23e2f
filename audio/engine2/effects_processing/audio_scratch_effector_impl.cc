// The scratch effector: a ring of pushed input, a window holding the chunk
// being played, and a fractional read position that advances by the speed's
// magnitude per output frame.
#include <string.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/effects_processing/audio_scratch_effector.h"
#include "mirava_base/core/ring_buffer.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {
namespace {

constexpr size_t kRingBytes = 53760;
constexpr size_t kWindowBytes = 3840;
constexpr double kMaxSpeed = 12.0;
// The effector's audio: two channels of int16.
constexpr int32_t kChannels = 2;
constexpr int32_t kFrameBytes = kChannels * 2;
// Slack on top of the computed input of a block: the interpolation reads
// one frame beyond the last position (one or two such frames for a
// direction reversal, which ramps twice).
constexpr int32_t kRampSlackBytes = 6;
constexpr int32_t kReversalSlackBytes = 12;
// Single-frame reads allowed once a ramp's computed input is used up.
constexpr int kExtraFrameReads = 3;

class AudioScratchEffectorImpl : public AudioScratchEffector {
 public:
  void SetEnabled(bool enabled) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (enabled == enabled_)
      return;
    enabled_ = enabled;
    speed_ = previous_speed_ = 1.0;
    ResetState();
  }

  bool IsEnabled() override {
    std::lock_guard<std::mutex> hold(lock_);
    return enabled_;
  }

  void SetScratchSpeed(float speed) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!enabled_ || std::isnan(speed))
      return;
    previous_speed_ = speed_;
    speed_ = std::clamp(static_cast<double>(speed), -kMaxSpeed, kMaxSpeed);
  }

  void PutFrame(const AudioFrame& frame) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (frame.codec_type() != kAudioCodecPcm || frame.channels() != kChannels ||
        frame.sample_rate() <= 0 || frame.size() == 0)
      return;
    if (initialised_ && (frame.sample_rate() != sample_rate_ || frame.channels() != channels_))
      ResetState();
    if (!initialised_) {
      sample_rate_ = frame.sample_rate();
      channels_ = frame.channels();
      ring_ = RingBuffer::Create(kRingBytes);
      window_.assign(kWindowBytes / 2, 0);
      initialised_ = true;
    }
    // Whole frames only, so that the ring never holds half a sample frame.
    const size_t fits = std::min<size_t>(
        frame.size() - frame.size() % kFrameBytes,
        static_cast<size_t>(ring_->Capacity() - ring_->ReadableSize()) / kFrameBytes * kFrameBytes);
    if (fits > 0)
      ring_->Write(frame.data(), static_cast<int32_t>(fits));
    if (fits < frame.size()) {
      LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag, "%sDrop frame. data size: %zu", "",
                      frame.size() - fits);
    }
  }

  std::unique_ptr<AudioFrame> ReadFrame20() override { return ReadFrame(20); }

  std::unique_ptr<AudioFrame> ReadFrame(int32_t ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!enabled_ || !initialised_)
      return nullptr;
    const int64_t wide_bytes = static_cast<int64_t>(ms) * sample_rate_ / 1000 * channels_ * 2;
    // No block of more bytes than a frame can hold.
    if (wide_bytes <= 0 || wide_bytes > INT32_MAX)
      return nullptr;
    const int32_t bytes = static_cast<int32_t>(wide_bytes);
    std::unique_ptr<AudioFrame> out = AudioFrame::AudioFramePcm(bytes, sample_rate_, channels_);
    out->SetSize(static_cast<size_t>(bytes));
    memset(out->MutableData(), 0, static_cast<size_t>(bytes));
    if (!Generate(reinterpret_cast<int16_t*>(out->MutableData()), bytes))
      return nullptr;
    return out;
  }

  void Restart() override {
    std::lock_guard<std::mutex> hold(lock_);
    restart_ = true;
    if (ring_)
      ring_->Clear();
    window_frames_ = 0;
    last_frame_[0] = last_frame_[1] = 0;
    block_start_ = read_position_ = 0.0;
  }

  void Disable() override {
    std::lock_guard<std::mutex> hold(lock_);
    enabled_ = false;
    speed_ = previous_speed_ = 1.0;
    ResetState();
  }

 private:
  void ResetState() {
    initialised_ = false;
    ring_.reset();
    window_.clear();
    window_.shrink_to_fit();
    window_frames_ = 0;
    last_frame_[0] = last_frame_[1] = 0;
    block_start_ = read_position_ = 0.0;
  }

  // Input bytes a ramp over |bytes| output bytes from |s0| to |s1| consumes
  // from the current position.
  int32_t InputNeeded(int32_t bytes, double s0, double s1) const {
    const double frames = bytes / channels_ / 2;
    const double n = std::fabs(frames * s0 + (s1 - s0) * (frames - 1) * 0.5) +
                     (read_position_ - std::floor(read_position_));
    const int64_t whole = static_cast<int64_t>(n);
    return whole <= 0 ? 0 : static_cast<int32_t>(whole * channels_ * 2);
  }

  bool Generate(int16_t* out, int32_t bytes) {
    const double a = speed_;
    const double b = restart_ ? a : previous_speed_;
    restart_ = false;
    const int32_t readable = ring_->ReadableSize();
    const int32_t frames = bytes / kFrameBytes;
    if (a * b < 0) {
      const int32_t need =
          InputNeeded(bytes, b, 0) + InputNeeded(bytes, 0, a) + kReversalSlackBytes;
      if (readable < need)
        return false;
      const int32_t first = frames / 2;
      RenderRamp(out, first, b, 0.0);
      const int64_t at = static_cast<int64_t>(std::ceil(read_position_));
      if (at >= 0 && at < window_frames_) {
        last_frame_[0] = window_[at * 2];
        last_frame_[1] = window_[at * 2 + 1];
      }
      RenderRamp(out + first * kChannels, frames - first, 0.0, a);
    } else if (a != b || std::fabs(a) != 1.0) {
      if (readable < InputNeeded(bytes, b, a) + kRampSlackBytes)
        return false;
      RenderRamp(out, frames, b, a);
    } else {
      if (readable < bytes)
        return false;
      ring_->Read(out, bytes);
      window_frames_ = 0;
      block_start_ = read_position_ = 0.0;
      if (bytes > 3) {
        last_frame_[0] = out[(frames - 1) * kChannels];
        last_frame_[1] = out[(frames - 1) * kChannels + 1];
      }
    }
    previous_speed_ = a;
    return true;
  }

  // Replaces the window with the next chunk of at most |*budget| bytes (or one
  // frame once the budget is spent, |*extra| times). False without input.
  bool FetchWindow(int32_t* budget, int* extra) {
    int32_t want = 0;
    if (*budget >= kFrameBytes) {
      want = std::min<int32_t>(*budget, kWindowBytes) / kFrameBytes * kFrameBytes;
    } else if (*extra > 0) {
      --*extra;
      want = kFrameBytes;
    }
    want = std::min(want, ring_->ReadableSize() / kFrameBytes * kFrameBytes);
    if (want <= 0)
      return false;
    if (window_frames_ > 0) {
      // Frame -1 of the new window is the old window's last frame.
      last_frame_[0] = window_[(window_frames_ - 1) * 2];
      last_frame_[1] = window_[(window_frames_ - 1) * 2 + 1];
    }
    const int32_t got = ring_->Read(window_.data(), want);
    *budget = std::max(0, *budget - got);
    read_position_ -= window_frames_;
    block_start_ = read_position_;
    window_frames_ = got / kFrameBytes;
    return window_frames_ > 0;
  }

  // Renders |frames| output frames while the speed magnitude moves linearly
  // from |s0| towards |s1|; frames left when the input runs out stay zero.
  void RenderRamp(int16_t* out, int32_t frames, double s0, double s1) {
    if (frames <= 0)
      return;
    double magnitude = std::fabs(s0);
    const double step = (std::fabs(s1) - std::fabs(s0)) / frames;
    int32_t budget = InputNeeded(frames * kFrameBytes, s0, s1);
    int extra = kExtraFrameReads;
    for (int32_t f = 0; f < frames; ++f) {
      int64_t i = static_cast<int64_t>(std::floor(read_position_));
      bool ended = false;
      while (i + 1 >= window_frames_) {
        if (!FetchWindow(&budget, &extra)) {
          ended = true;
          break;
        }
        i = static_cast<int64_t>(std::floor(read_position_));
      }
      if (ended || i < -1)
        return;
      const double fraction = read_position_ - static_cast<double>(i);
      for (int c = 0; c < kChannels; ++c) {
        const double left = i < 0 ? last_frame_[c] : window_[i * kChannels + c];
        const double right = window_[(i + 1) * kChannels + c];
        const double value = std::nearbyint(left + (right - left) * fraction);
        out[f * kChannels + c] = static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
      }
      if (i >= 0) {
        last_frame_[0] = window_[i * kChannels];
        last_frame_[1] = window_[i * kChannels + 1];
      }
      read_position_ += magnitude;
      magnitude = std::max(0.0, magnitude + step);
    }
  }

  std::mutex lock_;
  bool enabled_ = false;
  bool initialised_ = false;
  std::unique_ptr<RingBuffer> ring_;
  // Interleaved samples of the current chunk; window_frames_ of them valid.
  std::vector<int16_t> window_;
  int32_t window_frames_ = 0;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int16_t last_frame_[kChannels] = {0, 0};
  // In input frames relative to the window's first frame.
  double block_start_ = 0.0;
  double read_position_ = 0.0;
  bool restart_ = false;
  double speed_ = 1.0;
  double previous_speed_ = 1.0;
};

}  // namespace

std::unique_ptr<AudioScratchEffector> CreateScratchEffector() {
  return std::make_unique<AudioScratchEffectorImpl>();
}

}  // namespace mirava
