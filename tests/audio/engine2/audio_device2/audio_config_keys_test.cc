/*
 * Checks the audio config key tables, the typed getters that read those keys from the config
 * centre, and the checks that accept or refuse forced processing levels. The fixture's tests read
 * the defaults first, then write integers through Set and read them back through the getters.
 * TearDown removes those keys again, because the centre outlives a single test and a leftover
 * value would hide the defaults from the next one. The level checks take only a number, so their
 * test runs without the fixture.
 */
#include "audio/engine2/audio_device2/audio_config_keys.h"

#include <optional>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"

namespace mirava {
namespace {

// Values are set at level 0 of the process's centre, whose storage lies in a
// temporary application folder; each test removes what it set.
class AudioConfigKeysTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the folder is in place before any test writes a value.
  static void SetUpTestSuite() {
    app_folder_ = new files_test::TempDir;
    files_test::SetApplicationFolders(app_folder_->path());
  }
  // Runs after the last TearDown, so the folder still exists while keys are being removed.
  static void TearDownTestSuite() {
    delete app_folder_;
    app_folder_ = nullptr;
  }
  // Also runs when a test has failed. The set holds a key once, however often the test wrote it.
  void TearDown() override {
    for (const std::string& key : set_keys_)
      ConfigCenter::GetInstance()->Remove(key, 0);
  }

  // Writes at the same level that TearDown clears; a value set by another path would stay behind.
  void Set(const std::string& key, int64_t value) {
    ConfigCenter::GetInstance()->SetInt(key, value, 0, std::nullopt);
    set_keys_.insert(key);
  }

