#include "sdk/sonaric/denoise/kq_denoise_processor.h"

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "hilog/log.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_ai_model_path_manager.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/sdk/common/model_file_manager/no_model_server.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"
#include "tests/support/wait_until.h"
#include "zel_wrapper/zel_wrapper.h"

namespace sonaric {
namespace {

// The process-wide model file manager is asked for models here: it knows none.
const testing::Environment* const kNoModelServer =
    testing::AddGlobalTestEnvironment(new model_test::NoModelServer);

using logger_test::HilogLine;
using logger_test::HilogLines;

const char kPercepnetModelFile[] = "zel_audio_enhance_model.pellan";

// A folder under the temporary folder, removed with everything in it at the
// end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = test_support::TempPattern("kq_denoise_test_");
    if (mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~TempFolder() {
    if (!path_.empty())
      base::DeletePathRecursively(base::FilePath(path_));
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes the percepnet model file of |folder|: band gains set by
// |gain_bias| alone (20 gives gains of 1, -20 gains of about 0), pitch
// filtering off.
bool MakePercepnetModel(const std::string& folder, const char* gain_bias) {
  if (!base::CreateDirectory(base::FilePath(folder)))
    return false;
  int exit_code = -1;
  test_support::RunCommand(test_support::PythonPath() + " " PERCEPNET_MODEL_SCRIPT " " + folder +
                               "/" + kPercepnetModelFile + " " + gain_bias + " -1",
                           "", &exit_code);
  return exit_code == 0;
}

// A sentence spoken by espeak-ng at |rate| Hz, |channels| interleaved.
std::vector<int16_t> Speech(int32_t rate, int32_t channels) {
  TempFolder folder;
  const std::string wav = folder.path() + "/spoken.wav";
  const std::string raw = folder.path() + "/speech.raw";
  int exit_code = -1;
  test_support::RunCommand(
      "espeak-ng -w " + wav +
          " -- 'Noise suppression keeps the voice and takes the hiss away, frame by frame.'"
          " && sox " +
          wav + " -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
          " -b 16 -e signed-integer -t raw " + raw,
      "", &exit_code);
  EXPECT_EQ(exit_code, 0);
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::copy(bytes.data(), bytes.data() + samples.size() * 2,
            reinterpret_cast<char*>(samples.data()));
  return samples;
}

double Energy(const std::vector<double>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to && i < x.size(); ++i)
    sum += x[i] * x[i];
  return sum;
}

// SNR in dB of |actual| read |lag| samples later against |reference|, over
// [from, reference end).
double SnrDb(const std::vector<double>& reference,
             const std::vector<double>& actual,
             size_t lag,
             size_t from) {
  double signal = 0.0;
  double noise = 0.0;
  for (size_t i = from; i < reference.size() && i + lag < actual.size(); ++i) {
    const double difference = reference[i] - actual[i + lag];
    signal += reference[i] * reference[i];
    noise += difference * difference;
  }
  return 10.0 * std::log10(signal / std::max(noise, 1e-9));
}

// The lag in [0, max_lag] at which |actual| matches |reference| best.
size_t BestLag(const std::vector<double>& reference,
               const std::vector<double>& actual,
               size_t max_lag,
               size_t from) {
  size_t best_lag = 0;
  double best = -1e300;
  // A second of audio from |from| tells the lag.
  const size_t to = std::min(reference.size(), from + 48000);
  for (size_t lag = 0; lag <= max_lag; ++lag) {
    double correlation = 0.0;
    for (size_t i = from; i < to && i + lag < actual.size(); ++i)
      correlation += reference[i] * actual[i + lag];
    if (correlation > best) {
      best = correlation;
      best_lag = lag;
    }
  }
  return best_lag;
}

// The mean of the channels of interleaved |samples|.
std::vector<double> Mono(const std::vector<int16_t>& samples, int32_t channels) {
  std::vector<double> mono(samples.size() / channels);
  for (size_t i = 0; i < mono.size(); ++i) {
    double sum = 0.0;
    for (int32_t c = 0; c < channels; ++c)
      sum += samples[i * channels + c];
    mono[i] = sum / channels;
  }
  return mono;
}

// |clean| plus seeded white noise |snr_db| below its power.
std::vector<int16_t> WithNoise(const std::vector<int16_t>& clean, double snr_db, uint32_t seed) {
  double power = 0.0;
  for (int16_t sample : clean)
    power += static_cast<double>(sample) * sample;
  power /= std::max<size_t>(clean.size(), 1);
  std::mt19937 generator(seed);
  std::normal_distribution<double> gauss(0.0, std::sqrt(power / std::pow(10.0, snr_db / 10.0)));
  std::vector<int16_t> noisy(clean.size());
  for (size_t i = 0; i < clean.size(); ++i)
    noisy[i] = static_cast<int16_t>(std::clamp(clean[i] + gauss(generator), -32768.0, 32767.0));
  return noisy;
}

// Runs |samples| through |denoiser| in buffers of |chunk| frames (the last
// may be shorter).
void ProcessAll(KQDenoiseProcessor* denoiser,
                std::vector<int16_t>* samples,
                int32_t rate,
                int32_t channels,
                const std::vector<int32_t>& chunks) {
  const size_t total = samples->size() / channels;
  size_t frame = 0;
  for (size_t k = 0; frame < total; ++k) {
    const int32_t n =
        static_cast<int32_t>(std::min<size_t>(chunks[k % chunks.size()], total - frame));
    denoiser->Process(samples->data() + frame * channels, rate, channels, n);
    frame += n;
  }
}

// A model file manager whose requests the test answers, one by one, on
// the thread it chooses.
class ManualModelFileManager : public ModelFileManager {
 public:
  struct Request {
    int32_t id;
    std::weak_ptr<ModelFileListener> listener;
  };

  bool RequestModelFile(int32_t id,
                        std::weak_ptr<ModelFileListener> listener,
                        int32_t /*option*/,
                        bool /*flag*/) override {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back({id, std::move(listener)});
    return true;
  }
  bool ModelFilesEnabled() override { return enabled_.load(); }
  // False: model files are off, as the process-wide manager's are when the
  // configuration turns them off.
  void set_enabled(bool enabled) { enabled_.store(enabled); }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

  // Index of the first request of |id| from |listener| (-1: none).
  int Find(int32_t id, const ModelFileListener* listener) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (requests_[i].id == id && requests_[i].listener.lock().get() == listener)
        return static_cast<int>(i);
    }
    return -1;
  }

