/*
 * Turns the text of a JSON object into dump limits and a set of enabled point names. Parse rejects
 * unusable text, then ReadLimits checks the file's time stamp and fills in the capped limits, and
 * only after that does ReadPoints switch points on. A stale file therefore enables nothing. Limit
 * keys that are absent or not positive leave the value already in the config.
 */
#include "mirava_base/dump/dump_config_parser.h"

#include <stdint.h>

#include <algorithm>
#include <optional>

#include "base/json/json_reader.h"
#include "base/time/time.h"
#include "base/values.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int64_t kMaxClockSkewSeconds = 86400;
constexpr int32_t kMaxTimeSeconds = 86400;
constexpr int32_t kSizeCapKb = 1048576;        // 1 GiB
constexpr int32_t kLargeSizeCapKb = 10485760;  // 10 GiB

constexpr const char* kLocalAudioPoints[] = {"audio_raw_capture", "audio_before_dsp_processed",
                                             "audio_dsp_processed"};
constexpr const char* kRemoteAudioPoints[] = {"audio_remote_tracks",
                                              "audio_user_playout_processed"};

// Integers of another width, floats and other kinds count as absent.
std::optional<int32_t> PositiveInt(const base::Value& root, const char* key) {
  std::optional<int32_t> value = root.FindIntKey(key);
  if (value && *value > 0)
    return value;
  return std::nullopt;
}

// An absent key and an explicit false both count as off.
bool IsTrue(const base::Value& root, const char* key) {
  std::optional<bool> value = root.FindBoolKey(key);
  return value && *value;
}

}  // namespace

void DumpConfigParser::Parse(const std::string& text, DumpConfig* config) const {
  if (text.empty()) {
    LogPrintf(2, __FILE__, __LINE__, "empty content.");
    return;
  }
  std::optional<base::Value> root = base::JsonReader::Read(
      text.data(), text.size(), base::kJsonAllowTrailingCommas, base::kJsonNestingLimit);
  // A root that is not an object carries no keys: it can switch nothing on.
  if (!root || root->type() != base::Value::Type::kDictionary) {
    LogPrintf(2, __FILE__, __LINE__, "invalid content format.");
    return;
  }
  // Limits come first because the time check sits in ReadLimits; when it fails, no point may be
  // added.
  if (!ReadLimits(*root, config))
    return;
  ReadPoints(*root, config);
}

bool DumpConfigParser::ReadLimits(const base::Value& root, DumpConfig* config) const {
  std::optional<int32_t> timestamp = root.FindIntKey("timestamp");
  if (!timestamp) {
    LogPrintf(2, __FILE__, __LINE__, "timestamp not found in DEBUG file.");
    return false;
  }
  const int64_t now = (base::Time::Now() - base::Time::UnixEpoch()).InSeconds();
  // Widened to 64 bits so that neither subtraction below can overflow. With now = 1700000000, a
  // stamp of 1699913600 is exactly 86400 s old and passes; one second older fails. The same window
  // applies to stamps ahead of the clock.
  const int64_t stamp = *timestamp;
  if (stamp <= 0 || now - stamp > kMaxClockSkewSeconds || stamp - now > kMaxClockSkewSeconds) {
    LogPrintf(2, __FILE__, __LINE__, "DEBUG file expired. ts=%ld", static_cast<long>(stamp));
    return false;
  }

  if (std::optional<int32_t> value = PositiveInt(root, "valid_time_s"))
    config->valid_time_s = std::min(*value, kMaxTimeSeconds);
  if (std::optional<int32_t> value = PositiveInt(root, "clean_time_s"))
    config->clean_time_s = std::min(*value, kMaxTimeSeconds);
  // One cap serves both size keys. A max_storage_kb of 20000000 becomes 1048576 normally and
  // 10485760 with enable_large_file.
  const int32_t cap = IsTrue(root, "enable_large_file") ? kLargeSizeCapKb : kSizeCapKb;
  if (std::optional<int32_t> value = PositiveInt(root, "max_storage_kb"))
    config->max_storage_kb = std::min(*value, cap);
  // Starts from the config's current value, so the final clamp to the total also runs when the key
  // is absent. A single size of 50000 with a total of 20000 ends as 20000.
  int32_t single = config->max_single_file_size_kb;
  if (std::optional<int32_t> value = PositiveInt(root, "max_single_file_size_kb"))
    single = std::min(*value, cap);
  // Limits are unsigned wherever they are used; compare them that way here too.
  config->max_single_file_size_kb = static_cast<int32_t>(
      std::min(static_cast<uint32_t>(single), static_cast<uint32_t>(config->max_storage_kb)));
  return true;
}

// Keys only ever add points: an individual point set to false stays on when its group key is true.
void DumpConfigParser::ReadPoints(const base::Value& root, DumpConfig* config) const {
  for (const char* name : kDumpPointNames) {
    if (IsTrue(root, name))
      config->enabled_points.insert(name);
  }
  // Stands for both groups at once, so it enables all five points listed above.
  const bool audio = IsTrue(root, "audio");
  if (audio || IsTrue(root, "local_audio"))
    config->enabled_points.insert(std::begin(kLocalAudioPoints), std::end(kLocalAudioPoints));
  if (audio || IsTrue(root, "remote_audio"))
    config->enabled_points.insert(std::begin(kRemoteAudioPoints), std::end(kRemoteAudioPoints));
}

}  // namespace mirava
