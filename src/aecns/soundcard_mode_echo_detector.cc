/*
 * Decides whether a soundcard capture carries echo by counting good delay reports in a sliding
 * window. Each push adds one byte, 1 for a hit, to the ring buffer and to a running count, and
 * takes the byte that leaves the window off that count. Once the window is full, enough hits set a
 * flag that no function here clears.
 */
#include "src/aecns/soundcard_mode_echo_detector.h"

#include <stdlib.h>

#include "src/common/audio_ring_buffer.h"
#include "src/common/zel_log.h"

namespace {

// One entry more than the window, because a push writes the new frame before it reads out the
// oldest.
constexpr size_t kWindowCapacity = 151;
// Frames covered: 3 s of 20 ms frames.
constexpr size_t kWindowFrames = 150;
constexpr int32_t kHitsToDetect = 30;
constexpr double kMinConfidence = 0.15;

}  // namespace

ZelSoundcardModeEchoDetector* ZelSoundcardModeEchoDetector_Create() {
  auto* detector =
      static_cast<ZelSoundcardModeEchoDetector*>(calloc(1, sizeof(ZelSoundcardModeEchoDetector)));
  if (!detector)
    return nullptr;
  detector->window = ZelRingBuffer_Create(kWindowCapacity, 1);
  if (!detector->window) {
    free(detector);
    return nullptr;
  }
  return detector;
}

void ZelSoundcardModeEchoDetector_Free(ZelSoundcardModeEchoDetector* detector) {
  if (!detector)
    return;
  ZelRingBuffer_Free(detector->window);
  free(detector);
}

void ZelSoundcardModeEchoDetector_PushDelayInfo(ZelSoundcardModeEchoDetector* detector,
                                                int32_t stable_state,
                                                float confidence) {
  if (!detector)
    return;
  const uint8_t hit =
      (stable_state == 1 && static_cast<double>(confidence) >= kMinConfidence) ? 1 : 0;
  detector->hits += hit;
  ZelRingBuffer_WriteAudioData(detector->window, &hit, 1);
  if (ZelRingBuffer_AvailableToRead(detector->window) > kWindowFrames) {
    uint8_t oldest = 0;
    ZelRingBuffer_ReadAudioData(detector->window, &oldest, 1);
    detector->hits -= oldest;
  }
  // No verdict before the 150th frame: 30 hits in the first 30 frames latch only when frame 150
  // arrives.
  if (ZelRingBuffer_AvailableToRead(detector->window) < kWindowFrames)
    return;
  if (detector->hits >= kHitsToDetect && !detector->detected) {
    ZEL_LOG(kZelLogPlain, "detected echo in soundcard mode");
    detector->detected = 1;
  }
}

void ZelSoundcardModeEchoDetector_GetState(const ZelSoundcardModeEchoDetector* detector,
                                           uint8_t* detected) {
  if (detector && detected)
    *detected = detector->detected;
}
