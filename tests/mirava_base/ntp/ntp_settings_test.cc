/*
 * Checks where the NTP host and port come from: a host in the settings wins, an empty one falls
 * back to the time server of the current environment. The steps build on each other and change
 * state that outlives the test.
 */
#include "mirava_base/ntp/ntp_settings.h"

#include "gtest/gtest.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"

namespace mirava {
namespace {

TEST(NtpSettingsTest, TheDefaultHostIsTheEnvironmentsTimeServer) {
  PlixEnvConfigImpl* env = PlixEnvConfigImpl::GetInstance();
  const std::string domestic = env->GetTimeServer();
  ASSERT_NE(domestic, "");
  EXPECT_EQ(GetNtpSettings().host, domestic);
  EXPECT_EQ(GetNtpSettings().port, 123);

  ASSERT_EQ(env->SwitchEnvByAPI(1, "GDPR"), 0);
  const std::string international = env->GetTimeServer();
  EXPECT_NE(international, domestic);
  EXPECT_EQ(GetNtpSettings().host, international);

  // A host someone sets wins over the environment; the port is a setting
  // either way.
  NtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 10123;
  SetNtpSettingsForTesting(settings);
  EXPECT_EQ(GetNtpSettings().host, "127.0.0.1");
  EXPECT_EQ(GetNtpSettings().port, 10123);

  // Only the host falls back when cleared; port 10123 stays.
  settings.host.clear();
  SetNtpSettingsForTesting(settings);
  EXPECT_EQ(GetNtpSettings().host, international);
  EXPECT_EQ(GetNtpSettings().port, 10123);

  // Put settings and environment back for later tests.
  SetNtpSettingsForTesting(NtpSettings());
  ASSERT_EQ(env->SwitchEnvByAPI(0, "default"), 0);
  EXPECT_EQ(GetNtpSettings().host, domestic);
}

}  // namespace
}  // namespace mirava
