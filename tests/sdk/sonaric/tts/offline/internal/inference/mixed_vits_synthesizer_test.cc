/*
 * Compares the offline synthesizer's durations, latents, clause ranges and PCM with reference
 * values computed in Python, and checks what it logs and leaves behind when it refuses a request.
 * The fixture's tests write a small voice into a temporary folder and load it with Initialize. A
 * full run then goes through Prepare, BuildLatent, BuildClauseLatentRanges and DecodeLatentRanges
 * in that order, each stage feeding the next. The scripts receive the same inputs and print tagged
 * lines of text, which are parsed back for the comparison. Refusals are told apart by the last log
 * line, so the wording of the messages is under test too.
 */
#include "sdk/sonaric/tts/offline/internal/inference/mixed_vits_synthesizer.h"

#include <stdlib.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/internal/inference/voice_files.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace synthesizer_test {

using mirava::vexa::Mat;

const char kOracle[] =
    MIRAVA_TEST_SOURCE_DIR "/tests/sdk/sonaric/tts/offline/internal/inference/plumbing_oracle.py";
// Samples per latent frame in the plumbing voice, so 5 frames give 20 samples. The caps used in
// Refusals are worked out for this value.
constexpr int kHop = 4;

// One request together with the voice it needs. Tokens, speed and separators are passed at run
// time, while the table and the three scales are stored by Load, so changing those takes a new
// Load. Arguments are positional: a case that sets the speed must spell out the scales before it.
struct Group {
  Group(std::vector<int32_t> tokens_in,
        std::vector<float> table_in,
        float length_scale_in = 1.0f,
        float noise_scale_in = 0.667f,
        float noise_w_in = 0.8f,
        float speed_in = 1.0f,
        std::vector<size_t> separators_in = {})
      : tokens(std::move(tokens_in)),
        table(std::move(table_in)),
        length_scale(length_scale_in),
        noise_scale(noise_scale_in),
        noise_w(noise_w_in),
        speed(speed_in),
        separators(std::move(separators_in)) {}

  std::vector<int32_t> tokens;
  // Log durations that the voice returns as its prediction, so 0 means e^0 = 1 frame at length
  // scale and speed 1. Entries beyond the number of tokens are ignored, but a table shorter than
  // the tokens is refused by Prepare.
  std::vector<float> table;
  float length_scale;
  float noise_scale;
  float noise_w;
  float speed;
  std::vector<size_t> separators;
};

struct Rendered {
  std::vector<int32_t> durations;
  std::vector<float> latent;
  std::vector<LatentRange> ranges;
  std::vector<float> pcm;
};

std::string Json(const Group& g) {
  std::ostringstream out;
  // Nine significant digits bring any float back unchanged from decimal text. The default six
  // would give the oracle slightly different inputs and eat into the 2e-6 tolerance.
  out.precision(9);
  out << "{\"tokens\":[";
  for (size_t i = 0; i < g.tokens.size(); ++i)
    out << (i ? "," : "") << g.tokens[i];
  out << "],\"table\":[";
  for (size_t i = 0; i < g.table.size(); ++i)
    out << (i ? "," : "") << g.table[i];
  out << "],\"separators\":[";
  for (size_t i = 0; i < g.separators.size(); ++i)
    out << (i ? "," : "") << g.separators[i];
  out << "],\"hop\":" << kHop << ",\"length_scale\":" << g.length_scale
      << ",\"noise_scale\":" << g.noise_scale << ",\"noise_w\":" << g.noise_w
      << ",\"speed\":" << g.speed << "}";
  return out.str();
}

// Reads a count and then that many values, as in "3 0.5 1 2". A line without a count gives an
// empty vector, which the tests' size comparisons then catch.
std::vector<float> Floats(std::istream& in) {
  size_t count = 0;
  in >> count;
  std::vector<float> values(count);
  std::string token;
  for (float& v : values) {
    in >> token;
    // strtof also takes nan and inf, at which extraction straight into a float would stop and
    // spoil the rest of the line.
    v = strtof(token.c_str(), nullptr);
  }
  return values;
}

