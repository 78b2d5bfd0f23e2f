// WaitForEarlierSpeakersToStop: for tests that compare what one speaker of
// the OHAudio stand-in played with what they played. Test-only.
#ifndef TESTS_SUPPORT_EARLIER_SPEAKERS_H_
#define TESTS_SUPPORT_EARLIER_SPEAKERS_H_

#include "ohaudio/ohaudio_test_control.h"
#include "tests/support/wait_until.h"

namespace test_support {

// A speaker that an earlier test (or case) stopped may still be running:
// its stop reaches the device through the main queue and then the audio API
// queue. Until then it goes on pulling the playout mixer, so the first audio
// of a new track would play into the sink that speaker was started with,
// not the one the test set. True once no speaker stream is left.
inline bool WaitForEarlierSpeakersToStop() {
  return WaitUntil(
      [] { return ohaudio::LiveStreamSettings(ohaudio::StreamKind::kRenderer).empty(); });
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_EARLIER_SPEAKERS_H_