  // Index of the first request of |id| from anyone but |listener|.
  int FindOther(int32_t id, const ModelFileListener* listener) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < requests_.size(); ++i) {
      std::shared_ptr<ModelFileListener> requester = requests_[i].listener.lock();
      if (requests_[i].id == id && requester && requester.get() != listener)
        return static_cast<int>(i);
    }
    return -1;
  }

  // Reports to request |index| now, on this thread.
  void Report(int index, bool success, const std::string& folder) {
    Request request;
    {
      std::lock_guard<std::mutex> hold(lock_);
      request = requests_.at(index);
    }
    if (std::shared_ptr<ModelFileListener> listener = request.listener.lock()) {
      listener->OnModelFileCompleted(request.id, success, false, base::FilePath(folder),
                                     success ? "test" : "");
    }
  }

 private:
  std::mutex lock_;
  std::vector<Request> requests_;
  std::atomic<bool> enabled_{true};
};

// Answers GetModelFileManager while it exists.
class ScopedModelFileManager {
 public:
  explicit ScopedModelFileManager(ModelFileManager* manager) {
    SetModelFileManagerForTesting(manager);
  }
  ~ScopedModelFileManager() { SetModelFileManagerForTesting(nullptr); }
  ScopedModelFileManager(const ScopedModelFileManager&) = delete;
  ScopedModelFileManager& operator=(const ScopedModelFileManager&) = delete;
};

