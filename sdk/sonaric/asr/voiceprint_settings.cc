#include "sdk/sonaric/asr/voiceprint_settings.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>

#include "mirava_base/logger/log_printf.h"

#define ASR_LOG(severity, format, ...) \
  mirava::LogPrintfPlain(severity, __FILE__, __LINE__, "[sonaric-asr]" format, ##__VA_ARGS__)

namespace sonaric {

namespace {

constexpr int32_t kWarning = 1;

// What becomes of a voiceprint setting outside its range.
enum class OutOfRange { kHeld, kRefused };

// A numeric setting of "enableVoiceprintDenoise" and its range
// (VoiceprintDenoiseConfig says why each lies where it does).
struct VoiceprintRange {
  const char* key;
  double min;
  double max;
  OutOfRange below;
  OutOfRange above;
  // An integer setting: a fraction is refused.
  bool whole;
};

const VoiceprintRange kThresholdRange = {"target_threshold",   kMinTargetThreshold,
                                         kMaxTargetThreshold,  OutOfRange::kRefused,
                                         OutOfRange::kRefused, false};

struct VoiceprintIntSetting {
  VoiceprintRange range;
  int32_t VoiceprintDenoiseConfig::*field;
};

const VoiceprintIntSetting kVoiceprintIntSettings[] = {
    {{"auto_enroll_duration_ms", kMinAutoEnrollDurationMs, kMaxAutoEnrollDurationMs,
      OutOfRange::kHeld, OutOfRange::kHeld, true},
     &VoiceprintDenoiseConfig::auto_enroll_duration_ms},
    {{"confirm_frames_to_target", kMinConfirmFrames, INT32_MAX, OutOfRange::kHeld,
      OutOfRange::kHeld, true},
     &VoiceprintDenoiseConfig::confirm_frames_to_target},
    {{"confirm_frames_to_non_target", kMinConfirmFrames, INT32_MAX, OutOfRange::kHeld,
      OutOfRange::kHeld, true},
     &VoiceprintDenoiseConfig::confirm_frames_to_non_target},
    {{"infer_window_size_ms", kMinInferWindowSizeMs, kMaxInferWindowSizeMs, OutOfRange::kRefused,
      OutOfRange::kHeld, true},
     &VoiceprintDenoiseConfig::infer_window_size_ms},
    {{"infer_frame_counter", kMinInferFrameCounter, kMaxInferFrameCounter, OutOfRange::kHeld,
      OutOfRange::kHeld, true},
     &VoiceprintDenoiseConfig::infer_frame_counter},
};

// |value| when it is a number of any of the JSON reader's kinds.
std::optional<double> NumberOf(const base::Value& value) {
  switch (value.type()) {
    case base::Value::Type::kInt32:
    case base::Value::Type::kFloat:
    case base::Value::Type::kDouble:
      return value.GetDouble();
    case base::Value::Type::kUint32:
    case base::Value::Type::kInt64:
      return static_cast<double>(value.GetInt64());
    case base::Value::Type::kUint64:
      return static_cast<double>(value.GetUint64());
    default:
      return std::nullopt;
  }
}

// Whole numbers in full up to 10 digits (an int32), others to a float's
// precision.
std::string NumberText(double value) {
  char text[32];
  if (value == trunc(value) && fabs(value) < 1e10)
    snprintf(text, sizeof(text), "%.0f", value);
  else
    snprintf(text, sizeof(text), "%.7g", value);
  return text;
}

// The value of |range|'s key in |params| to store: none when it is absent,
// not a number, or refused (|current| stays); the nearest bound when it is
// held there. Held and refused values are logged.
std::optional<double> TakeVoiceprintSetting(const base::Value& params,
                                            const VoiceprintRange& range,
                                            double current) {
  const base::Value* found = params.FindKey(range.key);
  const std::optional<double> given = found ? NumberOf(*found) : std::nullopt;
  if (!given)
    return std::nullopt;
  const double value = *given;
  if (range.whole && value != trunc(value)) {
    ASR_LOG(kWarning, "enableVoiceprintDenoise %s=%s is not a whole number: refused, %s kept",
            range.key, NumberText(value).c_str(), NumberText(current).c_str());
    return std::nullopt;
  }
  if (value >= range.min && value <= range.max)
    return value;
  const bool below = value < range.min;
  if ((below ? range.below : range.above) == OutOfRange::kHeld) {
    const double bound = below ? range.min : range.max;
    ASR_LOG(kWarning, "enableVoiceprintDenoise %s=%s outside %s..%s: held at %s", range.key,
            NumberText(value).c_str(), NumberText(range.min).c_str(), NumberText(range.max).c_str(),
            NumberText(bound).c_str());
    return bound;
  }
  ASR_LOG(kWarning, "enableVoiceprintDenoise %s=%s outside %s..%s: refused, %s kept", range.key,
          NumberText(value).c_str(), NumberText(range.min).c_str(), NumberText(range.max).c_str(),
          NumberText(current).c_str());
  return std::nullopt;
}

}  // namespace

void ReadVoiceprintSettings(const base::Value& params, VoiceprintDenoiseConfig* config) {
  for (const VoiceprintIntSetting& setting : kVoiceprintIntSettings) {
    if (std::optional<double> value =
            TakeVoiceprintSetting(params, setting.range, config->*setting.field)) {
      config->*setting.field = static_cast<int32_t>(*value);
    }
  }
  if (std::optional<double> value =
          TakeVoiceprintSetting(params, kThresholdRange, config->target_threshold)) {
    config->target_threshold = static_cast<float>(*value);
  }
}

}  // namespace sonaric
