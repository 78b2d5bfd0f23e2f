/*
 * Sends packets through a CompletionReporter to a local HTTPS test server, then takes the received
 * bodies apart to check frame, cipher key and contents. The suite shares one server and one
 * application folder. A test points the end-report URL at a name of its own on that server, opens
 * the reporter, sends, and waits for the posts under that name. The environment and the settings
 * are singletons, so what one test sets stays in force for the next until it is replaced or
 * removed.
 */
#include "mirava_base/data_report/completion_reporter.h"

#include <map>
#include <string>

#include "base/files/file_path.h"
#include "gtest/gtest.h"
#include "hilog/log.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"
#include "tests/base/app_directories.h"
#include "tests/mirava_base/data_report/https/reliable_report_channel_https_test_peer.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/report_test_server.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

using test_support::DecipherCompletionPacket;
using test_support::HexDecode;
using test_support::ReportTestServer;
using test_support::TempFolder;

// The report service's key, the setting's default.
constexpr char kBuiltInKeyHex[] = "5a1fc37709e4b26d8e31f04ca952d61b";

class CompletionReporterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempFolder();
    files_test::SetApplicationFolders(base::FilePath(files_->path()));
    server_ = new ReportTestServer();
    // The server's certificate comes from a test CA, which the channel has to know before the
    // first packet goes out; the path is available once the server is built.
    ReliableReportChannelHttpsTestPeer::TrustCa(server_->ca_path());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  // Makes |url| the end-report URL; each call needs its own |app_id|, since
  // a second custom environment for the same id is not applied.
  static void PointEndReportAt(uint32_t app_id, const std::string& url) {
    const std::string config = R"({"plix_env": {"end_report": ")" + url + R"("}})";
    // The tests here use the ids 11 to 15, with 13 for the switch to "default", so a new test
    // needs another number.
    ASSERT_EQ(PlixEnvConfigImpl::GetInstance()->SwitchEnvByAPI(app_id, config.c_str()), 0);
    ASSERT_EQ(PlixEnvConfigImpl::GetInstance()->GetEndReportUrl(), url);
  }

  // The payload of a deciphered packet; checks the frame on the way.
  static std::string Payload(const std::string& packet, const std::string& key_hex) {
    std::map<std::string, std::string> frame = DecipherCompletionPacket(packet, key_hex);
    // A field missing from the map reads as an empty string, so a broken frame fails these
    // expectations without throwing.
    EXPECT_EQ(frame["zero_tail"], "1") << "not enciphered with " << key_hex;
    EXPECT_EQ(frame["service"], "AVQualityReportSvc.C2S");
    const std::string decoded = test_support::DecodeRaw(HexDecode(frame["body"]));
    // The payload is field 2 of the nested message. The two leading spaces keep the search off the
    // outer field 2, and the prefix is 6 characters long: for "metrics" the text starts at start +
    // 6 and is 7 long. A payload with a quote in it would be cut short there.
    const size_t start = decoded.find("  2: \"");
    // The whole decoded text is returned when the field is absent, so that the caller's failed
    // comparison shows it.
    if (start == std::string::npos)
      return decoded;
    return decoded.substr(start + 6, decoded.find('"', start + 6) - start - 6);
  }

  static TempFolder* files_;
  static ReportTestServer* server_;
};

TempFolder* CompletionReporterTest::files_ = nullptr;
ReportTestServer* CompletionReporterTest::server_ = nullptr;

TEST_F(CompletionReporterTest, OpenedReporterSendsOneChannelsPackets) {
  const std::string url = server_->Url("completion", "ok");
  PointEndReportAt(11, url);
  CompletionReporter reporter;
  // Nothing is sent before the channel is open.
  reporter.Send(1004, base::ByteBuffer(std::string("before-open")), 1400000001, 0, 1, 2);
  EXPECT_EQ(reporter.channel(), nullptr);

  reporter.Open();
  const std::shared_ptr<ReliableReportChannelHttps> channel = reporter.channel();
  reporter.Open();
  EXPECT_EQ(reporter.open_count(), 2);
  EXPECT_EQ(reporter.channel(), channel);
  EXPECT_EQ(channel->channel_name(), "completion_report");
  EXPECT_EQ(channel->url(), url);

  // The third to sixth arguments come back as the outer fields 1 to 4, and 1004 and the payload as
  // fields 1 and 2 of the nested message 6. The last one, 99, is also the frame's sequence.
  reporter.Send(1004, base::ByteBuffer(std::string("metrics")), 1400000001, 7, 1234567, 99);
  const std::vector<ReportTestServer::Post> posts = server_->WaitForPosts("completion", 1);
  ASSERT_EQ(posts.size(), 1u);
  std::map<std::string, std::string> frame =
      DecipherCompletionPacket(posts[0].body, kBuiltInKeyHex);
  EXPECT_EQ(frame["length_ok"], "1");
  // The packet sent before Open had 2 as its last argument, so 99 in the first post shows that it
  // was not kept and sent later.
  EXPECT_EQ(frame["sequence"], "99");
  EXPECT_EQ(test_support::DecodeRaw(HexDecode(frame["body"])),
            "1: 1400000001\n"
            "2: 7\n"
            "3: 1234567\n"
            "4: 99\n"
            "6 {\n"
            "  1: 1004\n"
            "  2: \"metrics\"\n"
            "}\n");
}