// One run of the oracle for all groups (starting Python is the slow part).
std::vector<Rendered> Oracle(const std::vector<Group>& groups) {
  std::string json = "[";
  for (size_t i = 0; i < groups.size(); ++i)
    json += (i ? "," : "") + Json(groups[i]);
  json += "]";
  std::vector<Rendered> rendered;
  std::istringstream lines(
      test_support::RunCommand(test_support::PythonPath() + " " + kOracle, json));
  std::string line, word;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    in >> word;
    // A durations line opens a new group, and the latent, ranges and pcm lines after it fill that
    // group. The oracle therefore has to print durations first for each group, in input order.
    if (word == "durations") {
      rendered.emplace_back();
      int32_t d;
      while (in >> d)
        rendered.back().durations.push_back(d);
      continue;
    }
    // Output that does not begin with durations, such as an error text, ends the parsing. The
    // caller notices it by the number of groups returned.
    if (rendered.empty())
      break;
    Rendered& r = rendered.back();
    if (word == "latent") {
      r.latent = Floats(in);
    } else if (word == "ranges") {
      LatentRange range;
      while (in >> range.start_frame >> range.end_frame >> range.left_context_frames >>
             range.right_context_frames)
        r.ranges.push_back(range);
    } else if (word == "pcm") {
      r.pcm = Floats(in);
    }
  }
  return rendered;
}

// Takes latent.w values from the start of the data, which is the whole latent only if it has a
// single channel, as the plumbing voice's has.
std::vector<float> LatentValues(const Mat& latent) {
  const float* data = static_cast<const float*>(latent.data);
  return std::vector<float>(data, data + latent.w);
}

// Runs one group through the stages the engine drives.
int Synthesize(MixedVitsSynthesizer* synth, const Group& g, Rendered* out) {
  FrontendOutput input;
  input.token_ids = g.tokens;
  PreparedSynthesis prepared;
  int64_t encoder_us = -1;
  if (synth->Prepare(input, &prepared, &encoder_us, g.speed) != 0)
    return -1;
  EXPECT_GE(encoder_us, 0);
  // Prepare releases the log durations once they are turned into frame counts. Mean and log scale
  // must stay until BuildLatent has read them, so ReleaseEncoderOutputs has to follow that call.
  EXPECT_TRUE(prepared.encoder->log_duration.empty());
  Mat latent;
  int32_t frames = 0;
  if (synth->BuildLatent(prepared, &latent, &frames) != 0)
    return -1;
  prepared.ReleaseEncoderOutputs();
  EXPECT_TRUE(prepared.encoder->mean.empty());
  EXPECT_EQ(frames, latent.w);
  out->durations = prepared.durations;
  out->latent = LatentValues(latent);
  if (BuildClauseLatentRanges(prepared.durations, g.separators, &out->ranges) != 0)
    return -1;
  return synth->DecodeLatentRanges(latent, out->ranges, &out->pcm, nullptr);
}

bool SameRanges(const std::vector<LatentRange>& a, const std::vector<LatentRange>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start_frame != b[i].start_frame || a[i].end_frame != b[i].end_frame ||
        a[i].left_context_frames != b[i].left_context_frames ||
        a[i].right_context_frames != b[i].right_context_frames)
      return false;
  }
  return true;
}

// Gives each test its own temporary folder. Load calls within one test write to the same folder,
// so a synthesizer must be initialized before the next voice is written.
class MixedVitsSynthesizerTest : public ::testing::Test {
 protected:
  // A voice with |table| as its log durations, loaded with |g|'s metadata.
  int Load(MixedVitsSynthesizer* synth, const Group& g) {
    voice_test::WritePlumbingVoice(dir_.path().value(), kHop, g.table);
    return synth->Initialize(
        dir_.path().value(),
        voice_test::PlumbingConfig(kHop, g.length_scale, g.noise_scale, g.noise_w), 1, false,
        44100);
  }

  files_test::TempDir dir_;
};

