#include "sdk/sonaric/tts/online/online_tts_pipeline.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_reader.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "sdk/sonaric/tts/online/online_tts_protocol.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/support/synthesis_service.h"

namespace sonaric {
namespace {

constexpr int32_t kTestConfigLevel = 0;

struct Completion {
  int64_t turn_id;
  int32_t code;
  std::string message;
};

// Records what the pipeline reports (on the main queue).
class RecordingListener : public OnlineTTSPipelineListener {
 public:
  void OnOnlinePipelineInitializeCompleted(int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    init_codes_.push_back(code);
    changed_.notify_all();
  }
  void OnOnlineAudioChunk(const OnlineAudioChunk& chunk) override {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.push_back(chunk);
    changed_.notify_all();
  }
  void OnOnlineSynthesizeCompleted(int64_t turn_id,
                                   int32_t code,
                                   const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back({turn_id, code, message});
    changed_.notify_all();
  }

  // Waits until |condition| holds (30 s at most); true when it did.
  template <typename Condition>
  bool Wait(Condition condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return condition(*this); });
  }
  std::vector<int32_t> init_codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return init_codes_;
  }
  std::vector<OnlineAudioChunk> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  std::vector<Completion> completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.clear();
    completions_.clear();
  }

  // Read with the lock held (inside Wait).
  std::vector<int32_t> init_codes_;
  std::vector<OnlineAudioChunk> chunks_;
  std::vector<Completion> completions_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

size_t Samples(const std::vector<OnlineAudioChunk>& chunks) {
  size_t samples = 0;
  for (const OnlineAudioChunk& chunk : chunks)
    samples += chunk.pcm.size();
  return samples;
}

OnlineTtsInitParams TestParams() {
  OnlineTtsInitParams params;
  params.app_id = 1400000001;
  params.user_id = "user-1";
  params.user_sig = "test-signature";
  params.voice_name = "voice-a";
  return params;
}

class OnlineTTSPipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    SetEndpoint(service_.port(), service_.ca_path());
  }
  void TearDown() override {
    mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
    center->Remove(kSynthesisHostConfigKey, kTestConfigLevel);
    center->Remove(kSynthesisPortConfigKey, kTestConfigLevel);
    center->Remove(kSynthesisCaBundleConfigKey, kTestConfigLevel);
  }

  static void SetEndpoint(uint16_t port, const std::string& ca_path) {
    mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
    center->Set(kSynthesisHostConfigKey, std::string("127.0.0.1"), kTestConfigLevel, std::nullopt);
    center->SetInt(kSynthesisPortConfigKey, port, kTestConfigLevel, std::nullopt);
    center->Set(kSynthesisCaBundleConfigKey, ca_path, kTestConfigLevel, std::nullopt);
  }

  // A pipeline initialised with the test credential.
  std::shared_ptr<OnlineTTSPipeline> MakeReady() {
    auto pipeline = std::make_shared<OnlineTTSPipeline>(listener_);
    pipeline->Initialize(TestParams());
    EXPECT_TRUE(listener_->Wait([](RecordingListener& l) { return !l.init_codes_.empty(); }));
    EXPECT_EQ(listener_->init_codes().back(), kOnlineTtsOk);
    return pipeline;
  }

  Completion SynthesizeAndWait(OnlineTTSPipeline* pipeline,
                               const std::string& text,
                               int64_t turn_id) {
    listener_->Clear();
    OnlineSynthesisRequest request;
    request.text_id = "t" + std::to_string(turn_id);
    request.turn_id = turn_id;
    request.text = text;
    EXPECT_EQ(pipeline->Synthesize(request), kOnlineTtsOk);
    EXPECT_TRUE(listener_->Wait([](RecordingListener& l) { return !l.completions_.empty(); }));
    const std::vector<Completion> completions = listener_->completions();
    return completions.empty() ? Completion{-1, -1, ""} : completions.front();
  }

  test_support::SynthesisService service_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
};

