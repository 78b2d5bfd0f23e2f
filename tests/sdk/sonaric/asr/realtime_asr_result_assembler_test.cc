/*
 * Tests how the JSON responses of the recognizer become messages with stable segment ids, shifted
 * times and a completion mark. ParseResponse takes one response, an optional text filter and a
 * SegmentState, which carries the pending partial and the next id from one response to the next. A
 * segment id moves on when a sentence is completed and delivered, so partials and dropped results
 * leave it free for reuse. Other tests feed malformed and randomly damaged input, where an error
 * or an odd message is acceptable but a crash or a wrapped time is not.
 */
#include "sdk/sonaric/asr/realtime_asr_result_assembler.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace sonaric {
namespace {

// |text| goes into the JSON as it is, so it must not contain quotes or backslashes. In these tests
// a slice type of 2 completes the sentence, while 0 and 1 give partials.
std::string Result(int index, int slice_type, const std::string& text, int start, int end) {
  return "{\"code\":0,\"result\":{\"index\":" + std::to_string(index) +
         ",\"slice_type\":" + std::to_string(slice_type) + ",\"voice_text_str\":\"" + text +
         "\",\"start_time\":" + std::to_string(start) + ",\"end_time\":" + std::to_string(end) +
         "}}";
}

// Segment id, text and completion of every delivered message, in order.
std::vector<std::string> Feed(SegmentState* state, const std::vector<std::string>& texts) {
  // The state belongs to the caller, so successive calls continue the same ids. Errors are not
  // reported here; a response that fails just adds no message.
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    ResponseOutcome outcome = ParseResponse(text, nullptr, state);
    for (const RealtimeASRMessage& m : outcome.messages)
      out.push_back(m.segmentId + ":" + m.sourceText + (m.isCompleted ? "!" : ""));
  }
  return out;
}

TEST(RealtimeASRResultAssemblerTest, SegmentIdsFollowSentences) {
  SegmentState state;
  // Sentence 0 was never completed, so sentence 1 takes over id "0". Its slice type 2 completes
  // the id, and "d" starts "1".
  EXPECT_EQ((std::vector<std::string>{"0:a", "0:b", "0:b c!", "1:d"}),
            Feed(&state, {Result(0, 0, "a", 0, 100), Result(1, 1, "b", 0, 100),
                          Result(1, 2, "b c", 0, 200), Result(2, 0, "d", 300, 400)}));
  EXPECT_TRUE(state.has_pending);
  EXPECT_EQ("d", state.pending.sourceText);

  // Two speakers in one stable sentence take two ids; the next sentence the
  // id after them.
  const std::string two_speakers =
      "{\"code\":0,\"result\":{\"index\":3,\"slice_type\":2,\"voice_text_str\":\"x y\","
      "\"speaker_segments\":[{\"speaker_id\":4,\"text\":\"x\",\"start_time\":10,\"end_time\":20},"
      "7,{\"speaker_id\":5,\"text\":\"y\",\"start_time\":-5}]}}";
  // The offset is added to times that are present and not negative: 10 becomes 1010. The start of
  // -5 stays as it is instead of becoming 995, and the missing end is -1. The bare 7 between the
  // two speakers is skipped.
  state.time_offset_ms = 1000;
  ResponseOutcome outcome = ParseResponse(two_speakers, nullptr, &state);
  ASSERT_EQ(2u, outcome.messages.size());
  // The partial "d" never completed, so the first speaker takes over its id "1" and the second
  // gets "2".
  EXPECT_EQ("1", outcome.messages[0].segmentId);
  EXPECT_EQ(4, outcome.messages[0].speakerId);
  EXPECT_EQ(1010, outcome.messages[0].startTime);
  EXPECT_EQ(1020, outcome.messages[0].endTime);
  // The whole response text travels along with the message, not just the speaker's part.
  EXPECT_EQ(two_speakers, outcome.messages[0].extraInfo);
  EXPECT_EQ("2", outcome.messages[1].segmentId);
  EXPECT_EQ(-5, outcome.messages[1].startTime);
  EXPECT_EQ(-1, outcome.messages[1].endTime);
  EXPECT_FALSE(state.has_pending);
  EXPECT_EQ((std::vector<std::string>{"3:z"}), Feed(&state, {Result(4, 0, "z", 0, 1)}));
}

TEST(RealtimeASRResultAssemblerTest, ReconnectContinuesIdsAndShiftsTimes) {
  SegmentState state;
  Feed(&state, {Result(0, 2, "a", 0, 100), Result(1, 0, "b", 100, 200)});
  // The recognizer flushed "b" as completed before reconnecting.
  state.next_segment_index = state.current_segment_id + 1;
  state.ResetForReconnect();
  state.time_offset_ms = 5000;
  // "a" used id 0 and "b" id 1, so the next index was set to 1 + 1 = 2. The sentence index starts
  // from 0 again on the new connection, but the segment id goes on at "2", and the start time
  // becomes 40 + 5000 = 5040.
  ResponseOutcome outcome = ParseResponse(Result(0, 0, "c", 40, 80), nullptr, &state);
  ASSERT_EQ(1u, outcome.messages.size());
  EXPECT_EQ("2", outcome.messages[0].segmentId);
  EXPECT_EQ(5040, outcome.messages[0].startTime);
  EXPECT_EQ(5080, outcome.messages[0].endTime);
}