// What the wrappers of one processor saw: per wrapper made, whether its
// cores run at 32 kHz; per frame, the levels and model at the time and the
// samples handed over.
struct WrapperLog {
  struct Frame {
    int32_t ans_level;
    ZelModelId model_id;
    int32_t sample_rate;
    int32_t channels;
    std::vector<int16_t> samples;
  };
  std::vector<bool> made_32k;
  std::vector<Frame> frames;
  std::vector<std::string> model_paths;
};

// A real wrapper that records every frame; with |run_dsp| false the frames
// are left as they are (suppression that changes nothing).
class RecordingWrapper : public ZelProcessor {
 public:
  RecordingWrapper(bool use_32k, bool run_dsp, WrapperLog* log)
      : ZelProcessor(use_32k, 0, false, &CreateVexaInference), run_dsp_(run_dsp), log_(log) {}

  void Process(int16_t* pcm,
               int32_t sample_rate,
               int32_t channels,
               int32_t frames,
               bool use_first_core) override {
    log_->frames.push_back({ans_level(), model_id(), sample_rate, channels,
                            std::vector<int16_t>(pcm, pcm + frames * channels)});
    if (run_dsp_)
      ZelProcessor::Process(pcm, sample_rate, channels, frames, use_first_core);
  }

  bool SetModelInfo(ZelModelId id, const char* model_path, const char* proto_path) override {
    log_->model_paths.push_back(model_path ? model_path : "");
    return ZelProcessor::SetModelInfo(id, model_path, proto_path);
  }

 private:
  const bool run_dsp_;
  WrapperLog* const log_;
};

KQDenoiseProcessor::WrapperMaker Recording(WrapperLog* log, bool run_dsp) {
  return [log, run_dsp](bool use_32k) -> std::unique_ptr<ZelProcessor> {
    log->made_32k.push_back(use_32k);
    auto wrapper = std::make_unique<RecordingWrapper>(use_32k, run_dsp, log);
    CreateZelProcessor(wrapper.get());
    return wrapper;
  };
}

class KQDenoiseProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetZelProcessorGlobalsForTesting();
    SetModelFileManagerForTesting(&manager_);
  }
  void TearDown() override { SetModelFileManagerForTesting(nullptr); }

  ManualModelFileManager manager_;
};

std::vector<int16_t> Frame(int32_t frames, int32_t channels, int16_t value) {
  return std::vector<int16_t>(static_cast<size_t>(frames) * channels, value);
}

// Each strategy asks for its model from the model file manager and from its
// path manager, and meanwhile runs the strongest classic suppression on
// 32 kHz cores; strategy 0 asks for nothing and runs nothing. A strategy
// without a model asks for kModelUnknown the same way (the real manager
// refuses it, which ends the path manager's download).
TEST_F(KQDenoiseProcessorTest, StrategiesAskForTheirModelAndSuppressClassicallyMeanwhile) {
  struct Case {
    int32_t strategy;
    int32_t model_file_id;
    bool use_32k;
    int32_t ans_level;  // at the first frame
  };
  const Case kCases[] = {
      {0, -1, false, 0},
      {1, kModelAiNsPercepnet, true, 100},
      {2, kModelAiNsAsrFriendly, true, 100},
      {3, kModelAiNsDf2Meeting32K, true, 100},
      {4, kModelUnknown, true, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.strategy);
    ManualModelFileManager manager;
    ScopedModelFileManager installed(&manager);
    std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
    WrapperLog log;
    KQDenoiseProcessor denoiser(paths, Recording(&log, /*run_dsp=*/false));
    ASSERT_TRUE(denoiser.SetStrategy(c.strategy, 16000, 1));
    ASSERT_EQ(log.made_32k, std::vector<bool>{c.use_32k});

    std::vector<ManualModelFileManager::Request> requests = manager.requests();
    if (c.model_file_id < 0) {
      EXPECT_TRUE(requests.empty());
    } else {
      std::vector<int32_t> ids;
      for (const auto& request : requests)
        ids.push_back(request.id);
      // The path manager's request, then the processor's own.
      EXPECT_EQ(ids, (std::vector<int32_t>{c.model_file_id, c.model_file_id}));
      EXPECT_EQ(manager.Find(c.model_file_id, paths.get()), 0);
    }

    std::vector<int16_t> frame = Frame(320, 1, 1000);
    denoiser.Process(frame.data(), 16000, 1, 320);
    if (c.strategy == 0) {
      EXPECT_TRUE(log.frames.empty()) << "strategy 0 leaves frames alone";
    } else {
      ASSERT_EQ(log.frames.size(), 1u);
      EXPECT_EQ(log.frames[0].ans_level, c.ans_level);
      EXPECT_EQ(log.frames[0].model_id, ZelModelId::kModelUnknown);
    }
  }
}

