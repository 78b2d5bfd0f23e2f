// Turns the recognition service's JSON result messages into the segment
// messages the listener receives: segment ids across sentences and
// reconnects, completion, speaker, times on the recognition's timeline and
// the text, with an optional text filter (the voiceprint filter).
//
//   SegmentState state;                       // one per recognizer
//   ResponseOutcome out = ParseResponse(text, nullptr, &state);
//   for (auto& m : out.messages) deliver(m);  // in order
//   if (out.has_error) HandleError(out.error_code, out.error_message);
//   else if (out.final_received) { NotifyStopped(); ResetRecognizer(); }
//
// Threads: whichever thread owns the SegmentState (the main dispatch queue
// in the recognizer); no locking inside.
//
// Errors: malformed or unexpected input never throws or crashes. Text that
// is not a JSON object gives error 3004; a non-zero or missing "code" gives
// that code (missing: -1) with the "message" text. Fields of the wrong type
// count as absent; "speaker_segments" elements that are not objects are
// skipped.
#ifndef SDK_SONARIC_ASR_REALTIME_ASR_RESULT_ASSEMBLER_H_
#define SDK_SONARIC_ASR_REALTIME_ASR_RESULT_ASSEMBLER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/values.h"
#include "sdk/sonaric/asr/realtime_asr_listener.h"

namespace sonaric {

// Result-assembly state of one recognizer.
struct SegmentState {
  // The segment id the next new sentence takes.
  int32_t next_segment_index = 0;
  // The segment id of the sentence being assembled.
  int32_t current_segment_id = 0;
  // Highest "index" seen on the current connection; -1 before a connection.
  int32_t max_result_index = -1;
  // Milliseconds of audio processed before the connection's first sample;
  // added to every non-negative result time.
  int64_t time_offset_ms = 0;
  // The last partial message delivered.
  bool has_pending = false;
  RealtimeASRMessage pending;

  // Back to the initial values (a recognition ended).
  void Reset();
  // Before a reconnect: forgets the pending partial and the connection's
  // sentence numbers; the segment ids and the offset stay.
  void ResetForReconnect();
};

// Changes a result's text, e.g. to drop words of other speakers. Called on
// the assembling thread.
class ResultTextFilter {
 public:
  virtual ~ResultTextFilter() = default;
  // |word_list| is the result's "word_list" list or null; |seg_start_ms| and
  // |seg_end_ms| are already on the recognition's timeline. |out| arrives as
  // a copy of |text|.
  virtual bool FilterText(const base::Value* word_list,
                          int32_t seg_start_ms,
                          int32_t seg_end_ms,
                          int32_t time_offset_ms,
                          bool stable,
                          const std::string& text,
                          std::string& out) = 0;
};

// What one received message asks of the recognizer.
struct ResponseOutcome {
  // To deliver, in order (before acting on the error or the final flag).
  std::vector<RealtimeASRMessage> messages;
  bool has_error = false;
  int32_t error_code = 0;
  std::string error_message;
  // "final" was 1: the recognition has ended; any pending partial has been
  // completed into |messages|. The caller logs the end with its own state,
  // then reports the stop and resets (which includes SegmentState::Reset).
  bool final_received = false;
};

// Assembles one received text. |filter| is null unless the voiceprint
// filter is started.
ResponseOutcome ParseResponse(const std::string& text,
                              ResultTextFilter* filter,
                              SegmentState* state);

}  // namespace sonaric

#endif  // SDK_SONARIC_ASR_REALTIME_ASR_RESULT_ASSEMBLER_H_