TEST_F(OnlineTTSPipelineTest, Initialization) {
  struct Case {
    const char* name;
    uint32_t app_id;
    const char* user_id;
    const char* user_sig;
    int32_t code;
  };
  const Case kCases[] = {
      {"valid", 1400000001, "u", "s", kOnlineTtsOk},
      {"app id 0", 0, "u", "s", kOnlineTtsInvalidParams},
      {"no user id", 1, "", "s", kOnlineTtsInvalidParams},
      {"no signature", 1, "u", "", kOnlineTtsInvalidParams},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto listener = std::make_shared<RecordingListener>();
    auto pipeline = std::make_shared<OnlineTTSPipeline>(listener);
    OnlineSynthesisRequest request;
    request.text = "x";
    EXPECT_EQ(pipeline->Synthesize(request), kOnlineTtsRefused);  // not initialised
    OnlineTtsInitParams params = TestParams();
    params.app_id = c.app_id;
    params.user_id = c.user_id;
    params.user_sig = c.user_sig;
    pipeline->Initialize(params);
    pipeline->Initialize(params);
    ASSERT_TRUE(listener->Wait([](RecordingListener& l) { return l.init_codes_.size() == 2; }));
    EXPECT_EQ(listener->init_codes()[0], c.code);
    // A second initialisation of a ready pipeline is refused with 3; of an
    // idle one it is judged again.
    EXPECT_EQ(listener->init_codes()[1], c.code == kOnlineTtsOk ? kOnlineTtsRefused : c.code);
  }
}

// Unset, the endpoint is the service's fixed origin on port 443.
TEST(OnlineTtsProtocolTest, EndpointDefaultsToTheFixedOrigin) {
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  center->Remove(kSynthesisHostConfigKey, kTestConfigLevel);
  center->Remove(kSynthesisPortConfigKey, kTestConfigLevel);
  center->Remove(kSynthesisCaBundleConfigKey, kTestConfigLevel);
  const SynthesisEndpoint endpoint = ReadSynthesisEndpoint();
  EXPECT_EQ(std::string("https://") + kSynthesisHost + "/tts?contenttype=json",
            SynthesisUrl(endpoint));
  EXPECT_EQ(443, endpoint.port);
  EXPECT_EQ("", endpoint.ca_bundle_path);
}

