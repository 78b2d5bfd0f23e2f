/*
 * Checks the repair of an overlong pause inside a word, from the predicted durations to the final
 * samples, with a small voice whose durations depend on token position. Resolve runs the whole
 * path: it predicts durations, finds long inner pauses, puts a separator and a PAD before the
 * affected word, predicts again and shortens the two tokens before the break. BlendPads later cuts
 * the decoded break out of the samples, so it must get the durations and inserted_breaks of the
 * same result. The modifier test calls the insertion and scaling steps directly with hand-made
 * positions and edits.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/dp_assisted_pause_resolver.h"

#include <cmath>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/pad_blend_processor.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/internal/inference/voice_files.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace pause_resolver_test {

constexpr int32_t kPad = 0;
constexpr int32_t kBos = 1;
constexpr int32_t kEos = 2;
constexpr int32_t kComma = 3;
constexpr int32_t kTone = 20;
constexpr int kHop = 4;

// BOS; word 0 (one syllable, tokens 1-4); word 1, a lexicon word of two
// syllables (5-12, its inner PAD at 8 after the tone at 7); a comma and its
// PAD ending the first clause (13, 14); word 2 (15-18); EOS (19).
FrontendOutput Group() {
  FrontendOutput out;
  // One call appends to all four arrays, which keeps them equally long and aligned by index. A
  // word of -1 marks a token that belongs to no word.
  auto add = [&out](int32_t id, uint8_t pad_within_word, uint8_t tone, int32_t word) {
    out.token_ids.push_back(id);
    out.pad_within_word.push_back(pad_within_word);
    out.is_tone.push_back(tone);
    out.word_index.push_back(word);
  };
  // The pad_within_word flag is 1 for a PAD that has another syllable of its word after it. It is
  // what sets the PAD at 8, inside word 1, apart from the one at 12, which ends the word.
  auto syllable = [&add](int32_t word, bool last) {
    add(10, 0, 0, word);
    add(11, 0, 0, word);
    add(kTone, 0, 1, word);
    add(kPad, last ? 0 : 1, 0, word);
  };
  add(kBos, 0, 0, -1);
  syllable(0, true);
  syllable(1, false);
  syllable(1, true);
  add(kComma, 0, 0, -1);
  add(kPad, 0, 0, -1);
  syllable(2, true);
  add(kEos, 0, 0, -1);
  for (int i = 0; i < 3; ++i)
    out.words.push_back({"词", 1, -1, -1});
  // A clause end is the index of the comma, not of the PAD that follows it.
  out.clause_ends = {13};
  return out;
}

// Log durations: ceil(e^v) frames. Everything 3 frames, but the tone and PAD
// ending word 0 (7 and 5 frames) and the long inner pause of word 1 (11 + 10).
std::vector<float> Table(size_t count) {
  // The values lie between whole frames, so rounding in the logarithm and in the exponential
  // cannot move ceil to a neighbouring count: 2.5 gives 3, whereas an exact 3 could come back
  // slightly larger and give 4.
  std::vector<float> table(count, std::log(2.5f));
  table[3] = std::log(6.5f);
  table[4] = std::log(4.2f);
  table[7] = std::log(10.5f);
  table[8] = std::log(9.5f);
  return table;
}

// Durations go by position, whatever token stands there: after a break has shifted the group,
// position 7 still gets 11 frames. |count| must not exceed the size of the table.
std::vector<int32_t> Frames(const std::vector<float>& table, size_t count) {
  std::vector<int32_t> frames;
  for (size_t i = 0; i < count; ++i)
    frames.push_back(static_cast<int32_t>(std::ceil(std::exp(static_cast<double>(table[i])))));
  return frames;
}

// The inner pause of word 1 lasts 11 + 10 = 21 frames, over the threshold of 18, so Repair(true)
// changes Group. Cases that need another setting alter one field of this result.
DpPauseRepairConfig Repair(bool enabled) {
  DpPauseRepairConfig config;
  config.enabled = enabled;
  config.min_pause_frames = 18;
  config.phone_scale = 0.7f;
  config.pad_scale = 0.7f;
  config.separator_id = kComma;
  config.pad_id = kPad;
  return config;
}

class DpAssistedPauseResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 24 values leave room for the second pass, where one break turns the 20 tokens of Group into
    // 22.
    voice_test::WritePlumbingVoice(dir_.path().value(), kHop, Table(24));
    ASSERT_EQ(
        synth_.Initialize(dir_.path().value(), voice_test::PlumbingConfig(kHop, 1.0f, 0.5f, 0.5f),
                          1, false, 44100),
        0);
  }

  // Declared first and so destroyed last: the voice directory outlives the synthesizer initialized
  // from it.
  files_test::TempDir dir_;
  MixedVitsSynthesizer synth_;
  // Not initialized here: the resolver just gets its address, and the tokens come ready-made from
  // Group.
  Frontend frontend_;
};

TEST_F(DpAssistedPauseResolverTest, LongInnerPauseGetsABreakThatTheBlendRemoves) {
  const FrontendOutput group = Group();
  DpAssistedPauseResolver resolver(&frontend_, &synth_, Repair(true));
  DpPreparedOutput out;
  DpTimingSums timing;
  // Resolve consumes its argument, so a copy goes in and the expected values are worked out from
  // |group|.
  FrontendOutput input = group;
  ASSERT_EQ(resolver.Resolve(std::move(input), &out, &timing, 1.0f), 0);
  EXPECT_TRUE(input.token_ids.empty());

  // Separator and PAD go in before word 1 (token 5); everything after moves
  // by two, the clause end too.
  std::vector<int32_t> tokens(group.token_ids.begin(), group.token_ids.begin() + 5);
  tokens.insert(tokens.end(), {kComma, kPad});
  tokens.insert(tokens.end(), group.token_ids.begin() + 5, group.token_ids.end());
  EXPECT_EQ(out.token_ids, tokens);
  EXPECT_EQ(out.clause_ends, std::vector<size_t>{15});
  EXPECT_EQ(out.inserted_breaks, std::vector<size_t>{5});
  // Old index to new index: 4 stays 4 and 5 becomes 7. The inserted tokens at 5 and 6 come from no
  // old token, so no entry points at them.
  std::vector<size_t> index_map;
  for (size_t i = 0; i < group.token_ids.size(); ++i)
    index_map.push_back(i < 5 ? i : i + 2);
  EXPECT_EQ(out.index_map, index_map);
  // The second pass's durations, with the two tokens before the break at 70%
  // of their first-pass lengths, rounded up: 7 -> 5, 5 -> 4.
  std::vector<int32_t> durations = Frames(Table(24), tokens.size());
  durations[3] = 5;
  durations[4] = 4;
  EXPECT_EQ(out.prepared.durations, durations);
  // The vexa time is a part of the inference time and can equal but not exceed it.
  EXPECT_GE(timing.inference_us, timing.vexa_us);

  // The group decodes to hop x frames samples; the blend of the break takes
  // out hop x (d + min(d_prev, d_next)).
  mirava::vexa::Mat latent;
  int32_t frames = 0;
  ASSERT_EQ(synth_.BuildLatent(out.prepared, &latent, &frames), 0);
  std::vector<LatentRange> ranges;
  // The durations include the two new tokens, so the ranges need the moved clause end, 15. The old
  // value, 13, would now split the group in the middle of word 1.
  ASSERT_EQ(BuildClauseLatentRanges(out.prepared.durations, out.clause_ends, &ranges), 0);
  std::vector<float> pcm;
  ASSERT_EQ(synth_.DecodeLatentRanges(latent, ranges, &pcm, nullptr), 0);
  ASSERT_EQ(pcm.size(), static_cast<size_t>(kHop) * frames);
  const std::vector<int32_t>& d = out.prepared.durations;
  ASSERT_EQ(BlendPads(d, kHop, out.inserted_breaks, &pcm, nullptr), 0);
  // The durations sum to 84 frames, so 336 samples. With d[4] = 4, d[5] = 3 and d[6] = 3 the blend
  // takes out 3 + 3 = 6 frames, or 24 samples, and leaves 312.
  EXPECT_EQ(pcm.size(), static_cast<size_t>(kHop) * (frames - (d[5] + std::min(d[4], d[6]))));
}

TEST_F(DpAssistedPauseResolverTest, WithoutRepairTheGroupPassesUnchanged) {
  struct Case {
    const char* name;
    DpPauseRepairConfig config;
  };
  DpPauseRepairConfig disabled_with_bad_scale = Repair(false);
  // ScaleDuration refuses a scale above 1, but with repair disabled the scales play no part and
  // Resolve has to succeed.
  disabled_with_bad_scale.phone_scale = 3.0f;
  DpPauseRepairConfig threshold_not_reached = Repair(true);
  // One frame more than the 21 of word 1's inner pause, so detection runs and finds nothing.
  threshold_not_reached.min_pause_frames = 22;
  const Case kCases[] = {
      {"disabled", Repair(false)},
      {"disabled, invalid scale accepted", disabled_with_bad_scale},
      {"no anomaly", threshold_not_reached},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const FrontendOutput group = Group();
    DpAssistedPauseResolver resolver(&frontend_, &synth_, c.config);
    DpPreparedOutput out;
    DpTimingSums timing;
    ASSERT_EQ(resolver.Resolve(FrontendOutput(group), &out, &timing, 1.0f), 0);
    EXPECT_EQ(out.token_ids, group.token_ids);
    EXPECT_EQ(out.clause_ends, group.clause_ends);
    EXPECT_EQ(out.index_map.size(), group.token_ids.size());
    for (size_t i = 0; i < out.index_map.size(); ++i)
      EXPECT_EQ(out.index_map[i], i);
    EXPECT_TRUE(out.inserted_breaks.empty());
    // The durations are filled in without a repair too, so a caller can build the latent from the
    // result in either case.
    EXPECT_EQ(out.prepared.durations, Frames(Table(24), group.token_ids.size()));
  }
}

TEST_F(DpAssistedPauseResolverTest, Refusals) {
  DpPauseRepairConfig bad_scale = Repair(true);
  bad_scale.pad_scale = 0.0f;
  FrontendOutput too_long = Group();
  too_long.token_ids.resize(25, kPad);  // the table holds 24 values
  struct Case {
    const char* name;
    const Frontend* frontend;
    DpPauseRepairConfig config;
    FrontendOutput input;
    const char* message;
  };
  // Repair is off in the preflight case, which shows that durations are predicted whether or not
  // repair is enabled, and that a failure there fails the whole call.
  const Case kCases[] = {
      {"no frontend", nullptr, Repair(true), Group(), "DP-assisted prepared input is invalid"},
      {"invalid scale", &frontend_, bad_scale, Group(), "DP-assisted prepared input is invalid"},
      {"no tokens", &frontend_, Repair(true), FrontendOutput(),
       "DP-assisted prepared input is invalid"},
      {"preflight fails", &frontend_, Repair(false), too_long, "ENCDP duration preflight failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    DpAssistedPauseResolver resolver(c.frontend, &synth_, c.config);
    DpPreparedOutput out;
    DpTimingSums timing;
    EXPECT_EQ(resolver.Resolve(FrontendOutput(c.input), &out, &timing, 1.0f), -1);
    EXPECT_EQ(log.Last(), c.message);
  }
  // A null output has its own message, distinct from the one for invalid input.
  offline_test::OfflineLogLines log;
  DpAssistedPauseResolver resolver(&frontend_, &synth_, Repair(true));
  DpTimingSums timing;
  EXPECT_EQ(resolver.Resolve(Group(), nullptr, &timing, 1.0f), -1);
  EXPECT_EQ(log.Last(), "DP-assisted prepared output must not be null");
}

TEST(DpPauseTokenModifierTest, InsertAndScale) {
  const FrontendOutput group = Group();
  const std::vector<int32_t> durations(group.token_ids.size(), 3);
  struct Case {
    const char* name;
    std::vector<size_t> positions;
    const char* message;  // null: accepted
  };
  // Positions 0 and 1 leave fewer than two tokens before the break, and it is that pair whose
  // durations get shortened. Positions must rise strictly. 20 is refused because the last token of
  // the group is at 19, and an empty list is refused as well, so a caller must skip this step when
  // there is no anomaly.
  const Case kCases[] = {
      {"position 0", {0}, "DP pause anomaly positions are invalid"},
      {"position 1", {1}, "DP pause anomaly positions are invalid"},
      {"decreasing", {9, 5}, "DP pause anomaly positions are invalid"},
      {"repeated", {5, 5}, "DP pause anomaly positions are invalid"},
      {"past the tokens", {5, 20}, "DP pause anomaly does not map to a Token"},
      {"none", {}, "DP pause token modification input is invalid"},
      {"two breaks", {5, 15}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    std::vector<int32_t> tokens;
    std::vector<PauseEdit> edits;
    std::vector<size_t> index_map;
    const int code = DpPauseTokenModifier::InsertPauses(group, durations, c.positions, kComma, kPad,
                                                        &tokens, &edits, &index_map);
    if (c.message != nullptr) {
      EXPECT_EQ(code, -1);
      EXPECT_EQ(log.Last(), c.message);
      continue;
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(tokens.size(), group.token_ids.size() + 4);
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0].position, 5u);
    EXPECT_EQ(edits[1].position, 17u);  // 15 moved by the first break
    EXPECT_EQ(tokens[17], kComma);
    EXPECT_EQ(tokens[18], kPad);
    // Token 15 stands behind both breaks and moves by 2 + 2 = 4, while the second break itself,
    // placed before it, moves by 2.
    EXPECT_EQ(index_map[15], 19u);
  }

  struct ScaleCase {
    int32_t duration;
    float scale;
    int expected;  // -1: refused
  };
  // Results are rounded up, so 1 x 0.7 stays one frame and a token cannot vanish, and 7 x 0.7 =
  // 4.9 gives 5. The scale must be above 0 and at most 1. NAN is a case of its own because
  // comparisons such as < and > are false for it, so a test for values out of range would let it
  // through.
  const ScaleCase kScales[] = {{1, 0.7f, 1},  {7, 0.7f, 5},  {10, 0.7f, 7}, {5, 1.0f, 5},
                               {0, 0.7f, -1}, {5, 0.0f, -1}, {5, 1.5f, -1}, {5, NAN, -1}};
  for (const ScaleCase& s : kScales) {
    SCOPED_TRACE(std::to_string(s.duration) + " x " + std::to_string(s.scale));
    int32_t out = 0;
    if (s.expected < 0) {
      EXPECT_EQ(ScaleDuration(s.duration, s.scale, &out), -1);
    } else {
      ASSERT_EQ(ScaleDuration(s.duration, s.scale, &out), 0);
      EXPECT_EQ(out, s.expected);
    }
  }

  offline_test::OfflineLogLines log;
  std::vector<int32_t> scaled = {3, 3, 3, 3};
  std::vector<size_t> breaks;
  // The separator and PAD of a break take |position| and the index after it, so with four
  // durations position 3 would need an index 4. For UINT64_MAX, adding 2 wraps round to 1, which
  // would look like a value in range. A refused edit leaves the durations as they were.
  for (uint64_t position : {uint64_t{3}, uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(
        DpPauseTokenModifier::ScaleDurations({{position, 4, 4}}, &scaled, &breaks, 0.7f, 0.7f), -1);
    EXPECT_EQ(log.Last(), "DP pause duration edit is invalid");
    EXPECT_EQ(scaled, (std::vector<int32_t>{3, 3, 3, 3}));
  }
  // The position fits here, but a length of 0 cannot be scaled, so the message is the one about
  // the scale.
  EXPECT_EQ(DpPauseTokenModifier::ScaleDurations({{2, 0, 4}}, &scaled, &breaks, 0.7f, 0.7f), -1);
  EXPECT_EQ(log.Last(), "DP pause duration scale is invalid");
  // The new values come from the lengths in the edit and not from the 3s in |scaled|: 10 x 0.7 = 7
  // at index 0 and 4 x 0.5 = 2 at index 1. The tokens of the break, at 2 and 3, keep their
  // durations.
  ASSERT_EQ(DpPauseTokenModifier::ScaleDurations({{2, 10, 4}}, &scaled, &breaks, 0.7f, 0.5f), 0);
  EXPECT_EQ(scaled, (std::vector<int32_t>{7, 2, 3, 3}));
  EXPECT_EQ(breaks, std::vector<size_t>{2});
}

}  // namespace pause_resolver_test
}  // namespace sonaric
