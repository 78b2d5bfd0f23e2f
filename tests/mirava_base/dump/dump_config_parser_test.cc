/*
 * Checks how DumpConfigParser turns the text of a DEBUG file into limits and a list of enabled
 * points. Most texts are built by Stamped around the current time, since a timestamp more than a
 * day off is refused before the other keys take effect. The tests cover the limits, the switching
 * of points by name or group, the refused texts with their log messages, and the edges of the
 * accepted time span.
 */
#include "mirava_base/dump/dump_config_parser.h"

#include <stdint.h>

#include <set>
#include <string>

#include "base/time/time.h"
#include "gtest/gtest.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

int64_t NowSeconds() {
  return (base::Time::Now() - base::Time::UnixEpoch()).InSeconds();
}

// Puts |rest| into the object as raw JSON, without escaping or checks, so a caller can also pass a
// trailing comma or a value of the wrong kind.
std::string Stamped(int64_t timestamp, const std::string& rest) {
  return "{\"timestamp\": " + std::to_string(timestamp) + (rest.empty() ? "" : ", " + rest) + "}";
}

// A set makes the comparison independent of the order in which the parser adds points; it also
// hides duplicates.
std::set<std::string> Points(const DumpConfig& config) {
  return std::set<std::string>(config.enabled_points.begin(), config.enabled_points.end());
}

TEST(DumpConfigParserTest, LimitsFollowTheKeyRules) {
  struct Case {
    const char* keys;
    int32_t valid_time_s, clean_time_s, max_storage_kb, max_single_file_size_kb;
  };
  // Expected values in the order valid time, clean time, storage, single file. A valid time of
  // 100000 is cut to 86400, while 0 and negative times fall back to 3600. Storage of 5000000 is
  // cut to 1048576 unless large files are enabled. The single file limit can't exceed the storage
  // limit: with storage at 100, even its default of 10240 drops to 100. In the last row 3000000000
  // is too large for an int32_t and counts as absent.
  const Case kCases[] = {
      {"", 3600, 3600, 204800, 10240},
      {"\"valid_time_s\": 100000, \"clean_time_s\": 5", 86400, 5, 204800, 10240},
      {"\"valid_time_s\": 0, \"clean_time_s\": -7", 3600, 3600, 204800, 10240},
      {"\"max_storage_kb\": 5000000", 3600, 3600, 1048576, 10240},
      {"\"max_storage_kb\": 5000000, \"enable_large_file\": true", 3600, 3600, 5000000, 10240},
      {"\"max_storage_kb\": 20000, \"max_single_file_size_kb\": 50000", 3600, 3600, 20000, 20000},
      {"\"max_storage_kb\": 100", 3600, 3600, 100, 100},
      // Wrong kinds count as absent.
      {"\"valid_time_s\": \"100\", \"max_storage_kb\": 300.5, \"enable_large_file\": 1, "
       "\"max_single_file_size_kb\": 3000000000",
       3600, 3600, 204800, 10240},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keys);
    DumpConfig config;
    // The separator is added only when the row has keys, as an empty row would otherwise yield two
    // commas in a row. The point asr_send is on in each row, which proves that the text was
    // accepted and the limits aren't just untouched defaults.
    DumpConfigParser().Parse(
        Stamped(NowSeconds(), std::string(c.keys) + (*c.keys ? ", " : "") + "\"asr_send\": true"),
        &config);
    EXPECT_EQ(c.valid_time_s, config.valid_time_s);
    EXPECT_EQ(c.clean_time_s, config.clean_time_s);
    EXPECT_EQ(c.max_storage_kb, config.max_storage_kb);
    EXPECT_EQ(c.max_single_file_size_kb, config.max_single_file_size_kb);
    EXPECT_EQ(std::set<std::string>{"asr_send"}, Points(config));
  }
}