TEST_F(MixedVitsSynthesizerTest, PlumbingVoiceEqualsNumpy) {
  std::vector<int32_t> long_tokens;
  std::vector<float> long_table;
  // Entry i gets token 1 + 7i mod 40 and log duration 0.1 + 0.05 x (5i mod 11). For i = 3 that is
  // token 22 and 0.1 + 0.05 x 4 = 0.3.
  for (int i = 0; i < 29; ++i) {
    long_tokens.push_back(1 + (i * 7) % 40);
    long_table.push_back(0.1f + 0.05f * static_cast<float>((i * 5) % 11));
  }
  struct Case {
    const char* name;
    Group group;
  };
  // After the table come length scale, noise scale, noise w, speed and separators. The log
  // duration -20 asks for about 2.5e-9 frames, yet that case must succeed, so the token has to get
  // at least one frame: BuildClauseLatentRanges refuses a zero duration.
  const Case kCases[] = {
      {"one clause", {{1, 5, 3, 7, 2}, {0.1f, 0.5f, -0.3f, 1.2f, 0.7f}}},
      {"two clauses",
       {{1, 5, 3, 7, 2}, {0.1f, 0.5f, -0.3f, 1.2f, 0.7f}, 1.0f, 0.667f, 0.8f, 1.0f, {2}}},
      {"speed 0 counts as 1, length scale 1.2",
       {{1, 5, 3, 7, 2}, {0.0f, 0.0f, -20.0f, 0.9f, 0.4f}, 1.2f, 0.5f, 1.0f, 0.0f, {1}}},
      {"noise scale 0: the mean repeated",
       {{4, 9, 2}, {0.3f, 1.1f, 0.6f}, 1.0f, 0.0f, 1.0f, 1.0f, {}}},
      {"fast, three clauses", {long_tokens, long_table, 1.0f, 0.667f, 0.8f, 1.7f, {3, 10, 20}}},
      {"slow, table longer than the tokens",
       {{2, 3}, {0.25f, 0.75f, 9.0f, 9.0f}, 1.1f, 0.3f, 0.6f, 0.6f, {0}}},
  };
  std::vector<Group> groups;
  for (const Case& c : kCases)
    groups.push_back(c.group);
  const std::vector<Rendered> oracle = Oracle(groups);
  // Results and cases are paired by position below, so an incomplete oracle output has to stop the
  // test here.
  ASSERT_EQ(oracle.size(), groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    MixedVitsSynthesizer synth;
    ASSERT_EQ(Load(&synth, c.group), 0);
    EXPECT_EQ(synth.SampleRate(), 16000);
    Rendered ours;
    ASSERT_EQ(Synthesize(&synth, c.group, &ours), 0);
    const Rendered& expected = oracle[i];
    EXPECT_EQ(ours.durations, expected.durations);
    EXPECT_TRUE(SameRanges(ours.ranges, expected.ranges));
    ASSERT_EQ(ours.latent.size(), expected.latent.size());
    ASSERT_EQ(ours.pcm.size(), expected.pcm.size());
    // Context frames are decoded but their samples are not kept, so the clauses must add up to
    // exactly kHop samples per frame, with no gap or overlap.
    ASSERT_EQ(ours.pcm.size(), static_cast<size_t>(kHop) * ours.latent.size());
    // Single-precision log, sine and cosine may differ from numpy's in the
    // last place.
    for (size_t k = 0; k < ours.latent.size(); ++k)
      ASSERT_NEAR(ours.latent[k], expected.latent[k], 2e-6f) << k;
    for (size_t k = 0; k < ours.pcm.size(); ++k)
      ASSERT_NEAR(ours.pcm[k], expected.pcm[k], 2e-6f) << k;
    if (c.group.noise_scale == 0.0f) {
      for (size_t k = 0; k < ours.latent.size(); ++k)
        ASSERT_EQ(ours.latent[k], expected.latent[k]) << k;
    }
    // The noise is seeded at every use: a second run is identical.
    Rendered again;
    ASSERT_EQ(Synthesize(&synth, c.group, &again), 0);
    EXPECT_EQ(again.durations, ours.durations);
    EXPECT_EQ(again.latent, ours.latent);
    EXPECT_EQ(again.pcm, ours.pcm);
  }
}