TEST_F(CompletionReporterTest, CipherKeyComesFromItsSetting) {
  PointEndReportAt(12, server_->Url("completion-key", "ok"));
  CompletionReporter reporter;
  reporter.Open();
  struct Case {
    const char* setting;  // null: not set
    const char* key_hex;  // the key the packet must decipher with
    const char* payload;
  };
  // The order matters: the first case needs the setting absent, and the third overwrites a valid
  // key, which shows that a malformed value leads back to the built-in key and not to the last
  // good one.
  const Case kCases[] = {
      {nullptr, kBuiltInKeyHex, "default"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "configured"},
      {"not a key", kBuiltInKeyHex, "malformed"},
  };
  ConfigCenter* config = ConfigCenter::GetInstance();
  // One reporter, opened once, serves all the cases, so a changed setting has to take effect with
  // the next packet.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& test_case = kCases[i];
    SCOPED_TRACE(test_case.payload);
    if (test_case.setting)
      config->Set(kCompletionReportKeySetting, std::string(test_case.setting), 0, std::nullopt);
    reporter.Send(1004, base::ByteBuffer(std::string(test_case.payload)), 1, 0, 0, 0);
    // The server keeps earlier posts, so case i waits for i + 1 of them and reads the one at index
    // i.
    const std::vector<ReportTestServer::Post> posts =
        server_->WaitForPosts("completion-key", i + 1);
    ASSERT_GT(posts.size(), i);
    EXPECT_EQ(Payload(posts[i].body, test_case.key_hex), test_case.payload);
  }
  config->Remove(kCompletionReportKeySetting, 0);
}

// The built-in tables and the placeholder domain name no report service:
// nothing is attempted until a report host is configured, and one info line
// says so.
TEST_F(CompletionReporterTest, NothingIsSentUntilAReportHostIsConfigured) {
  // An earlier test may have left its own URL in force, so the built-in tables are selected first.
  ASSERT_EQ(PlixEnvConfigImpl::GetInstance()->SwitchEnvByAPI(13, "default"), 0);
  CompletionReporter reporter;
  logger_test::HilogLines lines;
  reporter.Open();
  reporter.Open();
  reporter.Send(1004, base::ByteBuffer(std::string("built-in")), 1, 0, 0, 0);
  EXPECT_EQ(reporter.channel(), nullptr);
  EXPECT_EQ(reporter.open_count(), 2);

  PointEndReportAt(14, "https://report.custom.mirava.example/end_report");
  reporter.Send(1004, base::ByteBuffer(std::string("placeholder")), 1, 0, 0, 0);
  EXPECT_EQ(reporter.channel(), nullptr);
  const std::vector<logger_test::HilogLine> told = lines.With("no report host configured");
  // Two opens and two sends found no host, yet the log line appears once.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, LOG_INFO);

  // Configured later: the next packet goes out.
  PointEndReportAt(15, server_->Url("completion-late", "ok"));
  // There is no further Open: the reporter remembers the earlier ones and makes its channel when a
  // packet finds a usable URL.
  reporter.Send(1004, base::ByteBuffer(std::string("configured")), 1, 0, 0, 0);
  ASSERT_NE(reporter.channel(), nullptr);
  const std::vector<ReportTestServer::Post> posts = server_->WaitForPosts("completion-late", 1);
  ASSERT_EQ(posts.size(), 1u);
  // The two packets sent without a host do not turn up ahead of this one.
  EXPECT_EQ(Payload(posts[0].body, kBuiltInKeyHex), "configured");
}

}  // namespace
}  // namespace mirava