TEST(RealtimeASRResultAssemblerTest, FinalCompletesThePendingPartial) {
  SegmentState state;
  Feed(&state, {Result(0, 0, "half", 0, 100)});
  // This response has no result of its own: the completed message is built from the pending
  // partial, which is then cleared so that it can't be completed twice.
  ResponseOutcome outcome = ParseResponse("{\"code\":0,\"final\":1}", nullptr, &state);
  EXPECT_TRUE(outcome.final_received);
  EXPECT_FALSE(outcome.has_error);
  ASSERT_EQ(1u, outcome.messages.size());
  EXPECT_EQ("half", outcome.messages[0].sourceText);
  EXPECT_TRUE(outcome.messages[0].isCompleted);
  EXPECT_FALSE(state.has_pending);

  // Nothing to complete: only the end.
  outcome = ParseResponse("{\"code\":0,\"final\":1}", nullptr, &state);
  EXPECT_TRUE(outcome.final_received);
  EXPECT_TRUE(outcome.messages.empty());
}

TEST(RealtimeASRResultAssemblerTest, MalformedOrUnexpectedMessagesNeverCrash) {
  struct Case {
    const char* text;
    bool has_error;
    int32_t code;
    const char* message;
    size_t messages;
  };
  // Text that isn't exactly one JSON object, trailing data included, gives 3004 with a fixed
  // message. An object without a numeric code gives -1, and its own message is used if that is a
  // string. An error hides "final" even when it is 1. With code 0, a result that isn't an object
  // gives no message, while an object gives one even if its fields are missing or of the wrong
  // type.
  const Case kCases[] = {
      {"", true, 3004, "WebSocket ParseResponseJson failed", 0},
      {"{", true, 3004, "WebSocket ParseResponseJson failed", 0},
      {"[1,2]", true, 3004, "WebSocket ParseResponseJson failed", 0},
      {"\"code\"", true, 3004, "WebSocket ParseResponseJson failed", 0},
      {"null", true, 3004, "WebSocket ParseResponseJson failed", 0},
      {"{\"code\":0}{}", true, 3004, "WebSocket ParseResponseJson failed", 0},
      {"{\"message\":\"no code\"}", true, -1, "no code", 0},
      {"{\"code\":\"0\"}", true, -1, "", 0},
      {"{\"code\":4002,\"message\":7,\"final\":1}", true, 4002, "", 0},
      {"{\"code\":0}", false, 0, "", 0},
      {"{\"code\":0,\"result\":[]}", false, 0, "", 0},
      {"{\"code\":0,\"result\":{}}", false, 0, "", 1},
      {"{\"code\":0,\"result\":{\"index\":\"x\",\"voice_text_str\":5,\"start_time\":1e99,"
       "\"speaker_segments\":{\"a\":1},\"word_list\":3}}",
       false, 0, "", 1},
      {"{\"code\":0,\"result\":{\"slice_type\":2,\"speaker_segments\":[null,[],\"s\"]}}", false, 0,
       "", 1},
      {"{\"code\":0,\"result\":{\"start_time\":2147483647,\"end_time\":-7}}", false, 0, "", 1},
  };
  for (const Case& c : kCases) {
    // A fresh state for each case, so that no pending partial or id carries over. With the offset
    // of 100, the start time 2147483647 of the last case goes past the 32-bit range and must
    // saturate.
    SegmentState state;
    state.time_offset_ms = 100;
    ResponseOutcome outcome = ParseResponse(c.text, nullptr, &state);
    EXPECT_EQ(c.has_error, outcome.has_error) << c.text;
    EXPECT_EQ(c.code, outcome.error_code) << c.text;
    EXPECT_EQ(c.message, outcome.error_message) << c.text;
    EXPECT_EQ(c.messages, outcome.messages.size()) << c.text;
    EXPECT_FALSE(outcome.final_received) << c.text;
    for (const RealtimeASRMessage& m : outcome.messages)
      EXPECT_GE(m.startTime, -1) << c.text;  // saturated, never wrapped
  }
}

// Replaces every text by a fixed one and records whether words came along.
class FixedTextFilter : public ResultTextFilter {
 public:
  explicit FixedTextFilter(std::string replacement) : replacement_(std::move(replacement)) {}
  bool FilterText(const base::Value* word_list,
                  int32_t,
                  int32_t,
                  int32_t,
                  bool,
                  const std::string&,
                  std::string& out) override {
    // Holds the result of the latest call. An empty list in the response still counts as present;
    // the pointer is null when there is no list.
    saw_word_list = word_list != nullptr;
    out = replacement_;
    return true;
  }
  bool saw_word_list = false;

 private:
  const std::string replacement_;
};

