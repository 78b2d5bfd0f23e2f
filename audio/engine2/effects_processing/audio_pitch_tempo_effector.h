// AudioPitchTempoEffector: changes the pitch and the tempo of background
// music (48 kHz stereo int16) with a SoundTouch processor.
//
//   std::unique_ptr<AudioPitchTempoEffector> effector = CreatePitchTempoEffector();
//   effector->SetPitch(1.0f);             // one octave up
//   effector->ProcessInPlace(&frame);     // pitch only, speed 1: same length
//   effector->SetSpeed(2.0f);
//   effector->PutFrame(frame);            // tempo: push in ...
//   auto out = effector->ReadFrame20();   // ... and read 20 ms out (or null)
//
// The processor exists from the first frame processed or pushed until Reset,
// ResetAll or destruction; pitch and speed changes reach it at once.
//
// Threads: every operation takes the effector's lock (IsPitchActive and
// IsSpeedActive read atomics), so the decoding and the reading thread may
// call it together.
// Errors: none; a read with too little output answers null and the caller
// plays silence or retries.
//
// Departures from the documented behaviour:
// - The drain. Described: receive up to 3840 bytes of sample frames from
//   the processor and write them to the ring, stopping when not all fit.
//   Here only what fits is received; the rest stays in the processor for
//   later reads. Why: the received samples that did not fit were lost.
// - Refusals. Described: none. Here frames that are not PCM, have a rate of
//   0 or less, not 1 or 2 channels or no data, and frames whose channel
//   count differs from the processor's, are ignored; ReadFrame of 0 ms or
//   less answers null. Why: the processor kept its channel count and frame
//   size while the new frame's format was recorded, so its samples were
//   misread.
#ifndef AUDIO_ENGINE2_EFFECTS_PROCESSING_AUDIO_PITCH_TEMPO_EFFECTOR_H_
#define AUDIO_ENGINE2_EFFECTS_PROCESSING_AUDIO_PITCH_TEMPO_EFFECTOR_H_

#include <stdint.h>

#include <memory>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

class AudioPitchTempoEffector {
 public:
  virtual ~AudioPitchTempoEffector() = default;
  // Octaves, clamped to -1.0..1.0 (12 semitones = 1.0).
  virtual void SetPitch(float octaves) = 0;
  // |pitch| > 1e-5.
  virtual bool IsPitchActive() = 0;
  // Tempo factor, clamped to 0.25..2.0.
  virtual void SetSpeed(float factor) = 0;
  // |1 - speed| > 1e-5.
  virtual bool IsSpeedActive() = 0;
  // A processor exists, or the pitch or the speed is active.
  virtual bool IsActive() = 0;
  // The pitch path, only while the speed is 1: shifts |frame| in place and
  // keeps its length (the processor's delay becomes leading silence).
  virtual void ProcessInPlace(AudioFrame* frame) = 0;
  // Readable bytes of the output ring (0 before the first frame).
  virtual int32_t GetBufferedBytes() = 0;
  // The tempo path, input: pushes |frame| through the processor.
  virtual void PutFrame(const AudioFrame& frame) = 0;
  // ReadFrame(20).
  virtual std::unique_ptr<AudioFrame> ReadFrame20() = 0;
  // The tempo path, output: |ms| of PCM in the pushed format, or null when
  // less is ready or nothing was pushed.
  virtual std::unique_ptr<AudioFrame> ReadFrame(int32_t ms) = 0;
  // Pads the processor's input with silence until its pending output is out.
  virtual void Flush() = 0;
  // Destroys the processor and empties the output ring.
  virtual void Reset() = 0;
  // Reset, then pitch 0 and speed 1.
  virtual void ResetAll() = 0;
};

std::unique_ptr<AudioPitchTempoEffector> CreatePitchTempoEffector();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_EFFECTS_PROCESSING_AUDIO_PITCH_TEMPO_EFFECTOR_H_
