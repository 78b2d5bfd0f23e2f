// The voiceprint settings of the "enableVoiceprintDenoise" command.
//
// Input: the command's JSON text, either the whole command
// ({"api": ..., "params": {...}}) or its "params" alone.
// Properties: from the defaults, every numeric setting ends inside its
// range; a key the params do not hold as a number keeps its default.
#include <optional>

#include "base/json/json_reader.h"
#include "base/values.h"
#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/asr/voiceprint_settings.h"

namespace {

// Tells whether a key is present with one of the six numeric types. A missing key, a string, a
// boolean or a nested value gives false, and false is what makes the target demand the default
// below.
bool HoldsNumber(const base::Value& params, const char* key) {
  const base::Value* value = params.FindKey(key);
  if (!value)
    return false;
  switch (value->type()) {
    case base::Value::Type::kInt32:
    case base::Value::Type::kUint32:
    case base::Value::Type::kInt64:
    case base::Value::Type::kUint64:
    case base::Value::Type::kFloat:
    case base::Value::Type::kDouble:
      return true;
    default:
      return false;
  }
}

}  // namespace

MIRAVA_FUZZ_TARGET(voiceprint_settings) {
  const std::optional<base::Value> root =
      base::JsonReader::Read(reinterpret_cast<const char*>(data), size);
  // Settings are looked up by key, so a root that is not a dictionary has nothing to test.
  if (!root || root->type() != base::Value::Type::kDictionary)
    return 0;
  // Without a "params" dictionary the root itself is taken as the params. Either way the pointer
  // refers into root, which must outlive it.
  const base::Value* params = root->FindDictKey("params");
  if (!params)
    params = &*root;

  // This copy is never written to. It is the reference for the default checks, while config starts
  // equal to it and is then read into.
  const sonaric::VoiceprintDenoiseConfig defaults;
  sonaric::VoiceprintDenoiseConfig config;
  sonaric::ReadVoiceprintSettings(*params, &config);

  FUZZ_CHECK(config.target_threshold >= sonaric::kMinTargetThreshold &&
             config.target_threshold <= sonaric::kMaxTargetThreshold);
  // The two confirm-frame counts are checked against a lower bound only, unlike the other
  // settings, which have both ends checked.
  FUZZ_CHECK(config.confirm_frames_to_target >= sonaric::kMinConfirmFrames);
  FUZZ_CHECK(config.confirm_frames_to_non_target >= sonaric::kMinConfirmFrames);
  FUZZ_CHECK(config.infer_window_size_ms >= sonaric::kMinInferWindowSizeMs &&
             config.infer_window_size_ms <= sonaric::kMaxInferWindowSizeMs);
  FUZZ_CHECK(config.infer_frame_counter >= sonaric::kMinInferFrameCounter &&
             config.infer_frame_counter <= sonaric::kMaxInferFrameCounter);
  FUZZ_CHECK(config.auto_enroll_duration_ms >= sonaric::kMinAutoEnrollDurationMs &&
             config.auto_enroll_duration_ms <= sonaric::kMaxAutoEnrollDurationMs);

  // These checks run one way. With {"target_threshold": "0.5"} the value is a string, so the
  // setting must equal its default; when a number is held, only the range checks above apply. A
  // new numeric setting needs both a range check and a pair like this one.
  if (!HoldsNumber(*params, "target_threshold"))
    FUZZ_CHECK(config.target_threshold == defaults.target_threshold);
  if (!HoldsNumber(*params, "confirm_frames_to_target"))
    FUZZ_CHECK(config.confirm_frames_to_target == defaults.confirm_frames_to_target);
  if (!HoldsNumber(*params, "confirm_frames_to_non_target"))
    FUZZ_CHECK(config.confirm_frames_to_non_target == defaults.confirm_frames_to_non_target);
  if (!HoldsNumber(*params, "infer_window_size_ms"))
    FUZZ_CHECK(config.infer_window_size_ms == defaults.infer_window_size_ms);
  if (!HoldsNumber(*params, "infer_frame_counter"))
    FUZZ_CHECK(config.infer_frame_counter == defaults.infer_frame_counter);
  if (!HoldsNumber(*params, "auto_enroll_duration_ms"))
    FUZZ_CHECK(config.auto_enroll_duration_ms == defaults.auto_enroll_duration_ms);
  return 0;
}
