/*
 * Checks the event-stream parser on literal text and the HTTPS client against a synthesis service
 * run locally by the test. The parser tests feed blocks, finish the stream and compare the events
 * that came out as strings. In the client tests the request's text, such as "plan:tone", selects
 * how the service answers. Start only begins a transfer, whose events and single final code reach
 * a listener that the test waits on. A listener is therefore set before Start, and results are
 * read once the finish has been recorded.
 */
#include "sdk/sonaric/tts/online/sse_client.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process_wind_down.h"
#include "gtest/gtest.h"
#include "sdk/sonaric/tts/online/internal/sse_event_parser.h"
#include "sdk/sonaric/tts/online/online_tts_protocol.h"
#include "tests/support/synthesis_service.h"

namespace sonaric {
namespace {

// Feeds the blocks in order and then finishes the stream, since Finish is what delivers a last
// event that no empty line closed. Each event becomes "name|data": "data: 1\n\ndata: z" gives
// "message|1" and "message|z", where "message" is the name of an event that states none.
std::vector<std::string> ParseAll(SseEventParser* parser,
                                  const std::vector<std::string>& blocks,
                                  bool* ok) {
  std::vector<std::string> events;
  auto collect = [&](const SseEvent& event) { events.push_back(event.name + "|" + event.data); };
  *ok = true;
  // The call stands to the left of &&, so later blocks and Finish still reach a parser that has
  // already failed, while one failure keeps *ok false.
  for (const std::string& block : blocks)
    *ok = parser->Parse(block.data(), block.size(), collect) && *ok;
  *ok = parser->Finish(collect) && *ok;
  return events;
}

TEST(SseEventParserTest, Streams) {
  struct Case {
    const char* name;
    const char* stream;
    std::vector<std::string> events;
  };
  const Case kCases[] = {
      {"data lines joined", "data: a\ndata: b\n\n", {"message|a\nb"}},
      {"named, no space", "event: audio\ndata:{\"x\":1}\n\n", {"audio|{\"x\":1}"}},
      {"last event without empty line", "data: 1\n\ndata: z", {"message|1", "message|z"}},
      {"CR line ends", "data: a\rdata: b\r\r", {"message|a\nb"}},
      {"comments and other fields", ": hi\nid: 3\nretry: 5\ndata: q\n\n", {"message|q"}},
      {"event name without data forgotten", "event: x\n\ndata: y\n\n", {"message|y"}},
      {"field without colon", "data\n\n", {"message|"}},
      {"only one space removed", "data:  two\n\n", {"message| two"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SseEventParser parser;
    bool ok = false;
    EXPECT_EQ(ParseAll(&parser, {c.stream}, &ok), c.events);
    EXPECT_TRUE(ok);
  }
}

// Cuts the stream in two at each position, both ends included, where one block is empty. The
// delicate cuts fall between CR and LF. With cut 9 the first block ends in "event: e\r"; if the LF
// opening the second block counted as another line end, it would form an empty line, the name
// would be forgotten and "message|1" would come out instead of "e|1".
TEST(SseEventParserTest, BlockBoundaryAnywhereParsesTheSame) {
  const std::string stream = "event: e\r\ndata: 1\r\n\r\ndata: 2\r\ndata: 3\r\n\r\n";
  const std::vector<std::string> expected = {"e|1", "message|2\n3"};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    SseEventParser parser;
    bool ok = false;
    EXPECT_EQ(ParseAll(&parser, {stream.substr(0, cut), stream.substr(cut)}, &ok), expected);
    EXPECT_TRUE(ok);
  }
}

TEST(SseEventParserTest, BoundsFailTheParser) {
  struct Case {
    const char* name;
    const char* stream;
    bool ok;
  };
  // A line holds at most 8 bytes, an event's data at most 6.
  const Case kCases[] = {
      {"line at its bound", "data:123\n\n", true},
      {"line beyond its bound", "data:1234", false},
      {"no line end ever", "xxxxxxxxxxxxxxxxxxxxxxx", false},
      {"data at its bound", "data:123\ndata:12\n\n", true},
      {"data beyond its bound", "data:123\ndata:123\n\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SseEventParser parser(8, 6);
    bool ok = true;
    const std::vector<std::string> events = ParseAll(&parser, {c.stream}, &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(parser.failed(), !c.ok);
    // A failed parser must deliver nothing here and must also have dropped what it had buffered,
    // so both sizes read 0.
    if (!c.ok) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(parser.line_size(), 0u);
      EXPECT_EQ(parser.event_data_size(), 0u);
    }
  }
}

// Records what a client reports; waits for its finish.
class RecordingListener : public SseClientListener {
 public:
  void OnSseEvent(const SseEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  void OnSseRawData(const char*, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_bytes_ += length;
  }
  // Code and response are stored under the same lock as finished_, so whoever sees the finish also
  // sees its final values. A second finish would overwrite the first.
  void OnSseFinish(int32_t code, const SseResponse& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = code;
    response_ = response;
    finished_ = true;
    changed_.notify_all();
  }

  // The predicate also covers a finish that came before the wait began. Returns false if none
  // comes within 30 seconds.
  bool WaitForFinish() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return finished_; });
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  int32_t code() {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  SseResponse response() {
    std::lock_guard<std::mutex> lock(mutex_);
    return response_;
  }
  // Hands out a copy, so a test can walk the events without holding the lock.
  std::vector<SseEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t event_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SseEvent> events_;
  size_t raw_bytes_ = 0;
  bool finished_ = false;
  // Stays -1 until a finish is recorded.
  int32_t code_ = -1;
  SseResponse response_;
};

class SseClientTest : public testing::Test {
 protected:
  // Builds a complete, valid request to the local service; tests that need a failing one change
  // its fields afterwards. The CA bundle is needed because the service's certificate comes from a
  // test CA.
  SseRequest Request(const std::string& text, const std::string& path = "/tts?contenttype=json") {
    OnlineTtsInitParams params;
    params.app_id = 1400000001;
    params.user_id = "user";
    params.user_sig = "test-signature";
    params.voice_name = "voice";
    OnlineSynthesisRequest synthesis;
    synthesis.text = text;
    SseRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(service_.port()) + path;
    request.method = "POST";
    request.headers["Content-Type"] = "application/json";
    request.body = WriteTtsRequest(BuildTtsRequest(params, synthesis, MakeTtsRequestId()));
    request.ca_bundle_path = service_.ca_path();
    return request;
  }

  // Built anew for each test, as gtest makes one fixture object per test. Tests assert ok() before
  // they use its port.
  test_support::SynthesisService service_;
};

TEST_F(SseClientTest, Transfers) {
  ASSERT_TRUE(service_.ok());
  // The two flags are checked in both directions: false demands that there are no events, or that
  // the body is empty.
  struct Case {
    const char* text;
    int32_t code;
    int64_t status;
    bool events;
    bool body;
  };
  // kSseOk speaks of the transfer alone: "plan:business" ends with it and status 200, yet brings a
  // body and no events. Bodies of HTTP errors are kept as well.
  const Case kCases[] = {
      {"plan:tone", kSseOk, 200, true, false},
      {"plan:tone_lf", kSseOk, 200, true, false},
      {"plan:http_401", kSseHttpStatus, 401, false, true},
      {"plan:http_503", kSseHttpStatus, 503, false, true},
      {"plan:business", kSseOk, 200, false, true},
      // Same origin: followed, and the body goes along.
      {"plan:redirect", kSseOk, 200, true, false},
      // Another origin would get the body again: refused, reported as the
      // redirect's status.
      {"plan:redirect_other", kSseHttpStatus, 307, false, false},
      {"plan:endless_line", kSseStreamTooLarge, 200, false, false},
      {"plan:big_body", kSseOk, 200, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto listener = std::make_shared<RecordingListener>();
    SseClient client;
    client.SetListener(listener);
    ASSERT_TRUE(client.Start(Request(c.text)));
    // A client takes one Start. The test does not wait in between, so the refusal must hold
    // however far the first transfer has got.
    EXPECT_FALSE(client.Start(Request(c.text)));
    ASSERT_TRUE(listener->WaitForFinish());
    // The code is read after Stop, so a Stop that reported a second finish with kSseStopped would
    // overwrite the real result and fail the checks below.
    client.Stop();
    EXPECT_EQ(listener->code(), c.code);
    EXPECT_EQ(listener->response().http_status, c.status);
    EXPECT_EQ(!listener->events().empty(), c.events);
    EXPECT_EQ(!listener->response().body.empty(), c.body);
    for (const SseEvent& event : listener->events()) {
      EXPECT_EQ(event.name, "audio");
      EXPECT_EQ(event.data.compare(0, 1, "{"), 0);
    }
  }
  // A body that is not an event stream keeps its first 1 MiB, of 2 MiB.
  auto listener = std::make_shared<RecordingListener>();
  SseClient client;
  client.SetListener(listener);
  ASSERT_TRUE(client.Start(Request("plan:big_body")));
  ASSERT_TRUE(listener->WaitForFinish());
  client.Stop();
  const std::string body = listener->response().body;
  ASSERT_EQ(body.size(), 1048576u);
  // The body repeats the digits 0 to 9. As 4099 % 10 is 9, successive samples expect '0', '9', '8'
  // and so on, so a lost or shifted byte shows up without comparing all of the 1 MiB.
  for (size_t i = 0; i < body.size(); i += 4099)
    ASSERT_EQ(body[i], static_cast<char>('0' + i % 10)) << i;
}

TEST_F(SseClientTest, ConnectionFailures) {
  ASSERT_TRUE(service_.ok());
  // A port that was just free: nothing listens there.
  const uint16_t closed_port = test_support::UnusedLocalPort();
  ASSERT_NE(closed_port, 0);

  struct Case {
    const char* name;
    std::string url;
    std::string ca_path;
    int32_t code;
  };
  const Case kCases[] = {
      {"closed port", "https://127.0.0.1:" + std::to_string(closed_port) + "/tts",
       service_.ca_path(), kSseConnectFailed},
      // The test CA is not in the system's store.
      {"untrusted certificate", Request("plan:tone").url, "", kSseTlsError},
      {"no URL", "", "", kSseInvalidRequest},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto listener = std::make_shared<RecordingListener>();
    SseClient client;
    client.SetListener(listener);
    // Starts from a valid request and replaces just the URL and the CA path, so the expected code
    // can only stem from those.
    SseRequest request = Request("plan:tone");
    request.url = c.url;
    request.ca_bundle_path = c.ca_path;
    // Start succeeds even with an empty URL; the error arrives through the listener like that of
    // any transfer.
    ASSERT_TRUE(client.Start(request));
    ASSERT_TRUE(listener->WaitForFinish());
    EXPECT_EQ(listener->code(), c.code);
    EXPECT_TRUE(listener->events().empty());
  }
}

TEST_F(SseClientTest, StopEndsAStalledTransferPromptly) {
  ASSERT_TRUE(service_.ok());
  auto listener = std::make_shared<RecordingListener>();
  SseClient client;
  client.SetListener(listener);
  ASSERT_TRUE(client.Start(Request("plan:stall")));
  // The service sends half the audio and then nothing for 60 s.
  for (int i = 0; i < 3000 && listener->event_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 3000 waits of 10 ms, about 30 s. An event must have arrived, so
  // that Stop meets a transfer in progress and not one still connecting.
  ASSERT_GT(listener->event_count(), 0u);
  const size_t events_before = listener->event_count();

  const auto begin = std::chrono::steady_clock::now();
  client.Stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  // libcurl looks at the stop at least once per check interval while it
  // waits; one more interval covers the join and a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(2 * SseClient::kAbortCheckIntervalMs));
  EXPECT_TRUE(listener->finished());  // before Stop returned
  EXPECT_EQ(listener->code(), kSseStopped);
  // More events may arrive between the count and the stop, hence "at least"; those already
  // recorded stay.
  EXPECT_GE(listener->event_count(), events_before);
}

// The process's wind-down ends a stalled transfer that its owner keeps
// running, and returns once the listener has its finish; a client started
// afterwards does not start. In a process of its own, since the wind-down
// happens once per process.
TEST_F(SseClientTest, ProcessWindDownEndsTheTransferAndRefusesNewOnes) {
  ASSERT_TRUE(service_.ok());
  // In this style gtest runs the test binary again for the child, which goes through this test
  // from its start with a service of its own, instead of forking a process that already has
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern may match anywhere in the child's stderr, so log lines around it do no harm. A
  // child ended by the alarm, or leaving with 2 because the first Start was refused, fails the
  // exit check.
  EXPECT_EXIT(
      {
        // A hang ends the child instead of the test run.
        alarm(60);
        auto listener = std::make_shared<RecordingListener>();
        SseClient client;
        client.SetListener(listener);
        if (!client.Start(Request("plan:stall")))
          exit(2);
        for (int i = 0; i < 3000 && listener->event_count() == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        base::ProcessWindDown::Run();
        const bool finished = listener->finished();
        SseClient later;
        const bool started = later.Start(Request("plan:tone"));
        // In one write: the client's log lines go to the same stream.
        fprintf(stderr, "finished %d code %d, started %d\n", finished, listener->code(), started);
        // The owner's join still follows.
        client.Stop();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "finished 1 code 8, started 0");
}

}  // namespace
}  // namespace sonaric
