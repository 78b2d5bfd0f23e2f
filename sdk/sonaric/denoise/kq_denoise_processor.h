// KQDenoiseProcessor: one call to choose a noise-suppression strategy and one
// to denoise 16-bit frames in place, for the recognizer and the denoise
// player.
//
//   KQDenoiseProcessor denoiser;
//   if (denoiser.SetStrategy(3, 16000, 1))
//     denoiser.Process(samples, 16000, 1, 320);  // every 20 ms frame
//
// Strategies: 0 turns suppression off; 1, 2 and 3 name the AI suppression
// models. This build carries no suppression core yet: strategy 0 succeeds
// (frames pass unchanged, which is what "off" means) and every other
// strategy is refused, so callers run without a denoiser and say so.
//
// Threads: one caller thread at a time. Errors: SetStrategy answers false.
#ifndef SDK_SONARIC_DENOISE_KQ_DENOISE_PROCESSOR_H_
#define SDK_SONARIC_DENOISE_KQ_DENOISE_PROCESSOR_H_

#include <stdint.h>

namespace sonaric {

class KQDenoiseProcessor {
 public:
  KQDenoiseProcessor() = default;
  KQDenoiseProcessor(const KQDenoiseProcessor&) = delete;
  KQDenoiseProcessor& operator=(const KQDenoiseProcessor&) = delete;

  // True when frames can be processed with |strategy| afterwards.
  // |sample_rate| and |channels| are only logged.
  bool SetStrategy(int32_t strategy, int32_t sample_rate, int32_t channels);
  // Interleaved samples, |frames| per channel, processed in place.
  void Process(int16_t* pcm, int32_t sample_rate, int32_t channels, int32_t frames);

 private:
  int32_t strategy_ = 0;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_DENOISE_KQ_DENOISE_PROCESSOR_H_