TEST(RealtimeASRResultAssemblerTest, FilteredToEmptyReusesTheSegmentId) {
  SegmentState state;
  FixedTextFilter drop_all("");
  // The completed sentence is filtered to nothing, so no message is delivered and id "0" isn't
  // used up, as "0:b" shows further down.
  ResponseOutcome outcome = ParseResponse(
      "{\"code\":0,\"result\":{\"index\":0,\"slice_type\":2,\"voice_text_str\":\"a\","
      "\"word_list\":[]}}",
      &drop_all, &state);
  EXPECT_TRUE(drop_all.saw_word_list);
  EXPECT_TRUE(outcome.messages.empty());
  // A partial filtered to nothing is not delivered and leaves no pending.
  Feed(&state, {Result(1, 0, "p", 0, 1)});
  // "p" was fed without a filter and is pending. The empty "q" has to clear it too, or a later
  // final response would complete a text that has been superseded.
  outcome = ParseResponse(Result(2, 0, "q", 0, 1), &drop_all, &state);
  EXPECT_TRUE(outcome.messages.empty());
  EXPECT_FALSE(state.has_pending);
  EXPECT_EQ((std::vector<std::string>{"0:b"}), Feed(&state, {Result(3, 0, "b", 0, 1)}));

  // A filter that keeps text: one message (speaker segments unused), next id.
  FixedTextFilter keep("kept");
  // Since the filter rewrites the sentence as a whole, its text can't be divided among the two
  // speakers: one message comes out, with speaker -1. It completes id "0", held by the partial
  // "b", so "c" gets "1".
  outcome = ParseResponse(
      "{\"code\":0,\"result\":{\"index\":4,\"slice_type\":2,\"voice_text_str\":\"a b\","
      "\"speaker_segments\":[{\"speaker_id\":1,\"text\":\"a\"},{\"speaker_id\":2,\"text\":\"b\"}]}"
      "}",
      &keep, &state);
  ASSERT_EQ(1u, outcome.messages.size());
  EXPECT_EQ("0", outcome.messages[0].segmentId);
  EXPECT_EQ("kept", outcome.messages[0].sourceText);
  EXPECT_EQ(-1, outcome.messages[0].speakerId);
  EXPECT_FALSE(keep.saw_word_list);
  EXPECT_EQ((std::vector<std::string>{"1:c"}), Feed(&state, {Result(5, 0, "c", 0, 1)}));
}

TEST(RealtimeASRResultAssemblerTest, PartialCarriesTheFirstSpeaker) {
  SegmentState state;
  // Without an index or slice type the result counts as a partial. It stays one message and takes
  // speaker 3, unlike a completed sentence, which is split by speaker.
  ResponseOutcome outcome = ParseResponse(
      "{\"code\":0,\"result\":{\"voice_text_str\":\"a\","
      "\"speaker_segments\":[{\"speaker_id\":3},{\"speaker_id\":4}]}}",
      nullptr, &state);
  ASSERT_EQ(1u, outcome.messages.size());
  EXPECT_EQ(3, outcome.messages[0].speakerId);
  EXPECT_FALSE(outcome.messages[0].isCompleted);
}

// Random damage to a valid message: any outcome, but never a crash and never
// a time below -1 (checked under AddressSanitizer).
TEST(RealtimeASRResultAssemblerTest, SurvivesDamagedMessages) {
  // Uses the main fields of a response, with a multi-byte character so that the damage can also
  // break the UTF-8.
  const std::string valid =
      "{\"code\":0,\"final\":0,\"result\":{\"index\":1,\"slice_type\":2,"
      "\"start_time\":10,\"end_time\":20,\"voice_text_str\":\"\xE4\xBD\xA0 hi\","
      "\"speaker_segments\":[{\"speaker_id\":1,\"start_time\":1,\"end_time\":2,"
      "\"text\":\"x\"}],\"word_list\":[{\"word\":\"hi\",\"start_time\":1,\"end_time\":2}]}}";
  const char kNoise[] = "{}[]\",:0123456789-e.\\\x80\xFFnulltrue ";
  // The fixed seed gives the same 3000 texts on each run, so a failure can be reproduced.
  std::mt19937 random(12345);
  FixedTextFilter keep("k");
  for (int i = 0; i < 3000; ++i) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(random() % 4);
    // An earlier edit may have emptied the text, and the modulo below would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          // The size minus 1 leaves out the terminating zero byte of the array.
          text[at] = kNoise[random() % (sizeof(kNoise) - 1)];
          break;
        case 1:
          // Removes 1 to 8 bytes; erase stops at the end of the text if fewer remain.
          text.erase(at, 1 + random() % 8);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    SegmentState state;
    // This is 647 below the largest 32-bit signed value, so a damaged time above 647 would
    // overflow and come out negative if the sum weren't saturated.
    state.time_offset_ms = 2147483000;
    // Odd rounds run with the filter and even rounds without, so both ways of building messages
    // meet damaged input.
    ResponseOutcome outcome = ParseResponse(text, (i % 2) ? &keep : nullptr, &state);
    for (const RealtimeASRMessage& m : outcome.messages) {
      EXPECT_GE(m.startTime, -1) << text;
      EXPECT_GE(m.endTime, -1) << text;
    }
  }
}

}  // namespace
}  // namespace sonaric