TEST(OnlineTtsProtocolTest, RequestBody) {
  OnlineSynthesisRequest request;
  request.text = "Hello.";
  request.speed = 1.0f;
  const std::string extra_text =
      R"({"Voice":{"VoiceId":"other","Emotion":"calm"},"Extra":7,"AudioFormat":{"Format":"mp3"}})";
  std::optional<base::Value> extra = base::JsonReader::Read(extra_text.data(), extra_text.size());
  ASSERT_TRUE(extra);
  request.extra_params = std::move(*extra);
  const base::Value body = BuildTtsRequest(TestParams(), request, "id-1");
  EXPECT_EQ(WriteTtsRequest(body),
            R"({"Action":"TextToSpeechSSE","AlignmentMode":1,)"
            R"("AudioFormat":{"Format":"opus","SampleRate":16000},"Extra":7,)"
            R"("RequestId":"id-1","SdkAppId":1400000001,"Text":"Hello.",)"
            R"("UserID":"user-1","UserSig":"test-signature","Version":"2019-07-22",)"
            R"("Voice":{"Emotion":"calm","Speed":1.00,"VoiceId":"voice-a"}})");
  // The log shows the extra fields' keys, not their values; the members
  // the request sets itself over extra ones stay.
  EXPECT_EQ(RedactedTtsRequestBody(body, request.extra_params),
            R"({"Action":"TextToSpeechSSE","AlignmentMode":1,)"
            R"("AudioFormat":{"Format":"opus","SampleRate":16000},"Extra":"***",)"
            R"("RequestId":"id-1","SdkAppId":1400000001,"Text":"Hello.",)"
            R"("UserID":"user-1","UserSig":"***","Version":"2019-07-22",)"
            R"("Voice":{"Emotion":"***","Speed":1.00,"VoiceId":"voice-a"}})");
  EXPECT_EQ(RedactedTtsRequestBody(body, base::Value()).find("test-signature"), std::string::npos);

  for (int i = 0; i < 50; ++i) {
    const std::string id = MakeTtsRequestId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(OnlineTtsProtocolTest, BusinessErrors) {
  struct Case {
    const char* body;
    bool found;
    int32_t result;
    const char* message;
  };
  const Case kCases[] = {
      {R"({"Response":{"Error":{"Code":"InvalidParameter.UserSigExpired","Message":"old"},)"
       R"("RequestId":"r1"}})",
       true, kOnlineTtsUserSigRejected, "InvalidParameter.UserSigExpired: old (RequestId: r1)"},
      {R"({"Error":{"Code":"InvalidParameter.Speed"},"RequestId":"r2"})", true,
       kOnlineTtsInvalidParams, "InvalidParameter.Speed (RequestId: r2)"},
      {R"({"Code":"LimitExceeded.ConcurrencyLimit","Message":"busy"})", true, kOnlineTtsRefused,
       "LimitExceeded.ConcurrencyLimit: busy"},
      {R"({"Message":"no code"})", true, kOnlineTtsServiceError, "no code"},
      {R"({"Other":1})", false, kOnlineTtsServiceError, ""},
      {"not json", false, kOnlineTtsServiceError, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const BusinessError error = ParseBusinessError(c.body);
    EXPECT_EQ(error.found, c.found);
    EXPECT_EQ(error.result, c.result);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST_F(OnlineTTSPipelineTest, Results) {
  std::shared_ptr<OnlineTTSPipeline> pipeline = MakeReady();
  // 0.5 s of audio, cut into events at random byte positions: exactly
  // 24000 samples at 48 kHz however it was cut.
  constexpr size_t kToneSamples = 24000;
  // The 3 s tone of the failing plans.
  constexpr size_t kLongToneSamples = 144000;
  struct Case {
    const char* text;
    int32_t code;
    const char* message;  // a prefix
    bool audio;
  };
  const Case kCases[] = {
      {"plan:tone", kOnlineTtsOk, "", true},
      {"plan:tone_lf", kOnlineTtsOk, "", true},
      {"plan:redirect", kOnlineTtsOk, "", true},
      {"plan:http_401", kOnlineTtsServiceError, "http status error, status=401", false},
      {"plan:http_503", kOnlineTtsServiceError, "http status error, status=503", false},
      {"plan:business", kOnlineTtsUserSigRejected,
       "InvalidParameter.UserSigExpired: UserSig expired (RequestId: ", false},
      {"plan:redirect_other", kOnlineTtsServiceError, "http status error, status=307", false},
      // Failures the stream itself carries, never reported as success; the
      // audio decoded before them is delivered.
      {"plan:cut", kOnlineTtsFailed, "invalid or incomplete Ogg Opus audio stream", true},
      {"plan:error_event", kOnlineTtsServiceError,
       "InternalError.Synthesis: synthesis engine failed", true},
      {"plan:endless_line", kOnlineTtsServiceError, "event stream exceeds its size limit", false},
  };
  int64_t turn = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const Completion completion = SynthesizeAndWait(pipeline.get(), c.text, ++turn);
    EXPECT_EQ(completion.turn_id, turn);
    EXPECT_EQ(completion.code, c.code);
    EXPECT_EQ(completion.message.compare(0, strlen(c.message), c.message), 0) << completion.message;
    const std::vector<OnlineAudioChunk> chunks = listener_->chunks();
    EXPECT_EQ(!chunks.empty(), c.audio);
    for (const OnlineAudioChunk& chunk : chunks) {
      EXPECT_EQ(chunk.turn_id, turn);
      EXPECT_EQ(chunk.text_id, "t" + std::to_string(turn));
      EXPECT_EQ(chunk.sample_rate, 48000);
      EXPECT_EQ(chunk.channels, 1);
    }
    if (c.code == kOnlineTtsOk) {
      EXPECT_EQ(Samples(chunks), kToneSamples);
    } else if (c.audio) {
      EXPECT_LT(Samples(chunks), kLongToneSamples);
    }
    EXPECT_EQ(pipeline->status(), OnlineTTSPipeline::kReady);
    EXPECT_EQ(listener_->completions().size(), 1u);
  }

  // What the service saw: no violation of the request format, the pipeline's
  // own credential, and the business error's id is the request's.
  for (int number = 1; !service_.Record(number).empty(); ++number) {
    SCOPED_TRACE(number);
    const std::string text = service_.Record(number);
    std::optional<base::Value> record = base::JsonReader::Read(text.data(), text.size());
    ASSERT_TRUE(record);
    const base::Value* violations = record->FindListKey("violations");
    ASSERT_TRUE(violations);
    EXPECT_TRUE(violations->GetList().empty()) << text;
  }
}

// The service's error event decides the result also when the service closed
// the stream before the event was handled, so that the transfer ended by
// itself: its finish is then already queued behind the event, with the
// decoder holding a stream the error cut short. (An error event handled while
// the stream is open, ended by the pipeline's stop, is a case of Results.)
TEST_F(OnlineTTSPipelineTest, ServerErrorEventDecidesWhateverEndsTheStream) {
  std::shared_ptr<OnlineTTSPipeline> pipeline = MakeReady();
  struct Case {
    const char* name;
    bool finish_before_event;
  };
  const Case kCases[] = {
      {"stream closed before the event is handled", true},
      // Whichever comes first on its own.
      {"no hold", false},
  };
  int64_t turn = 200;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    listener_->Clear();
    OnlineSynthesisRequest request;
    request.turn_id = ++turn;
    request.text = "plan:error_close";
    ASSERT_EQ(pipeline->Synthesize(request), kOnlineTtsOk);
    if (c.finish_before_event) {
      // Queued right behind the request's start, ahead of all that its SSE
      // client posts: the main queue waits until the client's worker has
      // ended, so the event and the finish (posted before the worker ends)
      // are both queued when the event is handled.
      auto held = std::make_shared<base::SyncEvent>();
      auto release = std::make_shared<base::SyncEvent>();
      mirava::PostTaskToMainQueue(FROM_HERE, base::BindOnce(
                                                 [](std::shared_ptr<base::SyncEvent> held,
                                                    std::shared_ptr<base::SyncEvent> release) {
                                                   held->Signal();
                                                   release->Wait();
                                                 },
                                                 held, release));
      held->Wait();
      EXPECT_TRUE(
          queue_test::WaitUntil([] { return queue_test::CountThreadsNamed("sse_client") == 0; }));
      release->Signal();
    }
    ASSERT_TRUE(listener_->Wait([](RecordingListener& l) { return !l.completions_.empty(); }));
    const Completion completion = listener_->completions().front();
    EXPECT_EQ(completion.turn_id, turn);
    EXPECT_EQ(completion.code, kOnlineTtsServiceError);
    EXPECT_EQ(completion.message, "InternalError.Synthesis: synthesis engine failed");
    EXPECT_FALSE(listener_->chunks().empty());
  }
}

TEST_F(OnlineTTSPipelineTest, ClosedPortAndUntrustedServer) {
  std::shared_ptr<OnlineTTSPipeline> pipeline = MakeReady();
  const uint16_t closed_port = test_support::UnusedLocalPort();
  ASSERT_NE(closed_port, 0);

  SetEndpoint(closed_port, service_.ca_path());
  Completion completion = SynthesizeAndWait(pipeline.get(), "plan:tone", 1);
  EXPECT_EQ(completion.code, kOnlineTtsNetworkError);
  EXPECT_EQ(completion.message, "network connect failed");

  // Without the test CA the service's certificate is not trusted.
  SetEndpoint(service_.port(), "");
  completion = SynthesizeAndWait(pipeline.get(), "plan:tone", 2);
  EXPECT_EQ(completion.code, kOnlineTtsNetworkError);
  EXPECT_EQ(completion.message, "network tls error");
}

TEST_F(OnlineTTSPipelineTest, CancelOnAStalledStreamIsPromptAndKeepsDeliveredAudio) {
  std::shared_ptr<OnlineTTSPipeline> pipeline = MakeReady();
  OnlineSynthesisRequest request;
  request.text_id = "stall";
  request.turn_id = 7;
  request.text = "plan:stall";
  ASSERT_EQ(pipeline->Synthesize(request), kOnlineTtsOk);
  // The service sends half the audio and then nothing for 60 s.
  ASSERT_TRUE(listener_->Wait([](RecordingListener& l) { return !l.chunks_.empty(); }));
  const std::vector<OnlineAudioChunk> before = listener_->chunks();

  const auto begin = std::chrono::steady_clock::now();
  pipeline->CancelAll();
  while (pipeline->status() == OnlineTTSPipeline::kSynthesizing &&
         std::chrono::steady_clock::now() - begin < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  // The transfer sees the stop within one abort check interval; one more
  // covers the join and a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(2 * SseClient::kAbortCheckIntervalMs));
  EXPECT_EQ(pipeline->status(), OnlineTTSPipeline::kReady);

  // The pipeline is free for the next request; the cancelled one reports
  // nothing more, and what it delivered stays delivered.
  const Completion next = SynthesizeAndWait(pipeline.get(), "plan:tone", 8);
  EXPECT_EQ(next.turn_id, 8);
  EXPECT_EQ(next.code, kOnlineTtsOk);
  EXPECT_EQ(Samples(listener_->chunks()), 24000u);
  EXPECT_GT(Samples(before), 0u);
  for (const OnlineAudioChunk& chunk : listener_->chunks())
    EXPECT_EQ(chunk.turn_id, 8);
}

}  // namespace
}  // namespace sonaric
