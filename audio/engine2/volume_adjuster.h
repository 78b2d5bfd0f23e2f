// VolumeAdjuster: scales 16-bit PCM by a volume from 0 to 150, where 100
// leaves the audio unchanged and values above 100 boost it.
//
//   std::unique_ptr<VolumeAdjuster> adjuster = CreateVolumeAdjuster();
//   adjuster->SetVolume(130);
//   adjuster->ProcessFrame(frame);  // every frame of the stream, in order
//
// Boosted audio is kept from clipping twice over: each block's gain is
// lowered so that the block's peak cannot exceed full scale, and a soft-knee
// peak limiter then compresses the top 2 dB (peaks settle near -1.2 dBFS).
// A gain change takes effect per channel at the first zero crossing, so the
// stream is processed as one continuous signal: feed its blocks in order.
//
// The volume-to-gain curve is the configuration's choice (key
// "Mirava.Audio.common.volume.adjuster.strategy": 1 linear, anything else
// decibel), read once by CreateVolumeAdjuster.
//
// Threads: none inside; each owner calls it under its own lock (tracks under
// the track lock). The limiter's process-wide level table is built once and
// then read without locking.
// Ownership: the caller owns the adjuster; the processing calls change the
// caller's samples in place.
// Errors: none. Volumes outside 0..150 are clamped; a null or empty block is
// left alone.
//
// Departures from the documented behaviour:
// - Zero crossings. Described: a channel switches to the new gain when its
//   last output and the input sample have opposite signs, and every output
//   becomes the last output. Here the last non-zero output is kept. Why: a
//   tone that passes through an exact 0 (1 kHz at 48 kHz) never switched,
//   so a lowered boost gain never applied and every block clipped.
#ifndef AUDIO_ENGINE2_VOLUME_ADJUSTER_H_
#define AUDIO_ENGINE2_VOLUME_ADJUSTER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "audio/engine2/audio_format.h"

namespace mirava {

class AudioFrame;

class VolumeAdjuster {
 public:
  virtual ~VolumeAdjuster() = default;

  // Clamps to 0..150 (below 1 is 0). A new boost volume adds one sample to
  // the status-centre sum of its range (101-110 key 11030 up to 141-150 key
  // 11034); setting the current volume again does nothing.
  virtual void SetVolume(int32_t volume) = 0;
  virtual int32_t GetVolume() const = 0;
  // Volume 0.
  virtual bool IsMuted() const = 0;
  // Processes |frame|'s samples in place in the frame's own format; answers
  // the volume. At volume 0 the samples become 0 and the frame's volume
  // property 0.
  virtual int32_t ProcessFrame(AudioFrame* frame) = 0;
  // The same on |byte_count| bytes of interleaved samples of |format|.
  virtual int32_t ProcessSamples(size_t byte_count,
                                 int16_t* samples,
                                 const AudioFormat& format) = 0;
  // Volume 100 without a status sample.
  virtual void ResetVolume() = 0;
};

// A new adjuster at volume 100 with the configured curve.
std::unique_ptr<VolumeAdjuster> CreateVolumeAdjuster();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_VOLUME_ADJUSTER_H_
