// BlendPads: removes the listed PAD tokens from a group's PCM altogether and
// overlaps the speech on either side by averaging, so that the syllables
// join without a gap. For PAD i the last n samples before it and the first n
// after it (n = hop x min(duration[i-1], duration[i+1])) become their mean;
// the group loses hop x (duration[i] + min(...)) samples per PAD.
//
//   BlendPads(durations, hop, inserted_breaks_pads, &pcm, /*mask=*/nullptr);
//
// The list holds increasing token indexes, each at least 1 and below the
// last index, at least 3 apart. The durations are not changed.
//
// Threads: any; stateless.
// Errors: -1 (logged) before anything changes.
//
// Departures from the documented behaviour:
// - An output that cannot be allocated. Described: no failure path for the
//   blended buffer. Here a std::bad_alloc while reserving it gives -1 with
//   "PAD blend output cannot be allocated", nothing changed. Why: the
//   exception would leave the offline synthesis thread's task and end the
//   process.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAD_BLEND_PROCESSOR_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAD_BLEND_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sonaric {

// |mask| (optional, one byte per sample) is rebuilt alongside the PCM, the
// overlapped entries being the bitwise or of the two.
int BlendPads(const std::vector<int32_t>& durations,
              int hop_length,
              const std::vector<size_t>& pad_indexes,
              std::vector<float>* pcm,
              std::vector<uint8_t>* mask);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAD_BLEND_PROCESSOR_H_