TEST_F(MixedVitsSynthesizerTest, RangeKeepsItsOwnSamples) {
  MixedVitsSynthesizer synth;
  ASSERT_EQ(Load(&synth, {{1}, {0.0f}}), 0);
  Mat latent;
  // Frame i holds the value i, so each sample tells which frame it came from. The plumbing decoder
  // gives sample k the value of window frame k mod the window's length.
  latent.create(7, 1, 4u);
  for (int i = 0; i < 7; ++i)
    static_cast<float*>(latent.data)[i] = static_cast<float>(i);
  // {0, 5, 0, 4} on 7 frames decodes frames 0..6 and keeps 5 x hop samples.
  std::vector<float> pcm = {-1.0f};
  int64_t us = -1;
  ASSERT_EQ(synth.DecodeLatentRanges(latent, {{0, 5, 0, 4}}, &pcm, &us), 0);
  ASSERT_EQ(pcm.size(), 5u * kHop);
  for (size_t k = 0; k < pcm.size(); ++k)
    EXPECT_EQ(pcm[k], static_cast<float>(k % 7)) << k;
  EXPECT_GE(us, 0);
  // {3, 6, 2, 0}: the window is frames 1..5, its samples from 2 x hop on.
  pcm.clear();
  // The first kept sample is number 8 of the window, and 8 mod 5 = 3 selects frame 1 + 3 = 4.
  ASSERT_EQ(synth.DecodeLatentRange(latent, 3, 6, 2, 0, &pcm, nullptr), 0);
  ASSERT_EQ(pcm.size(), 3u * kHop);
  for (size_t k = 0; k < pcm.size(); ++k)
    EXPECT_EQ(pcm[k], static_cast<float>(1 + (k + 2 * kHop) % 5)) << k;
}

TEST_F(MixedVitsSynthesizerTest, Refusals) {
  struct Case {
    const char* name;
    Group group;
    // Cap on a group's audio. 0.005 s is 80 samples or 20 frames, which three tokens of e^2 = 7.4
    // frames exceed; the message shows the cap with one decimal, hence 0.0 s. The cap of 1e9 s
    // keeps the limit from hiding the int32 overflow: e^21.2 is about 1.6 billion, which fits once
    // but not twice.
    double max_seconds;
    const char* message;
  };
  const std::vector<int32_t> tokens = {1, 2, 3};
  // At hop 4 and 16 kHz, 120 s are 480,000 frames; e^14 is about 1.2 million.
  const Case kCases[] = {
      {"negative speed",
       {tokens, {0, 0, 0}, 1.0f, 0.5f, 0.5f, -1.0f},
       120,
       "speed must be finite and positive"},
      {"NaN speed",
       {tokens, {0, 0, 0}, 1.0f, 0.5f, 0.5f, NAN},
       120,
       "speed must be finite and positive"},
      {"short table", {tokens, {0, 0}}, 120, "duration predictor output shape is invalid"},
      {"duration beyond int32",
       {tokens, {0, 30, 0}},
       120,
       "predicted duration cannot be represented"},
      {"frames beyond int32",
       {tokens, {21.2f, 21.2f, 0}},
       1e9,
       "predicted frame count cannot be represented"},
      {"audio beyond the cap",
       {tokens, {0, 14, 0}},
       120,
       "predicted audio exceeds the group limit of 120.0 s"},
      {"a lower cap",
       {tokens, {2, 2, 2}},
       0.005,
       "predicted audio exceeds the group limit of 0.0 s"},
  };
  // A negative speed and NaN are refused, whereas 0 is accepted as 1 in the plumbing test. NaN
  // compares false with any bound, so a plain "less than zero" test would let it through.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MixedVitsSynthesizer synth;
    ASSERT_EQ(Load(&synth, c.group), 0);
    synth.SetMaxGroupAudioSeconds(c.max_seconds);
    offline_test::OfflineLogLines log;
    FrontendOutput input;
    input.token_ids = c.group.tokens;
    PreparedSynthesis prepared;
    // A stale value shows that a refused Prepare empties the durations, so a caller cannot go on
    // with those of an earlier group.
    prepared.durations = {9};
    EXPECT_EQ(synth.Prepare(input, &prepared, nullptr, c.group.speed), -1);
    EXPECT_EQ(log.Last(), c.message);
    EXPECT_TRUE(prepared.durations.empty());
  }

  offline_test::OfflineLogLines log;
  MixedVitsSynthesizer unloaded;
  FrontendOutput input;
  input.token_ids = tokens;
  PreparedSynthesis prepared;
  EXPECT_EQ(unloaded.Prepare(input, &prepared, nullptr, 1.0f), -1);
  EXPECT_EQ(log.Last(), "mixed VITS synthesizer is not initialized");
  voice_test::WritePlumbingVoice(dir_.path().value(), kHop, {0});
  EXPECT_EQ(unloaded.Initialize(dir_.path().value(),
                                voice_test::PlumbingConfig(0, 1.0f, 0.5f, 0.5f), 1, false, 44100),
            -1);
  EXPECT_EQ(log.Last(), "model synthesis metadata is invalid");

  // No tokens: nothing to do.
  MixedVitsSynthesizer synth;
  ASSERT_EQ(Load(&synth, {{1}, {0.0f}}), 0);
  EXPECT_EQ(synth.Prepare(FrontendOutput(), &prepared, nullptr, 1.0f), 0);
  EXPECT_TRUE(prepared.durations.empty());
  Mat latent;
  int32_t frames = 5;
  EXPECT_EQ(synth.BuildLatent(prepared, &latent, &frames), 0);
  EXPECT_EQ(frames, 0);
  // Durations and ranges past the cap are refused before anything is
  // allocated for them.
  synth.SetMaxGroupAudioSeconds(0.001);
  // At 0.001 s the cap is 16 samples or 4 frames, and this group asks for 7. Its encoder outputs
  // are empty, so getting the cap message also shows that the limit is tested before the outputs
  // are examined.
  PreparedSynthesis long_group;
  long_group.durations = {7};
  long_group.encoder = std::make_unique<EncoderOutputs>();
  EXPECT_EQ(synth.BuildLatent(long_group, &latent, &frames), -1);
  EXPECT_EQ(log.Last(), "predicted audio exceeds the group limit of 0.0 s");
  EXPECT_TRUE(latent.empty());
  latent.create(7, 1, 4u);
  std::vector<float> pcm;
  EXPECT_EQ(synth.DecodeLatentRanges(latent, {{0, 7, 0, 0}}, &pcm, nullptr), -1);
  EXPECT_EQ(log.Last(), "latent ranges exceed the group limit of 0.0 s");
  // This range also exceeds the cap and the latent, so the message shows that the null output is
  // tested first.
  EXPECT_EQ(synth.DecodeLatentRanges(latent, {{0, 8, 0, 0}}, nullptr, nullptr), -1);
  EXPECT_EQ(log.Last(), "PCM output must not be null");
  synth.SetMaxGroupAudioSeconds(120);
  EXPECT_EQ(synth.DecodeLatentRanges(latent, {{0, 8, 0, 0}}, &pcm, nullptr), -1);
  EXPECT_EQ(log.Last(), "latent range input is invalid");
  EXPECT_EQ(synth.DecodeLatentRanges(latent, {{3, 3, 0, 0}}, &pcm, nullptr), -1);
  EXPECT_EQ(log.Last(), "latent range PCM size cannot be represented");
  EXPECT_TRUE(pcm.empty());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SYNTHESIZER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// __has_feature is used in a nested #if, because a preprocessor that lacks it could not parse the