// While model files are off nothing is asked for, of the model file manager
// or through the path manager: the classic suppression runs, and the process
// says so once, not once per session.
TEST_F(KQDenoiseProcessorTest, ModelFilesOffAskForNothingAndSayItOnce) {
  manager_.set_enabled(false);
  HilogLines lines;
  for (int32_t strategy : {1, 2, 3, 4, 2}) {
    SCOPED_TRACE(strategy);
    std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
    WrapperLog log;
    KQDenoiseProcessor denoiser(paths, Recording(&log, /*run_dsp=*/false));
    ASSERT_TRUE(denoiser.SetStrategy(strategy, 16000, 1));
    std::vector<int16_t> frame = Frame(320, 1, 1000);
    denoiser.Process(frame.data(), 16000, 1, 320);
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].ans_level, 100);
  }
  EXPECT_TRUE(manager_.requests().empty());
  EXPECT_TRUE(lines.With("triggering download").empty());
  const std::vector<HilogLine> told = lines.With("model files are off");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, LOG_INFO);
}

// The report of the processor's own request can come before the path
// manager has stored the files (its report is handled on another queue).
// The upgrade then waits for the files instead of being dropped, and
// happens on the first frame after they are known, not before.
TEST_F(KQDenoiseProcessorTest, UpgradeWaitsForTheFilesWhenTheReportComesFirst) {
  TempFolder root;
  const std::string folder = root.path() + "/9";
  ASSERT_TRUE(MakePercepnetModel(folder, "20"));
  std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
  WrapperLog log;
  KQDenoiseProcessor denoiser(paths, Recording(&log, /*run_dsp=*/false));
  ASSERT_TRUE(denoiser.SetStrategy(1, 16000, 1));
  const int own_request = manager_.FindOther(kModelAiNsPercepnet, paths.get());
  const int paths_request = manager_.Find(kModelAiNsPercepnet, paths.get());
  ASSERT_GE(own_request, 0);
  ASSERT_GE(paths_request, 0);

  std::vector<int16_t> frame = Frame(320, 1, 1000);
  manager_.Report(own_request, true, folder);
  for (int i = 0; i < 5; ++i)
    denoiser.Process(frame.data(), 16000, 1, 320);
  for (const WrapperLog::Frame& seen : log.frames)
    EXPECT_EQ(seen.ans_level, 100) << "no model files known yet";

  manager_.Report(paths_request, true, folder);
  ASSERT_TRUE(test_support::WaitUntil([&] { return paths->IsModelReady(kModelAiNsPercepnet); }));
  denoiser.Process(frame.data(), 16000, 1, 320);
  ASSERT_EQ(log.frames.size(), 6u);
  EXPECT_EQ(log.frames.back().ans_level, 120);
  EXPECT_EQ(log.frames.back().model_id, ZelModelId::kModelAiNsPercepnet);
  EXPECT_EQ(log.model_paths, std::vector<std::string>{folder + "/" + kPercepnetModelFile});
  denoiser.Process(frame.data(), 16000, 1, 320);
  EXPECT_EQ(log.model_paths.size(), 1u) << "loaded once";
}

