// Test seam of ZelAudioEnhance_Create: makes the creation of one part fail
// as if memory had run out, to show that a partly made instance is never
// handed out. Test-only; not thread-safe.
#ifndef SRC_INTERNAL_ZEL_AUDIO_ENHANCE_TESTING_H_
#define SRC_INTERNAL_ZEL_AUDIO_ENHANCE_TESTING_H_

#include <stdint.h>

// Parts in creation order.
enum class ZelAudioEnhancePart : int32_t {
  kNone = -1,
  kInstance = 0,
  kDelayAligner,
  kEchoDetector,
  kInputConverter,
  kOutputConverter,
  kCore1,
  kChannelAgc1,
  kCore2,
  kChannelAgc2,
  kVoiceDetector,
  kAivadHandle,
  kAivad2Handle,
  kMusicDetectHandle,
  kKwsHandle,
  kAdaptiveAgc,
  kLoudnessAgc,
  kCount,
};

// The next Create calls fail at |part| until set back to kNone.
void ZelAudioEnhanceTesting_FailPart(ZelAudioEnhancePart part);

#endif  // SRC_INTERNAL_ZEL_AUDIO_ENHANCE_TESTING_H_