// call even behind a defined() test in the same condition.
#define SYNTHESIZER_TEST_SANITIZED 1
#endif
#endif

// A group PCM that cannot be allocated fails the group. With a hop of 2^16
// and a cap raised out of the way, 2^31 - 1 frames ask for 2^49 bytes, more
// than a process can map. Not under the sanitizers: their allocators end
// the process where operator new would throw.
#if !defined(SYNTHESIZER_TEST_SANITIZED)
TEST_F(MixedVitsSynthesizerTest, UnallocatablePcmFailsTheGroup) {
  constexpr int kLongHop = 1 << 16;
  voice_test::WritePlumbingVoice(dir_.path().value(), kLongHop, {0.0f});
  MixedVitsSynthesizer synth;
  ASSERT_EQ(
      0, synth.Initialize(dir_.path().value(),
                          voice_test::PlumbingConfig(kLongHop, 1.0f, 0.5f, 0.5f), 1, false, 44100));
  // 1e12 s at 16 kHz and 65,536 samples per frame allow about 2.4e11 frames, so 2^31 - 1 frames
  // pass the cap and reach the allocation.
  synth.SetMaxGroupAudioSeconds(1e12);
  Mat latent;
  latent.create(7, 1, 4u);
  offline_test::OfflineLogLines log;
  std::vector<float> pcm = {1.0f};
  // The latent has just 7 frames, yet the allocation error is the one reported: memory for the
  // whole group is requested before the range is compared with the latent.
  EXPECT_EQ(-1, synth.DecodeLatentRanges(latent, {{0, 2147483647, 0, 0}}, &pcm, nullptr));
  EXPECT_EQ("failed to allocate the group PCM", log.Last());
  EXPECT_TRUE(pcm.empty());
}
#endif

