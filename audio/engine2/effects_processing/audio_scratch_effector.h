// AudioScratchEffector: a turntable scratch effect on background music
// (two-channel int16). Playback runs at a signed speed in -12..12; each
// change of speed is ramped linearly across one output block. The effector
// always moves forward through what is pushed into it and works with the
// speed's magnitude (the caller feeds the music backwards while the speed is
// negative); a change of sign ramps down to standstill in the first half of
// the block and up again in the second. Speed 0 holds the position.
//
//   std::unique_ptr<AudioScratchEffector> scratch = CreateScratchEffector();
//   scratch->SetEnabled(true);
//   scratch->SetScratchSpeed(-2.0f);
//   scratch->PutFrame(decoded);                  // any thread
//   std::unique_ptr<AudioFrame> out = scratch->ReadFrame20();  // or null
//
// Threads: every operation takes the effector's lock; pushing and reading may
// come from different threads.
// Errors: input beyond the 53760-byte ring is dropped with the warning
// "Drop frame. data size: %zu"; a read without enough input answers null.
//
// Departures from the documented behaviour:
// - Sample frames kept whole. Described: up to three further 2-byte reads
//   when the window runs short, and PutFrame writes the bytes that fit.
//   Here reads take one more sample frame (4 bytes) and PutFrame writes
//   whole sample frames only. Why: half a sample frame of two-channel audio
//   swapped the channels of everything read after it.
// - Refusals. Described: none. Here frames that are not two-channel PCM at
//   a rate above 0 with data, a NaN speed, and blocks of 0 ms or less or of
//   more bytes than a frame holds are ignored (null). Why: other formats
//   were read as two-channel int16, a NaN magnitude made the read position
//   undefined, and such blocks overflowed their size.
#ifndef AUDIO_ENGINE2_EFFECTS_PROCESSING_AUDIO_SCRATCH_EFFECTOR_H_
#define AUDIO_ENGINE2_EFFECTS_PROCESSING_AUDIO_SCRATCH_EFFECTOR_H_

#include <stdint.h>

#include <memory>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

class AudioScratchEffector {
 public:
  virtual ~AudioScratchEffector() = default;
  // A change resets speeds to 1 and drops the buffered input.
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool IsEnabled() = 0;
  // Only while enabled; clamped to -12..12. The next block ramps from the
  // previous speed to this one.
  virtual void SetScratchSpeed(float speed) = 0;
  // Buffers |frame|; a change of rate or channels drops what was buffered.
  virtual void PutFrame(const AudioFrame& frame) = 0;
  // ReadFrame(20).
  virtual std::unique_ptr<AudioFrame> ReadFrame20() = 0;
  // |ms| of output, or null while disabled, before the first frame or
  // without enough input.
  virtual std::unique_ptr<AudioFrame> ReadFrame(int32_t ms) = 0;
  // Drops the buffered input (after a seek); the next block starts at the
  // current speed without a ramp.
  virtual void Restart() = 0;
  // Disabled, speeds 1, buffers released.
  virtual void Disable() = 0;
};

std::unique_ptr<AudioScratchEffector> CreateScratchEffector();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_EFFECTS_PROCESSING_AUDIO_SCRATCH_EFFECTOR_H_
