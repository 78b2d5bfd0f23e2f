/*
 * Turns indexed configuration keys into typed values. Three tables map an enum index to a key
 * string, four generic readers fetch the value of a given string from the config centre, and the
 * per-key readers join a fixed index with its default. No value read is cached here, so a repeated
 * call asks the config centre again. The forced-level checks do no lookup: they test a number the
 * caller has already read.
 */
#include "audio/engine2/audio_device2/audio_config_keys.h"

#include <algorithm>
#include <iterator>

#include "mirava_base/config_center/config_center.h"

namespace mirava {
namespace {

// Taking the array by reference lets the compiler deduce N, so an accepted list can grow without a
// separate count to keep in step. A pointer would not match this parameter.
template <size_t N>
bool IsOneOf(int32_t value, const int32_t (&accepted)[N]) {
  return std::find(std::begin(accepted), std::end(accepted), value) != std::end(accepted);
}

}  // namespace

// Position is the only link between a string and its enumerator: kSmart3aStrategyFlagKey is 34, so
// its string has to stay the 35th entry. Inserting or removing a line in the middle shifts the
// later keys without a compile error, as too few initialisers just leave empty strings at the end.
// The prefixes are not uniform either, so a string cannot be built from a common stem.
const std::array<std::string, kAudioCommonConfigKeyCount>& GetAudioCommonConfigKeys() {
  // Never destroyed: audio worker threads read the keys until the
  // process has ended.
  static const auto* const kKeys = new std::array<std::string, kAudioCommonConfigKeyCount>{{
      "Mirava.Audio.common.force.sample.rate",
      "Mirava.Audio.common.force.channels",
      "Mirava.Audio.common.force.bitrate.kbps",
      "Mirava.Audio.common.force.system.volume.type",
      "Mirava.Audio.common.force.set.aec.level",
      "Mirava.Audio.common.force.set.ans.level",
      "Mirava.Audio.common.force.set.agc.level",
      "Mirava.Audio.common.analog_agc.disabled",
      "Mirava.Audio.common.ai.module.enabled",
      "Mirava.Audio.common.enable.ai.ec.module",
      "Mirava.Audio.common.ai.ec.model.type",
      "Mirava.Audio.common.restart.unhealthy.device.enabled",
      "Mirava.Audio.common.max.streams.to.play",
      "Mirava.Audio.common.dsp.ref.signal.cache.strategy",
      "Mirava.Audio.common.bgm.publish.delay.ms",
      "Mirava.Audio.common.howling.process.type",
      "Mirava.Audio.common.agc.version",
      "Mirava.Audio.common.bandwidth.saving.mode",
      "Mirava.Audio.common.enable.send.eos.packet.after.muted",
      "Mirava.Audio.common.vad.non.voice.duration.threshold.for.eos",
      "Mirava.Audio.common.enable.send.eos.packet.in.dtx",
      "Mirava.Audio.common.nuq.adaptive.bitrate.flag.by.music.detecting",
      "Mirava.Audio.common.force.voip.mode.with.bluetooth.headset",
      "Mirava.Audio.common.force.media.mode.with.wired.headset",
      "Mirava.Audio.common.ans.version",
      "Mirava.Audio.common.volume.adjuster.strategy",
      "Mirava.Audio.common.disable.stereo.capture",
      "Mirava.Audio.common.disable.microphone.snr.selection",
      "Mirava.Audio.common.disable.stereo.3a.processing",
      "Mirava.Audio.common.iobuffer.duration.factor",
      "Mirava.Audio.common.abnormal.health.threshold.for.erasing.captured.voice",
      "Mirava.Audio.common.disable.custom.3a.level",
      "Mirava.Audio.common.disable.audio.device.v3",
      "Mirava.Audio.common.ains.style",
      "Mirava.Audio.common.smart.3a.strategy.flag",
      "Mirava.engine.music.detect.interval",
      "Mirava.Audio.common.dsp.version",
      "Mirava.Audio.common.ains.near.field.threshold",
      "Mirava.Audio.common.enable.software.ear.monitoring.include.effects",
      "Mirava.Audio.Android.enable.apply.microphone.permission.on.demand",
      "Mirava.audio.disable.3a.optimization.for.sound.card",
      "Mirava.Audio.common.dsp.feed.patch.strategy",
      "Mirava.Audio.common.aec.beginning.mute.config",
      "Mirava.Audio.common.bgm.memory.cache.duration.in.seconds",
      "Mirava.Audio.common.player.resident.mode",
      "Mirava.Audio.common.timestamp.correction.threshold.ms",
      "Mirava.Audio.common.reverb.effect.version",
      "Mirava.Audio.common.bgm.volume.equalize.mode",
      "Mirava.Audio.common.zel.delay.estimate.mode",
      "Mirava.Audio.common.loopback.record.strategy",
      "Mirava.Audio.common.adaptive.ans.mode",
      "Mirava.Audio.common.disable.read.playout.data.async",
  }};
  return *kKeys;
}

// Same positional rule as the common table. Entry 4 carries the "common" prefix although it is
// indexed through AudioDesktopConfigKey, so the prefix does not tell which table holds a key.
const std::array<std::string, kAudioDesktopConfigKeyCount>& GetAudioDesktopConfigKeys() {
  // Never destroyed, as the common keys.
  static const auto* const kKeys = new std::array<std::string, kAudioDesktopConfigKeyCount>{{
      "Mirava.Audio.windows.enable.blacklist",
      "Mirava.Audio.desktop.microphone.switch.strategy",
      "Mirava.Audio.desktop.speaker.switch.strategy",
      "Mirava.Audio.windows.hardware.3a.enabled",
      "Mirava.Audio.common.disable.hdmi.audio.device",
      "Mirava.Audio.windows.soundcard.white.list.strategy",
      "Mirava.Audio.windows.audio.client.category",
      "Mirava.Audio.windows.bluetooth.query.timeout.ms",
  }};
  return *kKeys;
}

const std::array<std::string, kAudioOhosConfigKeyCount>& GetAudioOhosConfigKeys() {
  // Never destroyed, as the common keys.
  static const auto* const kKeys = new std::array<std::string, kAudioOhosConfigKeyCount>{{
      "Mirava.Audio.ohos.media.interruption.recovery.strategy",
      "Mirava.Audio.ohos.hardware.ear.monitoring.supported",
      "Mirava.Audio.ohos.media.stream.usage",
      "Mirava.Audio.ohos.ohaudio.performance.mode",
  }};
  return *kKeys;
}

int32_t GetConfigInt(const std::string& key, int32_t default_value) {
  return ConfigCenter::GetInstance()->GetInt(key, default_value);
}

// The default travels as 1 or 0 and the answer is compared with zero, so a stored 2 or -1 also
// reads as true.
bool GetConfigBool(const std::string& key, bool default_value) {
  return ConfigCenter::GetInstance()->GetInt(key, default_value ? 1 : 0) != 0;
}

// Passing nullopt as the default keeps a missing key distinct from a stored 0, which GetConfigInt
// with default 0 cannot do.
std::optional<int32_t> GetConfigOptionalInt(const std::string& key) {
  const ConfigLookup<int64_t> lookup = ConfigCenter::GetInstance()->GetValue(key, std::nullopt);
  if (!lookup.value)
    return std::nullopt;
  return static_cast<int32_t>(*lookup.value);
}

// Three outcomes: missing gives nullopt, a stored 0 gives a present false, other numbers give
// true. Callers must test for presence before the value, since an optional holding false still
// converts to true in a condition.
std::optional<bool> GetConfigOptionalBool(const std::string& key) {
  const ConfigLookup<int64_t> lookup = ConfigCenter::GetInstance()->GetValue(key, std::nullopt);
  if (!lookup.value)
    return std::nullopt;
  return *lookup.value != 0;
}

int32_t GetSmart3aStrategyFlag() {
  return GetConfigInt(GetAudioCommonConfigKeys()[kSmart3aStrategyFlagKey], 0);
}

int32_t GetDspVersion() {
  return GetConfigInt(GetAudioCommonConfigKeys()[kDspVersionKey], 2);
}

// The default 3 has bit 0 set, so equalisation is on when the key is missing.
int32_t GetBgmVolumeEqualizeMode() {
  return GetConfigInt(GetAudioCommonConfigKeys()[kBgmVolumeEqualizeModeKey], 3);
}

int32_t GetAdaptiveBitrateByMusicFlag() {
  return GetConfigInt(GetAudioCommonConfigKeys()[kAdaptiveBitrateByMusicKey], 0);
}

// The value 10 serves both as the default and as the fallback, so callers cannot tell a missing
// key from a rejected one: 11 is returned as 11, while 3 becomes 10.
int32_t GetOhosMediaStreamUsage() {
  static const int32_t kAccepted[] = {1, 10, 11};
  const int32_t usage = GetConfigInt(GetAudioOhosConfigKeys()[kOhosMediaStreamUsageKey], 10);
  return IsOneOf(usage, kAccepted) ? usage : 10;
}

// Membership is exact, not a range: 60 passes, 50 does not, although it lies between two accepted
// levels. 0 is an accepted level here, not a sign for "unset".
bool IsValidForcedAecLevel(int32_t level) {
  static const int32_t kAccepted[] = {0, 40, 60, 80, 100, 120};
  return IsOneOf(level, kAccepted);
}

bool IsValidForcedAnsLevel(int32_t level) {
  static const int32_t kAccepted[] = {0, 10, 20, 40, 60, 80, 100, 120};
  return IsOneOf(level, kAccepted);
}

bool IsValidForcedAgcLevel(int32_t level) {
  static const int32_t kAccepted[] = {0, 100, 120};
  return IsOneOf(level, kAccepted);
}

}  // namespace mirava