// Each range covers one clause, with the neighbouring token on either side as context. For
// durations {3, 2, 4, 1} and separator 1, the first clause holds tokens 0 and 1, frames 0..4, and
// looks ahead over the 4 frames of token 2. The second holds frames 5..9 and looks back over the 2
// frames of token 1. The outer contexts are 0, and a refusal empties the output.
TEST(ClauseLatentRangesTest, Cases) {
  struct Case {
    const char* name;
    std::vector<int32_t> durations;
    std::vector<size_t> separators;
    std::vector<LatentRange> expected;  // empty: refused with |message|
    const char* message;
  };
  const Case kCases[] = {
      {"one separator", {3, 2, 4, 1}, {1}, {{0, 5, 0, 4}, {5, 10, 2, 0}}, ""},
      {"none", {3, 2}, {}, {{0, 5, 0, 0}}, ""},
      {"two", {1, 2, 3, 4, 5}, {0, 2}, {{0, 1, 0, 2}, {1, 6, 1, 4}, {6, 15, 3, 0}}, ""},
      {"last token", {3, 2, 4, 1}, {3}, {}, "clause separator Token index is invalid"},
      {"decreasing", {3, 2, 4, 1}, {2, 1}, {}, "clause separator Token index is invalid"},
      {"zero duration", {3, 0, 4, 1}, {1}, {}, "clause latent duration is invalid"},
      {"no durations", {}, {}, {}, "clause latent durations must not be empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    std::vector<LatentRange> ranges = {{9, 9, 9, 9}};
    if (c.expected.empty()) {
      EXPECT_EQ(BuildClauseLatentRanges(c.durations, c.separators, &ranges), -1);
      EXPECT_EQ(log.Last(), c.message);
      EXPECT_TRUE(ranges.empty());
    } else {
      ASSERT_EQ(BuildClauseLatentRanges(c.durations, c.separators, &ranges), 0);
      EXPECT_TRUE(SameRanges(ranges, c.expected));
    }
  }
}

TEST(PathAttentionTest, Refusals) {
  Mat mean;
  mean.create(3, 2, 4u);
  Mat scale;
  scale.create(3, 2, 4u);
  for (int i = 0; i < 6; ++i) {
    static_cast<float*>(mean.data)[i] = static_cast<float>(i);
    static_cast<float*>(scale.data)[i] = 0.0f;
  }
  Mat infinite = mean.clone();
  // Element 4 is channel 1 of token 1. That token gets one frame, so the infinity reaches the
  // output and its finiteness check.
  static_cast<float*>(infinite.data)[4] = INFINITY;
  struct Case {
    const char* name;
    std::vector<int32_t> durations;
    const Mat* mean;
    int32_t channels;
    float noise_scale;
    const char* message;
  };
  const Case kCases[] = {
      {"no channels", {1, 1, 1}, &mean, 0, 0.0f, "PathAttention dimensions must be positive"},
      {"negative noise", {1, 1, 1}, &mean, 2, -0.5f, "PathAttention noise scale is invalid"},
      {"channel count", {1, 1, 1}, &mean, 3, 0.0f, "PathAttention input shape mismatch"},
      {"durations count", {1, 1}, &mean, 2, 0.0f, "PathAttention input shape mismatch"},
      {"zero duration", {1, 0, 1}, &mean, 2, 0.0f, "PathAttention token duration is invalid"},
      {"not finite", {1, 1, 1}, &infinite, 2, 0.0f, "PathAttention output is not finite"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    Mat latent;
    int32_t frames = 7;
    EXPECT_EQ(PathAttention(c.durations, *c.mean, scale, 3, {c.noise_scale, c.channels}, &latent,
                            &frames),
              -1);
    EXPECT_EQ(log.Last(), c.message);
    EXPECT_TRUE(latent.empty());
    EXPECT_EQ(frames, 0);
  }
  // Channel c of frame n is the mean of channel c of the frame's token.
  Mat latent;
  int32_t frames = 0;
  ASSERT_EQ(PathAttention({2, 1, 3}, mean, scale, 3, {0.0f, 2}, &latent, &frames), 0);
  // Durations {2, 1, 3} add up to 6 frames. Channel 0 has the means 0, 1, 2 and becomes 0 0 1 2 2
  // 2; channel 1 has 3, 4, 5 and becomes 3 3 4 5 5 5. The zero noise scale leaves the means
  // unchanged.
  ASSERT_EQ(frames, 6);
  const float* v = static_cast<const float*>(latent.data);
  EXPECT_EQ(std::vector<float>(v, v + 12),
            (std::vector<float>{0, 0, 1, 2, 2, 2, 3, 3, 4, 5, 5, 5}));
}

}  // namespace synthesizer_test
}  // namespace sonaric

