// The timeline processor's word filter: which words of a recognition result
// were spoken in the target speaker's stretches.
//
//   std::string out = text;
//   FilterWordsByTimeline(timeline, word_list, seg_start, seg_end, offset,
//                         stable, text, out);
//
// Threads: any; it works on its arguments only.
// Errors: none. Elements of the word list that are not objects with a
// string "word", or lack either time, are passed over.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_TIMELINE_WORD_FILTER_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_TIMELINE_WORD_FILTER_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace base {
class Value;
}  // namespace base

namespace sonaric {

// One stretch of the timeline, in ms of the recognition's audio less the
// filter's delay.
struct TargetSegment {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool is_target = true;
};

// |word_list| is the result's "word_list" (or null); |seg_start_ms| and
// |seg_end_ms| are on the recognition's timeline; word times count from
// |time_offset_ms|. Result times run 500 ms ahead of |timeline|'s. No word
// list, or an empty one: |out| = "" and true. No stretch of |timeline|
// overlapping the result: |out| untouched and false. Otherwise |out| = the
// words (joined without separator) whose start or end lies in a target
// stretch (after the last stretch: its decision; a |stable| result's last
// decision holds to its end), and true.
bool FilterWordsByTimeline(const std::vector<TargetSegment>& timeline,
                           const base::Value* word_list,
                           int32_t seg_start_ms,
                           int32_t seg_end_ms,
                           int32_t time_offset_ms,
                           bool stable,
                           const std::string& text,
                           std::string& out);

}  // namespace sonaric

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_TIMELINE_WORD_FILTER_H_
