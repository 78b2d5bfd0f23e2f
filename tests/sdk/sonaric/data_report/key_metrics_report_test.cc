/*
 * Checks the key metrics report from counting to the bytes a server receives. The first test pins
 * the message layout for a fixed group of counts. The second records counts in the process-wide
 * KeyMetricsReport, reports them per business and user, and deciphers what arrives at a local test
 * server. Reports run on the main queue and take the counts they find there, so the test flushes
 * that queue before later counts or checks that depend on them. The singletons keep their state
 * between steps, so the order of the steps matters.
 */
#include "sdk/sonaric/data_report/key_metrics_report.h"

#include <time.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/data_report/completion_reporter.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"
#include "mirava_base/statistics/status_center.h"
#include "mirava_base/storage/input_proto_wire_message.h"
#include "sdk/sonaric/data_report/internal/key_metrics_message.h"
#include "tests/base/app_directories.h"
#include "tests/mirava_base/data_report/https/reliable_report_channel_https_test_peer.h"
#include "tests/support/report_test_server.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

using test_support::DecodeRaw;
using test_support::ReportTestServer;
using test_support::TempFolder;

// Must be the key the completion packets are enciphered with, as each received post is deciphered
// with it.
constexpr char kBuiltInKeyHex[] = "5a1fc37709e4b26d8e31f04ca952d61b";

std::string Serialize(const RefPtr<OutputProtoWireMessage>& message) {
  std::string bytes(message->ByteSize(), '\0');
  EXPECT_TRUE(message->Serialize(&bytes[0], bytes.size()));
  return bytes;
}

// Waits until the main queue ran what was posted to it so far.
void FlushMainQueue() {
  std::promise<void> done;
  // Taken before the promise moves into the task, since a moved-from promise has no shared state
  // to give a future for.
  std::future<void> flushed = done.get_future();
  PostTaskToMainQueueDirect(
      FROM_HERE,
      base::BindOnce([](std::promise<void> done) { done.set_value(); }, std::move(done)));
  // Blocks the caller, so this must not be called on the main queue, where it would hold up the
  // very task it waits for.
  flushed.wait();
}

TEST(KeyMetricsMessageTest, DecodesAsHeaderValuesPairsAndUser) {
  StatusReportGroup group;
  // The ids are listed out of order but are expected in ascending order, and -1 goes out in its
  // unsigned 32-bit form, 2^32 - 1 = 4294967295.
  group.values = {{186301, 2}, {186300, 1}, {186302, -1}};
  group.buckets = {{186104, {{10, 3}, {20, 1}}}};
  EXPECT_EQ(
      DecodeRaw(Serialize(BuildKeyMetricsMessage(224395507, group, "user-7"))),
      "1 {\n  1: 224395507\n  2: 22\n}\n"
      "2 {\n  1: 186300\n  2: 1\n}\n"
      "2 {\n  1: 186301\n  2: 2\n}\n"
      "2 {\n  1: 186302\n  2: 4294967295\n}\n"
      "3 {\n  1: 186104\n  2 {\n    1: 10\n    2: 3\n  }\n  2 {\n    1: 20\n    2: 1\n  }\n}\n"
      "6 {\n  1: \"user-7\"\n  2: 0\n}\n");
}

