// What a stereo speaker of the OHAudio stand-in played, without its silence:
// the frames (left, right) of |played| that are not both 0, flattened. Tests
// that play audio with no silent frame compare it with what they played,
// whatever silence the speaker added where it outran the audio.
#ifndef TESTS_SUPPORT_SOUNDING_FRAMES_H_
#define TESTS_SUPPORT_SOUNDING_FRAMES_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace test_support {

inline std::vector<int16_t> SoundingFrames(const std::vector<int16_t>& played) {
  std::vector<int16_t> sounding;
  for (size_t i = 0; i + 1 < played.size(); i += 2) {
    if (played[i] != 0 || played[i + 1] != 0) {
      sounding.push_back(played[i]);
      sounding.push_back(played[i + 1]);
    }
  }
  return sounding;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_SOUNDING_FRAMES_H_
