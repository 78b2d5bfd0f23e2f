// The vocoder's Gaussian source: xorshift128 from fixed seeds, a value the
// sum of twelve 28-bit uniforms scaled to [0, 12) minus 6. A fresh object
// starts from the seeds, so every analysis and synthesis repeats itself.
//
// Threads: an object belongs to one thread.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_RANDOM_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_RANDOM_H_

#include <stdint.h>

namespace sonaric {

class VocoderRandom {
 public:
  double Gaussian() {
    uint32_t sum = Next() >> 4;
    for (int i = 0; i < 11; ++i)
      sum += Next() >> 4;
    return sum / 268435456.0 - 6.0;
  }

 private:
  uint32_t Next() {
    const uint32_t t = x_ ^ (x_ << 11);
    x_ = y_;
    y_ = z_;
    z_ = w_;
    w_ = (w_ ^ (w_ >> 19)) ^ (t ^ (t >> 8));
    return w_;
  }

  uint32_t x_ = 123456789u;
  uint32_t y_ = 362436069u;
  uint32_t z_ = 521288629u;
  uint32_t w_ = 88675123u;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_RANDOM_H_
