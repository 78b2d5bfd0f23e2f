#include "sdk/sonaric/denoise/kq_denoise_processor.h"

#include <atomic>

#include "mirava_base/logger/log_printf.h"

namespace sonaric {

bool KQDenoiseProcessor::SetStrategy(int32_t strategy, int32_t sample_rate, int32_t channels) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                         "[sonaric-denoise]SetStrategy: strategy=%d sr=%d ch=%d", strategy,
                         sample_rate, channels);
  if (strategy != 0) {
    // Not a fault of this call: the build has no DSP to make the wrapper
    // from. Said once per process, at warning level; the refusal itself
    // tells each caller.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      mirava::LogPrintfPlain(1, __FILE__, __LINE__,
                             "[sonaric-denoise]failed to create zel dsp wrapper: this build has "
                             "no zel dsp, so noise suppression strategies 1-3 are unavailable "
                             "and frames pass unchanged");
    }
    return false;
  }
  strategy_ = 0;
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-denoise]strategy=None, ANS disabled");
  return true;
}

void KQDenoiseProcessor::Process(int16_t*, int32_t, int32_t, int32_t) {
  // Suppression off: the samples stay as they are.
}

}  // namespace sonaric
