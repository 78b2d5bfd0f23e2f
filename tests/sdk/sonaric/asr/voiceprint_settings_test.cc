/*
 * Checks how a JSON command changes the voiceprint denoise settings: which values are taken, held
 * at a bound or refused, and what is logged. A table sends one command per row through the JSON
 * reader and ReadVoiceprintSettings into a fresh config, then compares the named setting and the
 * log lines that row added. A last command with several keys starts from changed settings, to show
 * that a refusal keeps the current value and does not stop the other keys.
 */
#include "sdk/sonaric/asr/voiceprint_settings.h"

#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "gtest/gtest.h"
#include "hilog/log.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace sonaric {
namespace {

using logger_test::HilogLine;
using logger_test::HilogLines;

// Looks a setting up by its JSON key, so that one table covers float and integer fields. Widening
// a float to double is exact, so the rows can be compared with EXPECT_EQ, but a fractional
// threshold must be written as a float: 0.55f widened is not the double 0.55.
double Setting(const VoiceprintDenoiseConfig& config, const std::string& key) {
  if (key == "target_threshold")
    return config.target_threshold;
  if (key == "confirm_frames_to_target")
    return config.confirm_frames_to_target;
  if (key == "confirm_frames_to_non_target")
    return config.confirm_frames_to_non_target;
  if (key == "infer_window_size_ms")
    return config.infer_window_size_ms;
  if (key == "infer_frame_counter")
    return config.infer_frame_counter;
  if (key == "auto_enroll_duration_ms")
    return config.auto_enroll_duration_ms;
  ADD_FAILURE() << key;
  return 0;
}

TEST(VoiceprintSettingsTest, OutOfRangeValuesAreHeldOrRefusedWithAWarning) {
  struct Case {
    const char* key;
    const char* json_value;
    double want;       // the setting afterwards (from the defaults)
    const char* told;  // the warning's text after the tag; "" for none
  };
  // json_value is raw JSON text, so the string row carries its own quotes. Some rows do not fit
  // the field's type (3000000000 in a 32-bit int, 1e40 in a float), yet the warnings must show
  // them unchanged, so the range check has to come before any narrowing.
  const Case kCases[] = {
      // In range, bounds included: taken as given.
      {"target_threshold", "0.55", 0.55f, ""},
      {"target_threshold", "-1", -1, ""},
      {"target_threshold", "1", 1, ""},
      {"confirm_frames_to_target", "3", 3, ""},
      {"confirm_frames_to_non_target", "1", 1, ""},
      {"infer_window_size_ms", "25", 25, ""},
      {"infer_window_size_ms", "10000", 10000, ""},
      {"infer_frame_counter", "500", 500, ""},
      {"infer_frame_counter", "3.0", 3, ""},
      {"auto_enroll_duration_ms", "8000", 8000, ""},
      {"auto_enroll_duration_ms", "20000", 20000, ""},
      // Not a number: not a setting of this command.
      {"infer_frame_counter", "\"7\"", 5, ""},
      // Outside: the similarity threshold and a short window are refused.
      {"target_threshold", "1e40", 0.4f, "target_threshold=1e+40 outside -1..1: refused, 0.4 kept"},
      {"target_threshold", "-1.5", 0.4f, "target_threshold=-1.5 outside -1..1: refused, 0.4 kept"},
      {"infer_window_size_ms", "-1000", 1000,
       "infer_window_size_ms=-1000 outside 25..10000: refused, 1000 kept"},
      {"infer_window_size_ms", "24", 1000,
       "infer_window_size_ms=24 outside 25..10000: refused, 1000 kept"},
      // The others are held at the nearest bound.
      {"infer_window_size_ms", "20000", 10000,
       "infer_window_size_ms=20000 outside 25..10000: held at 10000"},
      {"confirm_frames_to_target", "-3", 1,
       "confirm_frames_to_target=-3 outside 1..2147483647: held at 1"},
      {"confirm_frames_to_non_target", "0", 1,
       "confirm_frames_to_non_target=0 outside 1..2147483647: held at 1"},
      {"confirm_frames_to_non_target", "3000000000", 2147483647,
       "confirm_frames_to_non_target=3000000000 outside 1..2147483647: held at 2147483647"},
      {"infer_frame_counter", "2000000000", 500,
       "infer_frame_counter=2000000000 outside 1..500: held at 500"},
      {"infer_frame_counter", "-9223372036854775808", 1,
       "infer_frame_counter=-9.223372e+18 outside 1..500: held at 1"},
      {"auto_enroll_duration_ms", "5000", 8000,
       "auto_enroll_duration_ms=5000 outside 8000..20000: held at 8000"},
      {"auto_enroll_duration_ms", "30000", 20000,
       "auto_enroll_duration_ms=30000 outside 8000..20000: held at 20000"},
      // A count of a fraction is refused.
      {"infer_frame_counter", "2.5", 5,
       "infer_frame_counter=2.5 is not a whole number: refused, 5 kept"},
  };
  HilogLines lines;
  for (const Case& c : kCases) {
    const std::string json = std::string("{\"") + c.key + "\": " + c.json_value + "}";
    SCOPED_TRACE(json);
    const std::optional<base::Value> params = base::JsonReader::Read(json.data(), json.size());
    ASSERT_TRUE(params);
    // The capture spans all rows, so this count, taken before the read, separates the row's own
    // lines from those of earlier rows.
    const size_t before = lines.With("[sonaric-asr]").size();
    VoiceprintDenoiseConfig config;
    ReadVoiceprintSettings(*params, &config);
    EXPECT_EQ(Setting(config, c.key), c.want);
    std::vector<HilogLine> told = lines.With("[sonaric-asr]");
    told.erase(told.begin(), told.begin() + before);
    // No text means no line with this tag at all. That includes the string "7", which is ignored
    // silently and leaves the default of 5.
    if (*c.told == '\0') {
      EXPECT_TRUE(told.empty());
      continue;
    }
    // Stops here unless there is exactly one line, so told[0] is not read from an empty vector.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, LOG_WARN);
    const std::string text = std::string("[sonaric-asr]enableVoiceprintDenoise ") + c.told;
    EXPECT_NE(told[0].text.find(text), std::string::npos) << told[0].text;
  }

  // A refused value leaves the value before it, not the default; the other
  // settings of the command are taken.
  VoiceprintDenoiseConfig config;
  // Both differ from the defaults of 1000 and 0.4, so a fall back to the default would show.
  config.infer_window_size_ms = 2000;
  config.target_threshold = 0.6f;
  const char kCommand[] =
      R"({"infer_window_size_ms": 0, "target_threshold": 7, "infer_frame_counter": 10,
          "confirm_frames_to_target": 2})";
  // The array's size counts the terminating NUL, which is not part of the JSON text.
  const std::optional<base::Value> params = base::JsonReader::Read(kCommand, sizeof(kCommand) - 1);
  ASSERT_TRUE(params);
  ReadVoiceprintSettings(*params, &config);
  EXPECT_EQ(config.infer_window_size_ms, 2000);
  EXPECT_EQ(config.target_threshold, 0.6f);
  EXPECT_EQ(config.infer_frame_counter, 10);
  EXPECT_EQ(config.confirm_frames_to_target, 2);
  EXPECT_EQ(config.confirm_frames_to_non_target, 6);
  EXPECT_EQ(config.auto_enroll_duration_ms, 10000);
}

}  // namespace
}  // namespace sonaric