TEST(KeyMetricsReportTest, ReportsEachBusinessThroughTheCompletionReport) {
  TempFolder files;
  files_test::SetApplicationFolders(base::FilePath(files.path()));
  ReportTestServer server;
  ASSERT_TRUE(server.ok());
  ReliableReportChannelHttpsTestPeer::TrustCa(server.ca_path());
  const std::string config =
      R"({"plix_env": {"end_report": ")" + server.Url("metrics", "ok") + R"("}})";
  ASSERT_EQ(PlixEnvConfigImpl::GetInstance()->SwitchEnvByAPI(0, config.c_str()), 0);
  KeyMetricsReport* report = KeyMetricsReport::GetInstance();

  // Nothing recorded: skipped, and no channel is opened for it.
  report->Report(kKeyMetricsBusinessTts, "1400000001", "alice");
  FlushMainQueue();
  EXPECT_EQ(CompletionReporter::GetInstance()->open_count(), 0);

  report->AddCountOnce(kKeyMetricsBusinessAsr, kKeyMetricAsrStart);
  // The repeat adds nothing: bob's payload below carries 1 for the start, not 2. This is
  // remembered for the whole process, so a second run of this test in one process would find the
  // start already counted.
  report->AddCountOnce(kKeyMetricsBusinessAsr, kKeyMetricAsrStart);
  report->AddValue(kKeyMetricsBusinessAsr, kKeyMetricAsrStop, 1);
  // Values for one id add up, so alice's payload carries 3.
  for (int i = 0; i < 3; ++i)
    report->AddValue(kKeyMetricsBusinessTts, 186102, 1);
  // No application id (a run without a reporting identity): skipped with an
  // information line. Invalid ones: aborted with an error line. Either way
  // the counts wait for the next report.
  struct ReportLine {
    std::string line;
    int severity;
  };
  std::mutex lines_lock;
  std::vector<ReportLine> lines;
  const base::LogCallback callback = base::BindRepeating(
      [](std::mutex* lock, std::vector<ReportLine>* lines, const std::string& line, int severity) {
        if (line.find("DoReport") == std::string::npos)
          return;
        // The reports log from the main queue while the test thread owns the vector, hence the
        // lock.
        std::lock_guard<std::mutex> hold(*lock);
        lines->push_back({line, severity});
      },
      &lines_lock, &lines);
  base::LoggingSettings settings;
  // Only a pointer is stored, so the callback, the lines and their lock must outlive this logging
  // setup. The defaults are put back after the flush, or lines of reports still queued would be
  // missed.
  settings.log_callback = &callback;
  base::InitLogging(settings);
  // One id is empty, one has a letter, 4294967296 is 2^32 and so one too large for an unsigned
  // 32-bit id, and the last has a trailing space.
  for (const char* invalid : {"", "14000x1", "4294967296", "12 "})
    report->Report(kKeyMetricsBusinessTts, invalid, "alice");
  FlushMainQueue();
  base::InitLogging(base::LoggingSettings());
  EXPECT_EQ(CompletionReporter::GetInstance()->open_count(), 0);
  {
    std::lock_guard<std::mutex> hold(lines_lock);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].line.find("DoReport skipped, no sdk_app_id"), std::string::npos)
        << lines[0].line;
    EXPECT_EQ(lines[0].severity, base::LOGGING_INFO);
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].line.find("DoReport aborted, invalid sdk_app_id"), std::string::npos)
          << lines[i].line;
      EXPECT_EQ(lines[i].severity, base::LOGGING_ERROR);
    }
  }

  // Still finds the three counts made before the refused reports.
  report->Report(kKeyMetricsBusinessTts, "1400000001", "alice");
  report->Report(kKeyMetricsBusinessAsr, "1400000001", "bob");
  // Counted once per process: the start is not counted again, so the next
  // recognition report has nothing.
  report->AddCountOnce(kKeyMetricsBusinessAsr, kKeyMetricAsrStart);
  report->Report(kKeyMetricsBusinessAsr, "1400000001", "bob");
  // Reports take what was counted when they run on the main queue: let
  // alice's run before carol's counts arrive.
  FlushMainQueue();
  report->AddValue(kKeyMetricsBusinessTts, 186103, 2);
  // 2^32 - 1 is the largest id that fits, just below the one refused above.
  report->Report(kKeyMetricsBusinessTts, "4294967295", "carol");
  FlushMainQueue();
  // One channel serves all the reports, although they carry two application ids.
  EXPECT_EQ(CompletionReporter::GetInstance()->open_count(), 1);

  const std::string header = "1 {\n  1: " + std::to_string(GetSdkVersionCode()) + "\n  2: 22\n}\n";
  // A set, so the order in which the posts arrive does not matter. Bob's second report has no
  // entry here, as it had nothing to send.
  const std::set<std::string> expected = {
      header + "2 {\n  1: 186102\n  2: 3\n}\n6 {\n  1: \"alice\"\n  2: 0\n}\n",
      header + "2 {\n  1: 186300\n  2: 1\n}\n2 {\n  1: 186301\n  2: 1\n}\n" +
          "6 {\n  1: \"bob\"\n  2: 0\n}\n",
      header + "2 {\n  1: 186103\n  2: 2\n}\n6 {\n  1: \"carol\"\n  2: 0\n}\n",
  };
  const std::vector<ReportTestServer::Post> posts = server.WaitForPosts("metrics", 3);
  const uint32_t now_ms = static_cast<uint32_t>(static_cast<uint64_t>(time(nullptr)) * 1000);
  std::set<std::string> payloads;
  std::set<uint32_t> app_ids;
  for (const ReportTestServer::Post& post : posts) {
    std::map<std::string, std::string> frame =
        test_support::DecipherCompletionPacket(post.body, kBuiltInKeyHex);
    const std::string body = test_support::HexDecode(frame["body"]);
    RefPtr<InputProtoWireMessage> message = MakeInputProtoWireMessage();
    ASSERT_TRUE(message->Parse(body.data(), body.size()));
    // alice and bob report under the same id, so three posts give two ids.
    app_ids.insert(static_cast<uint32_t>(message->GetUint64At(1, 0)));
    EXPECT_EQ(message->GetUint64At(2, 0), 0u);
    // The report time in ms, low 32 bits, from this run.
    EXPECT_LT(now_ms - static_cast<uint32_t>(message->GetUint64At(3, 0)), 600000u);
    const uint64_t sequence = message->GetUint64At(4, 0);
    EXPECT_LE(sequence, 2147483647u);
    // The sequence number travels both in the packet's frame, as decimal text, and in the body,
    // and the two must agree.
    EXPECT_EQ(frame["sequence"], std::to_string(sequence));
    RefPtr<ProtoWireMessage> report = message->GetMessage(6);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->GetUint64At(1, 0), 1004u);
    // Field 2 of the inner message holds the serialized key metrics message, so it decodes to the
    // same text form that the first test pins.
    payloads.insert(DecodeRaw(report->GetString(2)));
  }
  EXPECT_EQ(payloads, expected);
  EXPECT_EQ(app_ids, (std::set<uint32_t>{1400000001u, 4294967295u}));
  // The sets above would hide a payload that was posted twice; the count does not.
  EXPECT_EQ(posts.size(), 3u);
}

}  // namespace
}  // namespace mirava