namespace sonaric {
namespace synthesizer_test {

const char kVitsVoice[] =
    MIRAVA_TEST_SOURCE_DIR "/tests/sdk/sonaric/tts/offline/internal/inference/vits_encdp_voice.py";
const char kVitsDecoder[] = MIRAVA_TEST_SOURCE_DIR
    "/tests/sdk/sonaric/tts/offline/internal/inference/vits_flowdec_voice.py";

// Enciphers the plain graph <stem>.param.txt / .bin.raw as stored files are.
void EncipherGraph(const std::string& dir, const std::string& stem) {
  // A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  // Without that a test would go on to load files that were not written.
  std::string text, weights;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(dir + "/" + stem + ".param.txt"), &text));
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(dir + "/" + stem + ".bin.raw"), &weights));
  voice_test::WriteEnciphered(dir + "/" + stem + ".vexa.miravaparams", text,
                              mirava::vexa::kParamKeySet);
  voice_test::WriteEnciphered(dir + "/" + stem + ".vexa.miravabin",
                              std::string(mirava::vexa::kModelPrefixSize, 'P') + weights,
                              mirava::vexa::kModelKeySet);
}

// A VITS-shaped voice with random weights: encoder and duration predictor
// (embedding, windowed relative-position attention, projections, a
// reversed spline flow on the duration noise), flow and decoder (a
// mean-only coupling step, transposed convolutions up to hop 64). Its
// encoder outputs and the durations the synthesizer predicts equal torch's,
// and so does the PCM of the clause-wise decoding, within 4 LSB of 16 bits.
TEST_F(MixedVitsSynthesizerTest, VitsShapedVoiceEqualsTorch) {
  const std::vector<int32_t> tokens = {1, 5, 3, 7, 11, 2, 0, 9, 4};
  std::string command = test_support::PythonPath() + " " + kVitsVoice + " " + dir_.path().value();
  for (int32_t token : tokens)
    command += " " + std::to_string(token);
  std::istringstream lines(test_support::RunCommand(command));
  int32_t channels = 0;
  std::vector<float> mean, log_scale, log_duration;
  std::vector<int32_t> durations;
  std::string line, word;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    in >> word;
    if (word == "channels")
      in >> channels;
    else if (word == "mean")
      mean = Floats(in);
    else if (word == "log_scale")
      log_scale = Floats(in);
    else if (word == "log_duration")
      log_duration = Floats(in);
    else if (word == "durations")
      for (int32_t d; in >> d;)
        durations.push_back(d);
  }
  // A script that failed leaves channels at 0 and ends the test here, before its graph files are
  // opened.
  ASSERT_EQ(channels, 4);
  ASSERT_EQ(durations.size(), tokens.size());

  const std::string dir = dir_.path().value();
  ASSERT_NO_FATAL_FAILURE(EncipherGraph(dir, "encdp"));
  constexpr int kVoiceHop = 64;
  // The torch flow-decoder comes from a script that needs a latent first, and that latent comes
  // from this synthesizer. A plumbing decoder with the same hop takes its place until then.
  voice_test::WritePlumbingFlowdec(dir, "flowdec", kVoiceHop);
  ModelConfig config = voice_test::PlumbingConfig(kVoiceHop, 1.0f, 0.667f, 0.8f);
  config.hidden_channels = channels;
  MixedVitsSynthesizer synth;
  ASSERT_EQ(synth.Initialize(dir, config, 1, false, 44100), 0);

  FrontendOutput input;
  input.token_ids = tokens;
  PreparedSynthesis prepared;
  ASSERT_EQ(synth.Prepare(input, &prepared, nullptr, 1.0f), 0);
  EXPECT_EQ(prepared.durations, durations);

  // The encoder outputs for the same noise.
  const int count = static_cast<int>(tokens.size());
  Mat noise;
  noise.create(count, 2, 4u);
  SplitMix64 generator;
  // Pairs are stored in memory order across both rows, not one value per row. With 9 tokens, the
  // pair at i = 8 fills the last column of row 0 and the first column of row 1. The factor 0.8
  // repeats the config's noise_w and has to change with it.
  for (int i = 0; i < 2 * count; i += 2) {
    float z0 = 0.0f, z1 = 0.0f;
    generator.NextGaussianPair(&z0, &z1);
    static_cast<float*>(noise.data)[i] = z0 * 0.8f;
    static_cast<float*>(noise.data)[i + 1] = z1 * 0.8f;
  }
  EncoderOutputs out;
  ASSERT_EQ(synth.model()->RunEncoder(tokens, noise, &out), 0);
  const struct {
    const char* name;
    const Mat* ours;
    const std::vector<float>* expected;
  } kOutputs[] = {{"mean", &out.mean, &mean},
                  {"log scale", &out.log_scale, &log_scale},
                  {"log duration", &out.log_duration, &log_duration}};
  for (const auto& o : kOutputs) {
    SCOPED_TRACE(o.name);
    uint64_t per_channel = 0, total = 0;
    ASSERT_EQ(ValidateFloatTensor(o.name, *o.ours, &per_channel, &total), 0);
    ASSERT_EQ(total, o.expected->size());
    // Channels lie cstep elements apart, which may be more than per_channel because of padding.
    // Value k is therefore looked up by channel k / per_channel and offset k mod per_channel.
    for (uint64_t k = 0; k < total; ++k) {
      const float value = static_cast<const float*>(
          o.ours->data)[(k / per_channel) * o.ours->cstep + k % per_channel];
      EXPECT_NEAR(value, (*o.expected)[k], 1e-4) << k;
    }
  }

  // The latent of two clauses (separator after token 3), decoded by torch
  // range by range, then by the synthesizer on the exported flow-decoder.
  Mat latent;
  int32_t frames = 0;
  ASSERT_EQ(synth.BuildLatent(prepared, &latent, &frames), 0);
  std::vector<LatentRange> ranges;
  ASSERT_EQ(BuildClauseLatentRanges(prepared.durations, {3}, &ranges), 0);
  std::ostringstream latent_text;
  latent_text.precision(9);
  // The decoder script reads channels and frames, then the number of ranges with four numbers
  // each, then the latent row by row.
  latent_text << channels << " " << frames << "\n" << ranges.size();
  for (const LatentRange& r : ranges)
    latent_text << " " << r.start_frame << " " << r.end_frame << " " << r.left_context_frames << " "
                << r.right_context_frames;
  latent_text << "\n";
  for (int k = 0; k < channels * frames; ++k)
    latent_text << static_cast<const float*>(latent.data)[k] << " ";
  std::istringstream decoded(test_support::RunCommand(
      test_support::PythonPath() + " " + kVitsDecoder + " " + dir, latent_text.str()));
  decoded >> word;
  ASSERT_EQ(word, "pcm");
  const std::vector<float> expected_pcm = Floats(decoded);
  ASSERT_EQ(expected_pcm.size(), static_cast<size_t>(kVoiceHop) * frames);

  ASSERT_NO_FATAL_FAILURE(EncipherGraph(dir, "flowdec"));
  // A second synthesizer is needed, loaded after the exported flow-decoder has taken the place of
  // the plumbing one in the folder; synth was initialized with the old decoder.
  MixedVitsSynthesizer voice;
  ASSERT_EQ(voice.Initialize(dir, config, 1, false, 44100), 0);
  std::vector<float> pcm;
  ASSERT_EQ(voice.DecodeLatentRanges(latent, ranges, &pcm, nullptr), 0);
  ASSERT_EQ(pcm.size(), expected_pcm.size());
  // 4 LSB of 16-bit PCM.
  for (size_t k = 0; k < pcm.size(); ++k)
    ASSERT_NEAR(pcm[k], expected_pcm[k], 4.0f / 32768.0f) << k;
}

}  // namespace synthesizer_test
}  // namespace sonaric
