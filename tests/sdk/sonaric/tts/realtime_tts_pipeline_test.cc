#include "sdk/sonaric/tts/realtime_tts_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/bind.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/sonaric/tts/online/online_tts_protocol.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"
#include "tests/sdk/sonaric/tts/offline/engine_voice.h"
#include "tests/support/synthesis_service.h"

namespace sonaric {
namespace {

// The bound of every wait: it only turns a lost event into a failure.
constexpr auto kWaitBound = std::chrono::seconds(30);

// The JS thread of these tests: what is posted to it runs on the test's own
// thread, one task at a time and in posting order, when the test says so.
class TestJsThread : public base::TaskRunner {
 public:
  bool PostDelayedTask(const base::Location&,
                       base::OneShotClosure task,
                       base::TimeDelta /*delay*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
    return true;
  }
  bool RunsTasksInCurrentSequence() const override { return std::this_thread::get_id() == thread_; }

  // Waits until |count| tasks are queued.
  bool WaitForTasks(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, kWaitBound, [&] { return tasks_.size() >= count; });
  }
  // Runs the first queued task, waiting for one.
  bool RunOne() {
    base::OneShotClosure task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!posted_.wait_for(lock, kWaitBound, [&] { return !tasks_.empty(); }))
        return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    std::move(task).Run();
    return true;
  }
  // Runs tasks as they come until |done| holds.
  bool RunUntil(const std::function<bool()>& done) {
    while (!done()) {
      if (!RunOne())
        return false;
    }
    return true;
  }
  // Runs what is queued now and what that posts.
  void RunUntilIdle() {
    while (HasTasks())
      RunOne();
  }
  // Destroys what is left unrun (the tasks may hold what holds this runner).
  void Drop() {
    std::deque<base::OneShotClosure> doomed;
    std::lock_guard<std::mutex> lock(mutex_);
    doomed.swap(tasks_);
  }

 private:
  bool HasTasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !tasks_.empty();
  }

  const std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<base::OneShotClosure> tasks_;
};

// Holds the main queue from construction until Release: what is posted to
// it meanwhile waits, in posting order.
class MainQueueHold {
 public:
  MainQueueHold() : release_(std::make_shared<base::SyncEvent>()) {
    mirava::PostTaskToMainQueueDirect(
        FROM_HERE, base::BindOnce([](std::shared_ptr<base::SyncEvent> release) { release->Wait(); },
                                  release_));
  }
  ~MainQueueHold() { release_->Signal(); }
  MainQueueHold(const MainQueueHold&) = delete;
  MainQueueHold& operator=(const MainQueueHold&) = delete;

 private:
  const std::shared_ptr<base::SyncEvent> release_;
};

void FlushMainQueue() {
  queue_test::RunOn(mirava::GetMainDispatchQueue().get(), [] {});
}

// The application: records what it hears (on the test's JS thread) and may
// act inside its first frame callback.
class App : public RealtimeTTSListener {
 public:
  void onStarted() override { Add("started"); }
  void onPlaybackProgress(const std::string&, const std::string&) override {}
  void onSynthesizedAudioFrame(const TtsAudioChunk& chunk) override {
    Add("frame " + chunk.text_id);
    bytes[chunk.text_id] += chunk.pcm.size();
    last_progress[chunk.text_id] = chunk.progress;
    if (on_first_frame) {
      std::function<void()> action = std::move(on_first_frame);
      on_first_frame = nullptr;
      action();
    }
  }
  void onCompleted(int32_t code, const std::string& message) override {
    Add("completed " + std::to_string(code) + " " + message);
    ++completions;
  }

  void Reset() {
    on_first_frame = nullptr;
    events.clear();
    bytes.clear();
    last_progress.clear();
    completions = 0;
  }

  // In order, a run of frames of one text id as one entry.
  std::vector<std::string> events;
  std::map<std::string, size_t> bytes;
  std::map<std::string, double> last_progress;
  int completions = 0;
  std::function<void()> on_first_frame;

 private:
  void Add(const std::string& event) {
    if (events.empty() || events.back() != event || event.compare(0, 6, "frame ") != 0)
      events.push_back(event);
  }
};

// When the completion of the text being cleared is handled, relative to a
// clear() and an appendText() that the application makes on the JS thread.
enum class ClearedCompletion {
  // The main queue ended the turn before the application cleared: the end
  // of the run is on its way to the JS thread, behind the first frame.
  kHandledBeforeTheClear,
  // It was queued on the main queue before the clear, and handled after
  // the application had cleared and appended (the main queue was busy).
  kQueuedBeforeTheClear,
  // It reaches the pipeline after the clear and the new text's request.
  kAfterTheClear,
};

struct Ordering {
  const char* name;
  ClearedCompletion completion;
};

const Ordering kOrderings[] = {
    {"handled before the clear", ClearedCompletion::kHandledBeforeTheClear},
    {"queued before the clear, handled after it", ClearedCompletion::kQueuedBeforeTheClear},
    // Also what keeps an older turn's completion from ending the run before
    // the new request's audio: the pipeline is busy with that request then.
    {"arriving after the clear and the new request", ClearedCompletion::kAfterTheClear},
};

// A run in PCM-callback mode whose text is cleared in the middle and
// replaced by a new text, which must be spoken whole and end the run once.
class RealtimeTTSPipelineClearTest : public testing::Test {
 protected:
  void SetUp() override {
    js_ = base::MakeRefCounted<TestJsThread>();
    pipeline_ = std::make_shared<RealtimeTTSPipeline>(js_);
    app_ = std::make_shared<App>();
    pipeline_->SetListener(app_);
  }
  void TearDown() override { ReleasePipeline(); }

  // Lets the pipeline go with its backends, and whatever it left queued.
  void ReleasePipeline() {
    if (!pipeline_)
      return;
    pipeline_->Stop();
    FlushMainQueue();
    js_->RunUntilIdle();
    pipeline_.reset();
    FlushMainQueue();
    js_->Drop();
  }

  void StartRun(const TtsPipelineOptions& options) {
    app_->Reset();
    ASSERT_EQ(0, pipeline_->Start(options));
    ++turn_;
    ASSERT_TRUE(js_->RunUntil([&] { return app_->events == std::vector<std::string>{"started"}; }));
  }

  // The common resources and the voice velora in |root|, served by the
  // installed manager (until the test puts back the process's one) and set
  // as the folders the offline backend binds.
  std::unique_ptr<ServedModelFolders> ServeVelora(const files_test::TempDir& root) {
    for (const char* id : {"38", "39"})
      mkdir(root.Child(id).value().c_str(), 0700);
    engine_test::WriteCommonResources(root.Child("38").value());
    engine_test::WriteEngineVoice(root.Child("39").value());
    auto models = std::make_unique<ServedModelFolders>(root.path());
    SetModelFileManagerForTesting(models->manager());
    SetPath("setOfflineCommonResourcePath", root.Child("38").value());
    SetPath("setOfflineVoiceResourcePath", root.Child("39").value());
    return models;
  }
  void SetPath(const std::string& api, const std::string& path) {
    pipeline_->CallExperimentalAPI(R"({"api":")" + api + R"(","params":{"path":")" + path +
                                   R"("}})");
  }

  // What the application does: a clear, and the next text with the end.
  void ClearAndAppend(const std::string& new_text) {
    results_.push_back(pipeline_->Clear());
    ++turn_;
    results_.push_back(pipeline_->AppendText("new", new_text, true));
  }

  // Runs the rest of the run and checks that the new text was spoken, whole,
  // and ended the run once; |old_frame| when the application heard a frame
  // of the cleared text (the one it cleared from).
  void ExpectTheNewTextEndsTheRun(bool old_frame, size_t new_bytes) {
    EXPECT_TRUE(js_->RunUntil([&] { return app_->completions > 0; }));
    FlushMainQueue();
    js_->RunUntilIdle();
    EXPECT_EQ((std::vector<int32_t>{0, 0}), results_);
    std::vector<std::string> expected = {"started"};
    if (old_frame)
      expected.push_back("frame old");
    expected.push_back("frame new");
    expected.push_back("completed 0 ");
    EXPECT_EQ(expected, app_->events);
    EXPECT_EQ(new_bytes, app_->bytes["new"]);
    // The input stays closed: the run is over.
    EXPECT_EQ(1, pipeline_->AppendText("late", "Too late.", false));
    results_.clear();
  }

  base::scoped_refptr<TestJsThread> js_;
  std::shared_ptr<RealtimeTTSPipeline> pipeline_;
  std::shared_ptr<App> app_;
  std::vector<int32_t> results_;
  // The pipeline's turn: one more at every start and clear.
  uint32_t turn_ = 0;
};

// The offline backend answers on the JS thread: its chunk, then its
// completion, each a task there that the test runs when it chooses.
TEST_F(RealtimeTTSPipelineClearTest, OfflineTextAfterAClearIsSpokenWhateverTheClearedTurnDoes) {
  files_test::TempDir root;
  const std::unique_ptr<ServedModelFolders> models = ServeVelora(root);
  TtsPipelineOptions options;
  options.mode = 1;
  options.voiceName = "velora";
  options.audioOutputMode = 1;
  // One slice of 14 tokens of 3 frames each, 16-bit.
  const std::string kSentence = "你好。";
  const size_t kSentenceBytes = 14 * 3 * engine_test::kVoiceHop * 2;

  for (const Ordering& ordering : kOrderings) {
    SCOPED_TRACE(ordering.name);
    StartRun(options);
    ASSERT_EQ(0, pipeline_->AppendText("old", kSentence, true));
    // The old text's chunk and completion.
    ASSERT_TRUE(js_->WaitForTasks(2));
    switch (ordering.completion) {
      case ClearedCompletion::kHandledBeforeTheClear:
        js_->RunOne();
        js_->RunOne();
        FlushMainQueue();
        app_->on_first_frame = [&] { ClearAndAppend(kSentence); };
        break;
      case ClearedCompletion::kQueuedBeforeTheClear: {
        MainQueueHold hold;
        js_->RunOne();
        js_->RunOne();
        app_->on_first_frame = [&] { ClearAndAppend(kSentence); };
        js_->RunOne();  // the first frame
        break;
      }
      case ClearedCompletion::kAfterTheClear: {
        {
          MainQueueHold hold;
          js_->RunOne();  // the chunk
          ClearAndAppend(kSentence);
          js_->RunOne();  // the completion
        }
        // Whatever the stale completion makes the main queue post to the JS
        // thread is there before the new text's chunk can be handled.
        FlushMainQueue();
        break;
      }
    }
    ExpectTheNewTextEndsTheRun(ordering.completion != ClearedCompletion::kAfterTheClear,
                               kSentenceBytes);
    EXPECT_EQ(1.0, app_->last_progress["new"]);
  }
  ReleasePipeline();
  SetModelFileManagerForTesting(nullptr);
}

// A run that ends keeps its ready offline engine for the next start with the
// same voice and folders; any change makes and loads a new one (two model
// requests: the common resources and the voice).
TEST_F(RealtimeTTSPipelineClearTest, ANewOfflineEngineWhenTheVoiceOrAFolderChanges) {
  files_test::TempDir root;
  // The common resources (38) and the voices velora (39) and kadmir (40).
  for (const char* id : {"38", "39", "40"})
    mkdir(root.Child(id).value().c_str(), 0700);
  engine_test::WriteCommonResources(root.Child("38").value());
  engine_test::WriteEngineVoice(root.Child("39").value());
  engine_test::WriteEngineVoice(root.Child("40").value(), "", "kadmir");
  // Other folders of the same common resources and of the voice kadmir.
  for (const char* name : {"c2", "v2"})
    mkdir(root.Child(name).value().c_str(), 0700);
  engine_test::WriteCommonResources(root.Child("c2").value());
  engine_test::WriteEngineVoice(root.Child("v2").value(), "", "kadmir");
  ServedModelFolders models{root.path()};
  models.Sign(kModelOfflineTtsCommonResources, root.Child("c2"));
  models.Sign(kModelOfflineTtsVoiceKadmir, root.Child("v2"));
  SetModelFileManagerForTesting(models.manager());
  struct Case {
    const char* name;
    const char* voice;
    const char* common_path;
    const char* voice_path;
    int new_requests;
  };
  const Case kCases[] = {
      {"the first start", "velora", "c", "v", 2},
      {"the same again", "velora", "c", "v", 0},
      {"another voice", "kadmir", "c", "v", 2},
      {"another common folder", "kadmir", "c2", "v", 2},
      {"another voice folder", "kadmir", "c2", "v2", 2},
      {"the same again", "kadmir", "c2", "v2", 0},
  };
  // "c" and "v" are the folders served for the ids (the voice's own id),
  // "c2" and "v2" the other folders.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string voice_id = std::string(c.voice) == "kadmir" ? "40" : "39";
    SetPath("setOfflineCommonResourcePath",
            root.Child(std::string(c.common_path) == "c" ? "38" : c.common_path).value());
    SetPath("setOfflineVoiceResourcePath",
            root.Child(std::string(c.voice_path) == "v" ? voice_id : c.voice_path).value());
    TtsPipelineOptions options;
    options.mode = 1;
    options.voiceName = c.voice;
    options.audioOutputMode = 1;
    const int requests = models.request_count();
    StartRun(options);
    EXPECT_EQ(requests + c.new_requests, models.request_count());
    // The engine speaks: 14 tokens of 3 frames, 16-bit.
    ASSERT_EQ(0, pipeline_->AppendText("t", "你好。", true));
    ASSERT_TRUE(js_->RunUntil([&] { return app_->completions > 0; }));
    EXPECT_EQ((std::vector<std::string>{"started", "frame t", "completed 0 "}), app_->events);
    EXPECT_EQ(size_t{14 * 3 * engine_test::kVoiceHop * 2}, app_->bytes["t"]);
    // The main queue goes idle after the report.
    FlushMainQueue();
  }
  ReleasePipeline();
  SetModelFileManagerForTesting(nullptr);
}

// The playout tracks registered with the audio service (its map belongs to
// the main queue).
int32_t PlayoutTracks() {
  int32_t count = -1;
  queue_test::RunOn(mirava::GetMainDispatchQueue().get(),
                    [&count] { count = mirava::GetAudioIOService()->GetInputTrackCount(); });
  return count;
}

// Only the output modes that play make the player and its track: PCM
// callback alone (1) registers none for the whole run.
TEST_F(RealtimeTTSPipelineClearTest, OnlyOutputModesThatPlayRegisterATrack) {
  files_test::TempDir root;
  const std::unique_ptr<ServedModelFolders> models = ServeVelora(root);
  ASSERT_EQ(0, PlayoutTracks());
  const struct {
    int32_t audio_output_mode;
    int32_t tracks;
  } kCases[] = {{1, 0}, {2, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.audio_output_mode);
    TtsPipelineOptions options;
    options.mode = 1;
    options.voiceName = "velora";
    options.audioOutputMode = c.audio_output_mode;
    StartRun(options);
    EXPECT_EQ(c.tracks, PlayoutTracks());
    pipeline_->Stop();
    FlushMainQueue();
    js_->RunUntilIdle();
  }
  ReleasePipeline();
  EXPECT_EQ(0, PlayoutTracks());
  SetModelFileManagerForTesting(nullptr);
}

// The online backend answers on the main queue. The old text stalls after
// half of its audio; its completion is handed to the pipeline as the backend
// would hand it, at the moment the ordering asks for.
TEST_F(RealtimeTTSPipelineClearTest, OnlineTextAfterAClearIsSpokenWhateverTheClearedTurnDoes) {
  test_support::SynthesisService service;
  ASSERT_TRUE(service.ok());
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  center->Set(kSynthesisHostConfigKey, std::string("127.0.0.1"), 0, std::nullopt);
  center->SetInt(kSynthesisPortConfigKey, service.port(), 0, std::nullopt);
  center->Set(kSynthesisCaBundleConfigKey, service.ca_path(), 0, std::nullopt);
  TtsPipelineOptions options;
  options.mode = 0;
  options.appId = "1400000001";
  options.userId = "user-1";
  options.userSig = "test-signature";
  options.voiceName = "voice-a";
  options.audioOutputMode = 1;
  // The service's 0.5 s tone: 48 kHz, 16-bit mono.
  const size_t kToneBytes = 48000;
  const auto complete_old_turn = [&](uint32_t turn) {
    pipeline_->OnOnlineSynthesizeCompleted(turn, kOnlineTtsOk, "");
  };

  for (const Ordering& ordering : kOrderings) {
    SCOPED_TRACE(ordering.name);
    StartRun(options);
    const uint32_t old_turn = turn_;
    ASSERT_EQ(0, pipeline_->AppendText("old", "plan:stall", true));
    ASSERT_TRUE(js_->WaitForTasks(1));  // the first frame
    switch (ordering.completion) {
      case ClearedCompletion::kHandledBeforeTheClear:
        complete_old_turn(old_turn);
        FlushMainQueue();
        app_->on_first_frame = [&] { ClearAndAppend("plan:tone"); };
        break;
      case ClearedCompletion::kQueuedBeforeTheClear: {
        MainQueueHold hold;
        complete_old_turn(old_turn);
        app_->on_first_frame = [&] { ClearAndAppend("plan:tone"); };
        js_->RunOne();
        break;
      }
      case ClearedCompletion::kAfterTheClear: {
        {
          MainQueueHold hold;
          app_->on_first_frame = [&] { ClearAndAppend("plan:tone"); };
          js_->RunOne();
          complete_old_turn(old_turn);
        }
        // The stale completion is handled before the new text's first
        // audio event: it was queued first.
        FlushMainQueue();
        break;
      }
    }
    ExpectTheNewTextEndsTheRun(true, kToneBytes);
  }
  center->Remove(kSynthesisHostConfigKey, 0);
  center->Remove(kSynthesisPortConfigKey, 0);
  center->Remove(kSynthesisCaBundleConfigKey, 0);
}

// A run stopped right after its start leaves its online engine's answer
// queued behind the next start: the next run ends or starts by its own
// engine's answer. (The stopped run may still report its own start, which
// came before its stop.)
TEST_F(RealtimeTTSPipelineClearTest, AStoppedRunsStartAnswerIsNotTheNextRuns) {
  TtsPipelineOptions valid;
  valid.mode = 0;
  valid.appId = "1400000001";
  valid.userId = "user-1";
  valid.userSig = "test-signature";
  valid.voiceName = "voice-a";
  valid.audioOutputMode = 1;
  TtsPipelineOptions refused = valid;
  refused.appId = "app";  // read as 0: the engine refuses it with code 2
  struct Case {
    const char* name;
    const TtsPipelineOptions* stopped;
    const TtsPipelineOptions* next;
    const char* next_outcome;
  };
  const Case kCases[] = {
      {"refused, then valid", &refused, &valid, "started"},
      {"valid, then refused", &valid, &refused, "completed 2 online init failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    app_->Reset();
    ASSERT_EQ(0, pipeline_->Start(*c.stopped));
    pipeline_->Stop();
    ASSERT_EQ(0, pipeline_->Start(*c.next));
    // Taking the stopped run's answer, the next run would end or start by
    // it and ignore its own: this outcome would never come.
    EXPECT_TRUE(js_->RunUntil([&] {
      return std::find(app_->events.begin(), app_->events.end(), c.next_outcome) !=
             app_->events.end();
    }));
    pipeline_->Stop();
    FlushMainQueue();
    js_->RunUntilIdle();
  }
}

}  // namespace
}  // namespace sonaric