// Reports that must not upgrade: a failure (classic suppression stays, with
// a warning and no error), and a success for another model.
TEST_F(KQDenoiseProcessorTest, FailuresAndOtherModelsKeepClassicSuppression) {
  TempFolder root;
  ASSERT_TRUE(MakePercepnetModel(root.path() + "/9", "20"));
  struct Case {
    const char* name;
    int32_t reported_id;
    bool success;
  };
  const Case kCases[] = {
      {"failed download", kModelAiNsAsrFriendly, false},
      {"another model", kModelAiNsPercepnet, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualModelFileManager manager;
    ScopedModelFileManager installed(&manager);
    HilogLines lines;
    std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
    // The other model is known to the path manager: only the report's id
    // keeps it out.
    paths->RequestDownload(kModelAiNsPercepnet);
    manager.Report(0, true, root.path() + "/9");
    ASSERT_TRUE(test_support::WaitUntil([&] { return paths->IsModelReady(kModelAiNsPercepnet); }));

    WrapperLog log;
    KQDenoiseProcessor denoiser(paths, Recording(&log, /*run_dsp=*/false));
    ASSERT_TRUE(denoiser.SetStrategy(2, 16000, 1));
    const int own_request = manager.FindOther(kModelAiNsAsrFriendly, paths.get());
    ASSERT_GE(own_request, 0);
    if (c.reported_id == kModelAiNsAsrFriendly) {
      manager.Report(own_request, c.success, "");
    } else {
      denoiser.OnModelDownloaded(c.reported_id, c.success);
    }
    std::vector<int16_t> frame = Frame(320, 1, 1000);
    for (int i = 0; i < 3; ++i)
      denoiser.Process(frame.data(), 16000, 1, 320);
    for (const WrapperLog::Frame& seen : log.frames)
      EXPECT_EQ(seen.ans_level, 100);
    EXPECT_TRUE(log.model_paths.empty());
    if (!c.success) {
      const std::vector<HilogLine> told = lines.With("model download failed, stay on traditional");
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].level, LOG_WARN);
    }
    for (const HilogLine& line : lines.With("[sonaric-denoise]"))
      EXPECT_LT(line.level, LOG_ERROR) << line.text;
  }
}

// A model the path manager already knows is loaded by the first frame,
// before that frame is processed, with no download asked for.
TEST_F(KQDenoiseProcessorTest, AModelAlreadyKnownIsLoadedByTheFirstFrame) {
  TempFolder root;
  ASSERT_TRUE(MakePercepnetModel(root.path() + "/9", "20"));
  std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
  paths->RequestDownload(kModelAiNsPercepnet);
  manager_.Report(0, true, root.path() + "/9");
  ASSERT_TRUE(test_support::WaitUntil([&] { return paths->IsModelReady(kModelAiNsPercepnet); }));

  WrapperLog log;
  KQDenoiseProcessor denoiser(paths, Recording(&log, /*run_dsp=*/false));
  ASSERT_TRUE(denoiser.SetStrategy(1, 16000, 1));
  EXPECT_EQ(manager_.requests().size(), 1u) << "nothing more asked for";
  std::vector<int16_t> frame = Frame(320, 1, 1000);
  denoiser.Process(frame.data(), 16000, 1, 320);
  ASSERT_EQ(log.frames.size(), 1u);
  EXPECT_EQ(log.frames[0].ans_level, 120);
  EXPECT_EQ(log.frames[0].model_id, ZelModelId::kModelAiNsPercepnet);

  // A new strategy builds a new wrapper and starts over.
  ASSERT_TRUE(denoiser.SetStrategy(2, 16000, 1));
  denoiser.Process(frame.data(), 16000, 1, 320);
  EXPECT_EQ(log.frames.back().ans_level, 100);
  EXPECT_EQ(log.made_32k.size(), 2u);
}