TEST(DumpConfigParserTest, PointsAndGroups) {
  const std::set<std::string> kLocal = {"audio_raw_capture", "audio_before_dsp_processed",
                                        "audio_dsp_processed"};
  const std::set<std::string> kRemote = {"audio_remote_tracks", "audio_user_playout_processed"};
  std::set<std::string> all_audio = kLocal;
  all_audio.insert(kRemote.begin(), kRemote.end());
  struct Case {
    const char* keys;
    std::set<std::string> points;
  };
  // Groups and single names add up: the third row gets both remote points plus tts_receive. In the
  // last row a 1, the string "true" and an unknown name switch nothing on, yet the text as a whole
  // is still accepted.
  const Case kCases[] = {
      {"\"audio\": true", all_audio},
      {"\"local_audio\": true", kLocal},
      {"\"remote_audio\": true, \"tts_receive\": true,",  // trailing comma allowed
       {"audio_remote_tracks", "audio_user_playout_processed", "tts_receive"}},
      // A false group never removes a point switched on by name.
      {"\"audio_raw_capture\": true, \"local_audio\": false", {"audio_raw_capture"}},
      {"\"asr_send\": 1, \"tts_receive\": \"true\", \"no_such_point\": true", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keys);
    DumpConfig config;
    DumpConfigParser().Parse(Stamped(NowSeconds(), c.keys), &config);
    EXPECT_EQ(c.points, Points(config));
  }
}

TEST(DumpConfigParserTest, RefusedTextsLeaveTheConfigUntouched) {
  // Read once, so that the timestamp in a text and the one in its expected message are the same.
  const int64_t now = NowSeconds();
  struct Case {
    std::string text;
    std::string message;
  };
  // A timestamp that is a string, a fraction or beyond the int32_t range (2147483648 is one too
  // many) is reported as not found, not as expired. Zero is a readable timestamp and so is
  // reported as expired. The row with 86401 is one second past the day, and a delay before parsing
  // only makes it older.
  const Case kCases[] = {
      {"", "empty content."},
      {"{\"timestamp\": ", "invalid content format."},
      {"[1, 2]", "invalid content format."},
      {"\"audio\"", "invalid content format."},
      {"{\"audio\": true}", "timestamp not found in DEBUG file."},
      {"{\"timestamp\": \"" + std::to_string(now) + "\", \"audio\": true}",
       "timestamp not found in DEBUG file."},
      {"{\"timestamp\": " + std::to_string(now) + ".5, \"audio\": true}",
       "timestamp not found in DEBUG file."},
      {"{\"timestamp\": 2147483648, \"audio\": true}", "timestamp not found in DEBUG file."},
      {Stamped(now - 86401, "\"audio\": true, \"valid_time_s\": 5"),
       "DEBUG file expired. ts=" + std::to_string(now - 86401)},
      // A minute past the day ahead: the parser reads its clock later than
      // `now`, which shortens the distance by as much as the machine delays it.
      {Stamped(now + 86460, "\"audio\": true"),
       "DEBUG file expired. ts=" + std::to_string(now + 86460)},
      {Stamped(0, "\"audio\": true"), "DEBUG file expired. ts=0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Made anew for each row and before parsing: several rows share a message, and the count below
    // must be exactly one.
    logger_test::HilogLines lines;
    DumpConfig config;
    DumpConfigParser().Parse(c.text, &config);
    EXPECT_TRUE(config.enabled_points.empty());
    // One expired row asks for 5, so the default here shows that limits from a refused text aren't
    // taken over.
    EXPECT_EQ(3600, config.valid_time_s);
    EXPECT_EQ(1u, lines.With(c.message).size());
  }
}

TEST(DumpConfigParserTest, TimestampWithinOneDayEitherWayIsAccepted) {
  // One second of slack for the clock ticking between here and the parser.
  for (int64_t offset : {-86399, 86399}) {
    // At -86399 a tick before parsing makes the distance 86400, still under the 86401 refused
    // above; at +86399 a tick shortens it.
    DumpConfig config;
    DumpConfigParser().Parse(Stamped(NowSeconds() + offset, "\"asr_send\": true"), &config);
    EXPECT_EQ(1u, config.enabled_points.size()) << offset;
  }
}

}  // namespace
}  // namespace mirava
