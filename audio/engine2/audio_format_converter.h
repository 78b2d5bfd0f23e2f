// AudioFormatConverter: turns 16-bit PCM of one sample rate and channel
// count into another.
//
//   std::unique_ptr<AudioFormatConverter> converter = CreateAudioFormatConverter();
//   converter->Configure(48000, 2, 16000, 1);
//   converter->Convert(capture_frame, &asr_frame);  // once per frame
//
// Rate conversion runs through the DSP library's ZelResampler, whose filter
// history, like the stereo downmix's anti-phase decision, carries from one
// Convert to the next: consecutive frames form one continuous stream until
// Configure changes the format.
//
// Sources of three or more channels are first averaged into the target's
// channel count. Between different channel counts at the same rate only
// stereo to mono (anti-phase aware downmix) and mono to stereo (each sample
// twice) are converted; any other pair leaves the target's samples alone.
// Between different rates the target holds mono or stereo.
//
// Threads: none inside; the owner calls it from one thread at a time (or
// under its own lock).
// Ownership: the caller owns the converter; Convert reads the source and
// writes the target, both the caller's.
// Errors: none are reported. An empty source, or a conversion the resampler
// cannot serve (a rate of 0, a channel count other than 1 or 2 at different
// rates), gives an empty target.
//
// Departures from the documented behaviour:
// - The target's room. Described: frames × out rate / in rate, plus one
//   frame when the division leaves a remainder. Here one frame more always.
//   Why: the resampler may write that extra frame also for an exact ratio
//   (960 frames from 48 to 16 kHz), a write past the buffer.
#ifndef AUDIO_ENGINE2_AUDIO_FORMAT_CONVERTER_H_
#define AUDIO_ENGINE2_AUDIO_FORMAT_CONVERTER_H_

#include <stdint.h>

#include <memory>

namespace mirava {

class AudioFrame;

class AudioFormatConverter {
 public:
  virtual ~AudioFormatConverter() = default;

  // Sets the source and target formats. Any change drops the resampler and
  // the downmix state; the same four values again keep them and their
  // history.
  virtual void Configure(int32_t source_rate,
                         int32_t source_channels,
                         int32_t target_rate,
                         int32_t target_channels) = 0;

  // Fills |target| with |source| in the target format, and gives it the
  // source's timestamp, the target rate and the target channel count.
  // |source| is taken to be in the configured source format, whatever its
  // own fields say. |target| must not be |source|.
  virtual void Convert(const AudioFrame& source, AudioFrame* target) = 0;
};

// A new converter, not configured yet (all four values 0). |unused_option|
// is accepted for callers that pass it and changes nothing.
std::unique_ptr<AudioFormatConverter> CreateAudioFormatConverter(bool unused_option = false);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_FORMAT_CONVERTER_H_
