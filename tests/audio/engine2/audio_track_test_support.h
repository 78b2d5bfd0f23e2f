// Helpers shared by the track, mixer and interceptor tests. Test-only.
#ifndef TESTS_AUDIO_ENGINE2_AUDIO_TRACK_TEST_SUPPORT_H_
#define TESTS_AUDIO_ENGINE2_AUDIO_TRACK_TEST_SUPPORT_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace mirava {
namespace audio_test {

// A clock that moves only when told to.
class FakeTickClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us_.load());
  }
  void AdvanceMs(int64_t ms) { now_us_.fetch_add(ms * 1000); }

 private:
  std::atomic<int64_t> now_us_{1000000};
};

// |ms| of a constant |value| at |rate| with |channels|.
inline std::shared_ptr<AudioFrame> ConstantFrame(int32_t ms,
                                                 int32_t rate,
                                                 int32_t channels,
                                                 int16_t value,
                                                 int32_t timestamp_ms = 0) {
  const size_t samples = static_cast<size_t>(rate) * ms / 1000 * channels;
  std::vector<int16_t> data(samples, value);
  std::shared_ptr<AudioFrame> frame =
      AudioFrame::AudioFramePcm(samples * sizeof(int16_t), rate, channels);
  frame->SetData(data.data(), samples * sizeof(int16_t));
  frame->set_timestamp_ms(timestamp_ms);
  return frame;
}

}  // namespace audio_test
}  // namespace mirava

#endif  // TESTS_AUDIO_ENGINE2_AUDIO_TRACK_TEST_SUPPORT_H_
