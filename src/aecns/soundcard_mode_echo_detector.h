// ZelSoundcardModeEchoDetector: decides, for a soundcard capture (the
// instance's soundcard modes 0 and 1), whether the capture carries echo of
// the playout at all. Each frame it is told whether the delay aligner found
// a stable delay with enough confidence; 30 such frames within the last 150
// (3 s) latch the answer for the detector's lifetime.
//
//   ZelSoundcardModeEchoDetector* d = ZelSoundcardModeEchoDetector_Create();
//   ZelSoundcardModeEchoDetector_PushDelayInfo(d, stable, confidence);  // per frame
//   uint8_t echo = 0;
//   ZelSoundcardModeEchoDetector_GetState(d, &echo);
//   ZelSoundcardModeEchoDetector_Free(d);
//
// Threads: none inside; a detector belongs to the thread of its instance.
// Ownership: Create allocates, Free releases (null accepted).
// Errors: none reported; Create answers null when memory runs out, other
// operations on null do nothing. The latching is logged once.
#ifndef SRC_AECNS_SOUNDCARD_MODE_ECHO_DETECTOR_H_
#define SRC_AECNS_SOUNDCARD_MODE_ECHO_DETECTOR_H_

#include <stdint.h>

struct ZelRingBuffer;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelSoundcardModeEchoDetector {
  uint8_t detected;       // latched
  int32_t hits;           // 1 entries in |window|
  ZelRingBuffer* window;  // 151 one-byte entries, the last 150 frames
};

ZelSoundcardModeEchoDetector* ZelSoundcardModeEchoDetector_Create();
void ZelSoundcardModeEchoDetector_Free(ZelSoundcardModeEchoDetector* detector);
// One frame: a hit is a stable state of 1 with a confidence of at least
// 0.15.
void ZelSoundcardModeEchoDetector_PushDelayInfo(ZelSoundcardModeEchoDetector* detector,
                                                int32_t stable_state,
                                                float confidence);
void ZelSoundcardModeEchoDetector_GetState(const ZelSoundcardModeEchoDetector* detector,
                                           uint8_t* detected);

#endif  // SRC_AECNS_SOUNDCARD_MODE_ECHO_DETECTOR_H_