  static files_test::TempDir* app_folder_;
  std::set<std::string> set_keys_;
};

files_test::TempDir* AudioConfigKeysTest::app_folder_ = nullptr;

TEST_F(AudioConfigKeysTest, TablesHoldTheKeysAtTheirIndices) {
  const auto& common = GetAudioCommonConfigKeys();
  // Equal addresses show that both calls return one table, not a copy, so references to its
  // strings stay usable.
  EXPECT_EQ(&common, &GetAudioCommonConfigKeys());
  EXPECT_EQ("Mirava.Audio.common.force.sample.rate", common[0]);
  EXPECT_EQ("Mirava.Audio.common.force.system.volume.type", common[kForceSystemVolumeTypeKey]);
  EXPECT_EQ("Mirava.Audio.common.nuq.adaptive.bitrate.flag.by.music.detecting",
            common[kAdaptiveBitrateByMusicKey]);
  EXPECT_EQ("Mirava.engine.music.detect.interval", common[35]);
  EXPECT_EQ("Mirava.Audio.common.dsp.version", common[kDspVersionKey]);
  EXPECT_EQ("Mirava.Audio.Android.enable.apply.microphone.permission.on.demand", common[39]);
  EXPECT_EQ("Mirava.audio.disable.3a.optimization.for.sound.card", common[40]);
  EXPECT_EQ("Mirava.Audio.common.timestamp.correction.threshold.ms",
            common[kTimestampCorrectionThresholdKey]);
  EXPECT_EQ("Mirava.Audio.common.disable.read.playout.data.async", common[51]);
  // A set drops duplicates, so a key entered twice would lower this count.
  EXPECT_EQ(52u, std::set<std::string>(common.begin(), common.end()).size());
  EXPECT_EQ("Mirava.Audio.common.disable.hdmi.audio.device",
            GetAudioDesktopConfigKeys()[kDisableHdmiAudioDeviceKey]);
  EXPECT_EQ("Mirava.Audio.windows.bluetooth.query.timeout.ms", GetAudioDesktopConfigKeys()[7]);
  EXPECT_EQ("Mirava.Audio.ohos.media.stream.usage",
            GetAudioOhosConfigKeys()[kOhosMediaStreamUsageKey]);
  EXPECT_EQ("Mirava.Audio.ohos.ohaudio.performance.mode", GetAudioOhosConfigKeys()[3]);
}

TEST_F(AudioConfigKeysTest, TypedReadsAndDefaults) {
  const std::string& dsp_version = GetAudioCommonConfigKeys()[kDspVersionKey];
  // Nothing is set yet, so these four are the built-in defaults; they must be read before the
  // first Set.
  EXPECT_EQ(2, GetDspVersion());
  EXPECT_EQ(0, GetSmart3aStrategyFlag());
  EXPECT_EQ(3, GetBgmVolumeEqualizeMode());
  EXPECT_EQ(0, GetAdaptiveBitrateByMusicFlag());
  Set(dsp_version, 1);
  Set(GetAudioCommonConfigKeys()[kSmart3aStrategyFlagKey], 6);
  Set(GetAudioCommonConfigKeys()[kBgmVolumeEqualizeModeKey], 0);
  Set(GetAudioCommonConfigKeys()[kAdaptiveBitrateByMusicKey], 1);
  EXPECT_EQ(1, GetDspVersion());
  EXPECT_EQ(6, GetSmart3aStrategyFlag());
  EXPECT_EQ(0, GetBgmVolumeEqualizeMode());
  EXPECT_EQ(1, GetAdaptiveBitrateByMusicFlag());

  const std::string& aec = GetAudioCommonConfigKeys()[kForceSetAecLevelKey];
  const std::string& voip = GetAudioCommonConfigKeys()[kForceVoipWithBluetoothKey];
  // The optional getters tell an unset key from one set to 0: no value here, but 0 and false after
  // the Set calls below. GetConfigBool uses its fallback only while the key is unset, so with 0
  // stored a fallback of true still gives false.
  EXPECT_EQ(std::nullopt, GetConfigOptionalInt(aec));
  EXPECT_EQ(std::nullopt, GetConfigOptionalBool(voip));
  EXPECT_FALSE(GetConfigBool(voip, false));
  EXPECT_TRUE(GetConfigBool(voip, true));
  Set(aec, 0);
  Set(voip, 0);
  EXPECT_EQ(std::optional<int32_t>(0), GetConfigOptionalInt(aec));
  EXPECT_EQ(std::optional<bool>(false), GetConfigOptionalBool(voip));
  EXPECT_FALSE(GetConfigBool(voip, true));
  Set(voip, 1);
  EXPECT_EQ(std::optional<bool>(true), GetConfigOptionalBool(voip));
}

TEST_F(AudioConfigKeysTest, StreamUsageAcceptsOnlyItsThreeValues) {
  const std::string& usage = GetAudioOhosConfigKeys()[kOhosMediaStreamUsageKey];
  EXPECT_EQ(10, GetOhosMediaStreamUsage());
  struct Case {
    int64_t configured;
    int32_t used;
  };
  // 2, 0 and -1 fall back to the default 10, while 1 and 11 differ from it and so prove that a
  // configured value is used.
  for (const Case& c :
       {Case{1, 1}, Case{2, 10}, Case{10, 10}, Case{11, 11}, Case{0, 10}, Case{-1, 10}}) {
    Set(usage, c.configured);
    EXPECT_EQ(c.used, GetOhosMediaStreamUsage()) << c.configured;
  }
}

TEST(AudioForcedLevelsTest, OnlyTheListedLevelsAreAccepted) {
  std::set<int32_t> aec, ans, agc;
  // The sweep runs past both ends of the lists, so a negative level or one above 120 that got
  // accepted would show up as an extra element.
  for (int32_t level = -10; level <= 200; ++level) {
    if (IsValidForcedAecLevel(level))
      aec.insert(level);
    if (IsValidForcedAnsLevel(level))
      ans.insert(level);
    if (IsValidForcedAgcLevel(level))
      agc.insert(level);
  }
  EXPECT_EQ((std::set<int32_t>{0, 40, 60, 80, 100, 120}), aec);
  EXPECT_EQ((std::set<int32_t>{0, 10, 20, 40, 60, 80, 100, 120}), ans);
  EXPECT_EQ((std::set<int32_t>{0, 100, 120}), agc);
}

}  // namespace
}  // namespace mirava