// Stereo goes to the DSP as the mean of both channels, truncated toward
// zero, and the result is written to both.
TEST_F(KQDenoiseProcessorTest, StereoIsDenoisedAsTheMeanOfBothChannels) {
  struct Case {
    int16_t left, right, mono;
  };
  const Case kCases[] = {
      {100, -101, 0},        {101, 100, 100},          {-101, -100, -100},
      {32767, 32767, 32767}, {-32768, -32768, -32768}, {-32768, 32767, 0},
  };
  WrapperLog log;
  KQDenoiseProcessor denoiser(ZelAiModelPathManager::Create(), Recording(&log, /*run_dsp=*/false));
  ASSERT_TRUE(denoiser.SetStrategy(1, 48000, 2));
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.left << ", " << c.right);
    std::vector<int16_t> frame;
    for (int i = 0; i < 960; ++i) {
      frame.push_back(c.left);
      frame.push_back(c.right);
    }
    log.frames.clear();
    denoiser.Process(frame.data(), 48000, 2, 960);
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].channels, 1);
    EXPECT_EQ(log.frames[0].samples, std::vector<int16_t>(960, c.mono));
    EXPECT_EQ(frame, std::vector<int16_t>(1920, c.mono));
  }
}

// Strategy 0 leaves every frame as it was, stereo included.
TEST_F(KQDenoiseProcessorTest, StrategyZeroLeavesFramesAlone) {
  KQDenoiseProcessor denoiser;
  ASSERT_TRUE(denoiser.SetStrategy(0, 48000, 2));
  std::vector<int16_t> frame;
  for (int i = 0; i < 960; ++i) {
    frame.push_back(static_cast<int16_t>(i * 7));
    frame.push_back(static_cast<int16_t>(-i * 5));
  }
  const std::vector<int16_t> before = frame;
  for (int i = 0; i < 10; ++i)
    denoiser.Process(frame.data(), 48000, 2, 960);
  EXPECT_EQ(frame, before);
}

// Frames of other lengths than 20 ms pass a 20 ms queue: the output is what
// 20 ms frames give, one frame later.
TEST_F(KQDenoiseProcessorTest, OtherFrameLengthsAreQueuedIntoWholeFrames) {
  const std::vector<int16_t> clean = Speech(16000, 1);
  ASSERT_GT(clean.size(), 16000u);
  const std::vector<int16_t> noisy = WithNoise(clean, 5.0, 7);

  std::vector<int16_t> framed = noisy;
  {
    KQDenoiseProcessor denoiser;
    ASSERT_TRUE(denoiser.SetStrategy(1, 16000, 1));
    ProcessAll(&denoiser, &framed, 16000, 1, {320});
  }
  ResetZelProcessorGlobalsForTesting();
  std::vector<int16_t> queued = noisy;
  {
    KQDenoiseProcessor denoiser;
    ASSERT_TRUE(denoiser.SetStrategy(1, 16000, 1));
    ProcessAll(&denoiser, &queued, 16000, 1, {441, 1, 199, 320, 960});
  }
  EXPECT_EQ(std::vector<int16_t>(queued.begin(), queued.begin() + 320),
            std::vector<int16_t>(320, 0));
  EXPECT_EQ(std::vector<int16_t>(queued.begin() + 320, queued.end()),
            std::vector<int16_t>(framed.begin(), framed.end() - 320));
}

