/*
 * Turns one JSON text from the recognizer into listener messages, carrying what must outlive the
 * text in SegmentState. ParseResponse rejects bad JSON and error codes first, then numbers the
 * sentence, shifts its times, runs the optional filter, and emits either completed or partial
 * messages. A completed sentence moves next_segment_index on, while a partial is remembered as
 * pending so that a later "final" can complete it. Texts must be parsed in arrival order with the
 * same state, since each result's id depends on those before it.
 */
#include "sdk/sonaric/asr/realtime_asr_result_assembler.h"

#include <limits>
#include <optional>

#include "base/json/json_reader.h"
#include "mirava_base/logger/log_printf.h"
#include "sdk/sonaric/asr/realtime_asr_protocol.h"

namespace sonaric {

namespace {

// The "slice_type" that completes a sentence; any other value, or none, makes the result a
// partial.
constexpr int32_t kSliceTypeStable = 2;

int32_t IntOr(const base::Value& dict, const char* key, int32_t fallback) {
  const std::optional<int32_t> value = dict.FindIntKey(key);
  return value ? *value : fallback;
}

std::string StringOr(const base::Value& dict, const char* key) {
  const std::string* value = dict.FindStringKey(key);
  return value ? *value : std::string();
}

// A service time on the recognition's timeline: present, non-negative times
// get the offset, saturated to the int32 range; others stay as they are
// (absent: -1).
int32_t ShiftTime(const base::Value& dict, const char* key, int64_t offset_ms) {
  const std::optional<int32_t> value = dict.FindIntKey(key);
  if (!value)
    return -1;
  if (*value < 0)
    return *value;
  // Widened to 64 bits so the sum cannot overflow before the check: 2147483000 + 1000 gives
  // 2147484000, which is returned as 2147483647.
  const int64_t shifted = static_cast<int64_t>(*value) + offset_ms;
  if (shifted > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  // Reached only with a negative offset: 500 with an offset of -800 gives 0, not a negative time
  // that would read as absent.
  if (shifted < 0)
    return 0;
  return static_cast<int32_t>(shifted);
}

RealtimeASRMessage EmptyMessage() {
  return RealtimeASRMessage();
}

}  // namespace

void SegmentState::Reset() {
  *this = SegmentState();
}

void SegmentState::ResetForReconnect() {
  // With the index back at -1, a new connection's index 0 counts as a new sentence and takes
  // next_segment_index. Partials do not advance that number, so a sentence cut off by the
  // reconnect gives its id to the next one.
  has_pending = false;
  pending = EmptyMessage();
  max_result_index = -1;
}

ResponseOutcome ParseResponse(const std::string& text,
                              ResultTextFilter* filter,
                              SegmentState* state) {
  ResponseOutcome outcome;
  std::optional<base::Value> root = base::JsonReader::Read(text.data(), text.size());
  // A valid JSON text that is not an object carries no result either: the
  // same retryable parse failure.
  if (!root || root->type() != base::Value::Type::kDictionary) {
    mirava::LogPrintfPlain(1, __FILE__, __LINE__, "[sonaric-asr]ParseResponse invalid json: %s",
                           text.c_str());
    outcome.has_error = true;
    outcome.error_code = kRealtimeASRParseJsonFailed;
    outcome.error_message = "WebSocket ParseResponseJson failed";
    return outcome;
  }

  const int32_t code = IntOr(*root, "code", -1);
  if (code != 0) {
    // Returns before the state is touched, so a pending partial survives an error reply.
    outcome.has_error = true;
    outcome.error_code = code;
    outcome.error_message = StringOr(*root, "message");
    return outcome;
  }

  const base::Value* result = root->FindDictKey("result");
  if (result) {
    const int32_t index = IntOr(*result, "index", 0);
    const std::optional<int32_t> slice_type = result->FindIntKey("slice_type");
    const bool stable = slice_type && *slice_type == kSliceTypeStable;
    const int32_t start = ShiftTime(*result, "start_time", state->time_offset_ms);
    const int32_t end = ShiftTime(*result, "end_time", state->time_offset_ms);
    const std::string sentence = StringOr(*result, "voice_text_str");

    // A higher index opens a new sentence; an equal or lower one keeps the current id, so repeated
    // partials update one segment. For example, index 0 takes id 0, its stable result sets the
    // next id to 1, and index 1 then takes id 1.
    if (index > state->max_result_index) {
      state->max_result_index = index;
      state->current_segment_id = state->next_segment_index;
    }

    // These pointers lead into |root|, which lives until the function returns.
    std::vector<const base::Value*> speakers;
    if (const base::Value* list = result->FindListKey("speaker_segments")) {
      for (const base::Value& element : list->GetList()) {
        if (element.type() == base::Value::Type::kDictionary)
          speakers.push_back(&element);
      }
    }
    const int32_t first_speaker = speakers.empty() ? -1 : IntOr(*speakers[0], "speaker_id", -1);

    std::string filtered = sentence;
    if (filter) {
      // The returned bool is not used; only the text left in |filtered| decides what follows.
      filter->FilterText(result->FindListKey("word_list"), start, end,
                         static_cast<int32_t>(state->time_offset_ms), stable, sentence, filtered);
    }

    // Reads current_segment_id at each call, so the speaker loop below gets a new id for every
    // message by raising it.
    auto make_message = [&](std::string source_text, bool completed) {
      RealtimeASRMessage message;
      message.segmentId = std::to_string(state->current_segment_id);
      message.sourceText = std::move(source_text);
      message.isCompleted = completed;
      message.startTime = start;
      message.endTime = end;
      message.extraInfo = text;
      return message;
    };

    if (stable) {
      // next_segment_index is left alone, so the next sentence takes this unused id and the
      // listener sees no gap.
      if (filter && filtered.empty()) {
        mirava::LogPrintfPlain(
            0, __FILE__, __LINE__,
            "[sonaric-asr]voiceprint filtered whole segment to empty, reuse segment_id=%d",
            state->current_segment_id);
      } else if (!filter && !speakers.empty()) {
        for (const base::Value* speaker : speakers) {
          RealtimeASRMessage message = make_message(StringOr(*speaker, "text"), true);
          message.speakerId = IntOr(*speaker, "speaker_id", -1);
          message.startTime = ShiftTime(*speaker, "start_time", state->time_offset_ms);
          message.endTime = ShiftTime(*speaker, "end_time", state->time_offset_ms);
          outcome.messages.push_back(std::move(message));
          state->current_segment_id += 1;
        }
        // The loop leaves the id one past the last used: two speakers starting at id 4 take 4 and
        // 5, and the next sentence takes 6.
        state->next_segment_index = state->current_segment_id;
      } else {
        outcome.messages.push_back(make_message(filter ? filtered : sentence, true));
        state->next_segment_index = state->current_segment_id + 1;
      }
      // The sentence is already delivered as completed; a pending copy would be sent again on
      // "final".
      state->has_pending = false;
    } else if (!filter || !filtered.empty()) {
      RealtimeASRMessage message = make_message(filtered, false);
      message.speakerId = first_speaker;
      // Copied before the move below empties |message|.
      state->pending = message;
      state->has_pending = true;
      outcome.messages.push_back(std::move(message));
    } else {
      // The filter now rejects the whole partial, so the earlier one is forgotten; otherwise
      // "final" would complete text that no longer passes.
      state->has_pending = false;
      state->pending = EmptyMessage();
    }
  }

  // Checked after the result, so a partial arriving in the same text as "final" is completed too:
  // it is sent once as partial and once more with isCompleted set.
  const std::optional<int32_t> final_flag = root->FindIntKey("final");
  if (final_flag && *final_flag == 1) {
    outcome.final_received = true;
    if (state->has_pending && !state->pending.sourceText.empty()) {
      state->pending.isCompleted = true;
      outcome.messages.push_back(state->pending);
      state->has_pending = false;
    }
  }
  return outcome;
}

}  // namespace sonaric