// At the end of a stream the processor still holds the DSP's overlap (and,
// behind the queue, one frame more): a tone burst over a faint noise floor
// in the last 10 ms comes out only with Drain, as whole frames of the
// stream's format, once.
TEST_F(KQDenoiseProcessorTest, DrainGivesOutTheHeldAudio) {
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
    std::vector<int32_t> chunks;
    size_t drained_frames;
  };
  const Case kCases[] = {
      {"whole frames", 16000, 1, {320}, 1},
      {"queued", 48000, 2, {441, 199}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetZelProcessorGlobalsForTesting();
    const size_t total = static_cast<size_t>(c.rate / 2);  // 500 ms
    const size_t burst = static_cast<size_t>(c.rate / 100);
    // Over digital silence the suppression would take the burst for noise.
    std::mt19937 generator(5);
    std::normal_distribution<double> floor(0.0, 300.0);
    std::vector<int16_t> samples(total * c.channels);
    for (int16_t& sample : samples)
      sample = static_cast<int16_t>(floor(generator));
    for (size_t i = total - burst; i < total; ++i) {
      for (int32_t ch = 0; ch < c.channels; ++ch)
        samples[i * c.channels + ch] = static_cast<int16_t>(12000 * std::sin(0.3 * i));
    }
    const double burst_energy = Energy(Mono(samples, c.channels), total - burst, total);
    KQDenoiseProcessor denoiser;
    ASSERT_TRUE(denoiser.SetStrategy(1, c.rate, c.channels));
    ProcessAll(&denoiser, &samples, c.rate, c.channels, c.chunks);
    const std::vector<double> output = Mono(samples, c.channels);
    EXPECT_LT(Energy(output, 0, total), 0.1 * burst_energy) << "the burst is held";

    std::vector<int16_t> drained;
    denoiser.Drain(&drained);
    ASSERT_EQ(drained.size(), c.drained_frames * (c.rate / 50) * c.channels);
    const std::vector<double> tail = Mono(drained, c.channels);
    EXPECT_GT(Energy(tail, 0, tail.size()), 0.5 * burst_energy) << "and comes out";
    std::vector<int16_t> again;
    denoiser.Drain(&again);
    EXPECT_TRUE(again.empty());
  }
  // Strategy 0 holds nothing.
  KQDenoiseProcessor plain;
  ASSERT_TRUE(plain.SetStrategy(0, 16000, 1));
  std::vector<int16_t> frame = Frame(320, 1, 1000);
  plain.Process(frame.data(), 16000, 1, 320);
  std::vector<int16_t> drained;
  plain.Drain(&drained);
  EXPECT_TRUE(drained.empty());
}

// While the model is missing (the process-wide manager knows none), classic
// suppression raises the SNR of speech in white noise, whatever the layout
// of the frames.
TEST_F(KQDenoiseProcessorTest, ClassicSuppressionRaisesTheSnrOfNoisySpeech) {
  SetModelFileManagerForTesting(nullptr);
  struct Case {
    int32_t strategy;
    int32_t rate;
    int32_t channels;
    std::vector<int32_t> chunks;
  };
  const Case kCases[] = {
      {1, 16000, 1, {320}},
      {2, 16000, 1, {441, 199}},
      {3, 48000, 2, {960}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "strategy " << c.strategy << ", " << c.rate << " Hz x " << c.channels);
    const std::vector<int16_t> clean = Speech(c.rate, c.channels);
    ASSERT_GT(clean.size(), static_cast<size_t>(c.rate * c.channels));
    std::vector<int16_t> samples = WithNoise(clean, 5.0, 11);
    const std::vector<double> reference = Mono(clean, c.channels);
    const std::vector<double> input = Mono(samples, c.channels);
    KQDenoiseProcessor denoiser;
    ASSERT_TRUE(denoiser.SetStrategy(c.strategy, c.rate, c.channels));
    ProcessAll(&denoiser, &samples, c.rate, c.channels, c.chunks);
    const std::vector<double> output = Mono(samples, c.channels);

    // The noise estimate settles within the first second.
    const size_t from = static_cast<size_t>(c.rate);
    const size_t lag = BestLag(reference, output, static_cast<size_t>(c.rate / 25), from);
    const double input_snr = SnrDb(reference, input, 0, from);
    const double output_snr = SnrDb(reference, output, lag, from);
    EXPECT_GT(output_snr, input_snr + 3.0)
        << "input " << input_snr << " dB, output " << output_snr << " dB at lag " << lag;
    EXPECT_GT(Energy(output, from, output.size()), 0.1 * Energy(reference, from, reference.size()))
        << "the speech stays";
  }
}

// The whole way from the model file manager to the DSP: the percepnet model
// served from a folder replaces the classic suppression, and its gains
// (about 0 in this model) now shape the output.
TEST_F(KQDenoiseProcessorTest, TheServedModelRunsInTheDsp) {
  TempFolder root;
  ASSERT_TRUE(MakePercepnetModel(root.path() + "/9", "-20"));
  ServedModelFolders folders{base::FilePath(root.path())};
  ScopedModelFileManager installed(folders.manager());
  const std::vector<int16_t> clean = Speech(16000, 1);
  std::vector<int16_t> samples = WithNoise(clean, 20.0, 3);

  std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
  WrapperLog log;
  KQDenoiseProcessor denoiser(paths, Recording(&log, /*run_dsp=*/true));
  ASSERT_TRUE(denoiser.SetStrategy(1, 16000, 1));
  ASSERT_TRUE(test_support::WaitUntil([&] { return paths->IsModelReady(kModelAiNsPercepnet); }));
  // Both reports come on the manager's queue; the frames go on meanwhile.
  std::vector<int16_t> frame = Frame(320, 1, 1000);
  ASSERT_TRUE(test_support::WaitUntil([&] {
    denoiser.Process(frame.data(), 16000, 1, 320);
    return !log.frames.empty() && log.frames.back().ans_level == 120;
  }));
  // After the filter's 20 ms latency the output is silent.
  const size_t kFrames = 25;
  ProcessAll(&denoiser, &samples, 16000, 1, {320});
  double energy = 0.0;
  for (size_t i = 2 * 320; i < kFrames * 320; ++i)
    energy += static_cast<double>(samples[i]) * samples[i];
  EXPECT_LT(energy, 1.0 * (kFrames - 2) * 320) << "below one LSB per sample on average";
}

// The model's report and the path manager's store race with the audio
// thread: the frame that starts after both have happened runs the AI level.
TEST_F(KQDenoiseProcessorTest, UpgradeRacesWithTheAudioThread) {
  TempFolder root;
  const std::string folder = root.path() + "/9";
  ASSERT_TRUE(MakePercepnetModel(folder, "20"));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ManualModelFileManager manager;
    ScopedModelFileManager installed(&manager);
    std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
    WrapperLog log;
    KQDenoiseProcessor denoiser(paths, Recording(&log, /*run_dsp=*/false));
    ASSERT_TRUE(denoiser.SetStrategy(1, 16000, 1));
    const int own_request = manager.FindOther(kModelAiNsPercepnet, paths.get());
    const int paths_request = manager.Find(kModelAiNsPercepnet, paths.get());
    ASSERT_GE(own_request, 0);
    ASSERT_GE(paths_request, 0);

    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    // Index of the first frame begun after |ready| was seen.
    size_t first_after_ready = 0;
    std::thread audio([&] {
      std::vector<int16_t> frame = Frame(320, 1, 1000);
      go.store(true);
      for (size_t i = 0;; ++i) {
        const bool seen = ready.load();
        denoiser.Process(frame.data(), 16000, 1, 320);
        if (seen) {
          first_after_ready = i;
          return;
        }
      }
    });
    while (!go.load()) {
    }
    // The manager's thread answers both requests, in either order.
    std::thread reports([&] {
      if (round % 2 == 0) {
        manager.Report(own_request, true, folder);
        manager.Report(paths_request, true, folder);
      } else {
        manager.Report(paths_request, true, folder);
        manager.Report(own_request, true, folder);
      }
    });
    reports.join();
    ASSERT_TRUE(test_support::WaitUntil([&] { return paths->IsModelReady(kModelAiNsPercepnet); }));
    ready.store(true);
    audio.join();

    ASSERT_EQ(log.frames.size(), first_after_ready + 1);
    EXPECT_EQ(log.frames.back().ans_level, 120);
    EXPECT_EQ(log.frames.back().model_id, ZelModelId::kModelAiNsPercepnet);
    EXPECT_EQ(log.model_paths.size(), 1u);
  }
}

}  // namespace
}  // namespace sonaric
