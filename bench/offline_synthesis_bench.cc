// Offline synthesis at realistic size, as the pipeline runs it on one core:
// a VITS-shaped voice with random weights (bench/vits_voice.py: hidden 192,
// 6 attention layers, feed-forward 768, decoder from 512 channels upsampling
// 8·8·2·2 at 22,050 Hz) speaking a mixed Chinese and English paragraph of
// about 10 s through OfflineTTSPipeline, with the realistic common pack.
//
//   offline_synthesis_bench [--benchmark_filter=...]
//
// The whole process runs pinned to the core it starts on, peers included
// (they inherit the affinity), so the figures are one core's.
//
// BM_PipelineParagraph: wall time from Synthesize to OnSynthesizeCompleted.
//   rtf                    wall time / audio time (aim: below 0.9, "good")
//   first_chunk_ms         Synthesize to the first OnAudioChunk
//   outside_runtime_share  the share of the wall time not spent inside the
//                          runtime's extractions (aim: under 5 %)
//   runtime_seconds        time inside the runtime (encoder and flow-decoder)
//   cpu_rtf                the process's CPU time / audio time, which other
//                          processes on the core do not inflate
// BM_TorchSameGraphs: PyTorch 1.13 on one thread running the voice's graphs
//   for the same tokens (the pipeline's slices through the engine's frontend),
//   bench/vits_voice.py peer. runtime_over_torch is the runtime's time over
//   PyTorch's inside the graphs (aim: within 1.25), runtime_over_torch_cpu
//   the same in CPU time (the steadier figure on a busy machine);
//   frames_match says that both predicted the same latent length.
// BM_EspeakNg: the espeak-ng program speaking the paragraph (Mandarin voice,
//   which reads the English words too) into a WAV file: the process's wall
//   time, and its rtf over the audio it wrote.
//
// The voice and the pack are made at start-up under /tmp (a minute or two)
// and removed at exit.
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/common/model_file_manager/folder_model_file_manager.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"
#include "sdk/sonaric/tts/offline/offline_tts_pipeline.h"

namespace base {

// The JS-thread runner lives in the script module, which the bench does not
// link; the pipeline gets a queue of its own.
scoped_refptr<TaskRunner> CreateJsThreadTaskRunner() {
  return nullptr;
}

}  // namespace base

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of the whole process so far.
double ProcessCpuSeconds() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// About 10 s with the voice's durations (3.5 frames of 256 samples a token
// before the noise, about 5 with it): a Chinese and an English sentence.
const char kParagraph[] =
    "今天上午，我们讨论了新产品的发布计划。"
    "The team agreed to ship the first version next month.";

constexpr int kTorchRuns = 3;

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  return pclose(pipe) == 0 ? out : std::string();
}

// The model folders the manager serves: <root>/38 (common), <root>/39 (voice).
struct Folders {
  std::string root;
  std::string common;
  std::string voice;
};

const Folders* MadeFolders() {
  static const Folders* folders = []() -> const Folders* {
    char pattern[] = "/tmp/offline_synthesis_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      return nullptr;
    auto* made = new Folders{
        pattern, std::string(pattern) + "/" + std::to_string(kModelOfflineTtsCommonResources),
        std::string(pattern) + "/" + std::to_string(kModelOfflineTtsVoiceVelora)};
    const std::string script = "/usr/bin/python3 " VITS_VOICE_SCRIPT " ";
    if (system((script + "voice " + made->voice).c_str()) != 0 ||
        system((script + "common " + made->common).c_str()) != 0) {
      fprintf(stderr, "making the voice failed\n");
      return nullptr;
    }
    atexit([] { system(("rm -rf " + MadeFolders()->root).c_str()); });
    return made;
  }();
  return folders;
}

class Listener : public sonaric::OfflineTTSPipelineListener {
 public:
  void OnOfflinePipelineInitializeCompleted(int32_t status, int32_t sample_rate, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    init_status_ = status;
    sample_rate_ = sample_rate;
    initialized_ = true;
    changed_.notify_all();
  }
  void OnAudioChunk(sonaric::OfflineAudioChunk chunk) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (slices_.empty())
      first_chunk_ = now;
    slices_.push_back(chunk.text_slice);
  }
  void OnSynthesizeCompleted(const std::string&,
                             int32_t status,
                             const sonaric::SynthesisPerf& perf) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    completed_ = now;
    status_ = status;
    perf_ = perf;
    done_ = true;
    changed_.notify_all();
  }

  int WaitInitialized() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return initialized_; });
    return init_status_;
  }

  struct Turn {
    int32_t status = -1;
    double whole_seconds = 0;
    double first_chunk_seconds = 0;
    // The process's CPU time over the turn: the worker's synthesis, as the
    // other threads idle meanwhile.
    double cpu_seconds = 0;
    sonaric::SynthesisPerf perf;
    std::vector<std::string> slices;
  };
  Turn Speak(sonaric::OfflineTTSPipeline* pipeline, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = false;
      slices_.clear();
    }
    const Clock::time_point start = Clock::now();
    const double cpu_start = ProcessCpuSeconds();
    pipeline->Synthesize({"bench", text, 1.0f, 1.0f});
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    Turn turn;
    turn.cpu_seconds = ProcessCpuSeconds() - cpu_start;
    turn.status = status_;
    turn.whole_seconds = std::chrono::duration<double>(completed_ - start).count();
    turn.first_chunk_seconds =
        slices_.empty() ? 0.0 : std::chrono::duration<double>(first_chunk_ - start).count();
    turn.perf = perf_;
    turn.slices = slices_;
    return turn;
  }
  int32_t sample_rate() const { return sample_rate_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool initialized_ = false;
  int32_t init_status_ = -1;
  int32_t sample_rate_ = 0;
  bool done_ = false;
  int32_t status_ = -1;
  sonaric::SynthesisPerf perf_;
  Clock::time_point first_chunk_;
  Clock::time_point completed_;
  std::vector<std::string> slices_;
};

// What the pipeline benchmark found, for the peers' comparisons.
struct PipelineFigures {
  double audio_seconds = 0;
  double runtime_seconds = 0;  // median over the iterations
  // The same in CPU time: the turn's CPU time times the runtime's share of
  // its wall time (median).
  double runtime_cpu_seconds = 0;
  int64_t frames = 0;
  std::vector<std::string> slices;
};
PipelineFigures g_pipeline;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_PipelineParagraph(benchmark::State& state) {
  const Folders* folders = MadeFolders();
  if (folders == nullptr) {
    state.SkipWithError("no voice");
    return;
  }
  FolderModelFileManager models{base::FilePath(folders->root)};
  SetModelFileManagerForTesting(&models);
  std::shared_ptr<mirava::DispatchQueue> js_queue =
      mirava::CreateDispatchQueueWithOptions(mirava::kThreadBizIdMain, "bench_js");
  auto listener = std::make_shared<Listener>();
  std::shared_ptr<sonaric::OfflineTTSPipeline> pipeline =
      sonaric::OfflineTTSPipeline::Create(listener, js_queue->GetTaskRunner());
  pipeline->Initialize({folders->common, folders->voice, "velora"});
  if (listener->WaitInitialized() != sonaric::kOfflineStatusOk) {
    state.SkipWithError("the pipeline did not initialise");
    SetModelFileManagerForTesting(nullptr);
    return;
  }
  // One turn first: the engine's first allocations, and the slices for the
  // peers.
  Listener::Turn warm = listener->Speak(pipeline.get(), kParagraph);
  if (warm.status != 0 || warm.perf.sample_count == 0) {
    state.SkipWithError("the paragraph was not synthesized");
    SetModelFileManagerForTesting(nullptr);
    return;
  }
  const double audio_seconds =
      static_cast<double>(warm.perf.sample_count) / listener->sample_rate();
  std::vector<double> runtime_seconds, runtime_cpu_seconds;
  double first_chunk = 0, outside = 0, whole = 0, cpu = 0;
  for (auto _ : state) {
    const Listener::Turn turn = listener->Speak(pipeline.get(), kParagraph);
    state.SetIterationTime(turn.whole_seconds);
    whole += turn.whole_seconds;
    first_chunk += turn.first_chunk_seconds;
    const double inside = static_cast<double>(turn.perf.vexa_us) / 1e6;
    outside += turn.whole_seconds - inside;
    runtime_seconds.push_back(inside);
    runtime_cpu_seconds.push_back(turn.cpu_seconds * inside / turn.whole_seconds);
    cpu += turn.cpu_seconds;
  }
  pipeline.reset();
  SetModelFileManagerForTesting(nullptr);

  const double n = static_cast<double>(state.iterations());
  state.counters["audio_seconds"] = audio_seconds;
  state.counters["rtf"] = whole / n / audio_seconds;
  state.counters["first_chunk_ms"] = first_chunk / n * 1e3;
  state.counters["outside_runtime_share"] = outside / whole;
  state.counters["cpu_rtf"] = cpu / n / audio_seconds;
  state.counters["runtime_seconds"] = Median(runtime_seconds);
  g_pipeline.audio_seconds = audio_seconds;
  g_pipeline.runtime_seconds = Median(runtime_seconds);
  g_pipeline.runtime_cpu_seconds = Median(runtime_cpu_seconds);
  sonaric::ModelConfig config;
  sonaric::PhonemeIdTable phonemes;
  if (sonaric::ModelConfig::Load(folders->voice, 0, &config, &phonemes) == 0)
    g_pipeline.frames = warm.perf.sample_count / config.hop_length;
  g_pipeline.slices = warm.slices;
}
BENCHMARK(BM_PipelineParagraph)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The token ids and clause separators of every synthesis group of the
// pipeline's slices, one line per group ("ids | separators"), as the
// engine's frontend makes them; "" on failure.
std::string GroupTokens(const Folders& folders, const std::vector<std::string>& slices) {
  sonaric::ModelConfig config;
  sonaric::PhonemeIdTable phonemes;
  sonaric::CommonResourcePack pack;
  if (sonaric::ModelConfig::Load(folders.voice, 0, &config, &phonemes) != 0 ||
      pack.Load(folders.common + "/common_resources.bin") != 0)
    return "";
  auto chinese = std::make_unique<sonaric::ChineseG2p>();
  chinese->set_segmentation_mode(2);  // as the engine converts
  auto english = std::make_unique<sonaric::EnglishG2p>();
  sonaric::Frontend frontend;
  if (chinese->LoadResources(pack) != 0 || english->Initialize(pack, phonemes) != 0 ||
      frontend.Initialize(phonemes, std::move(chinese), std::move(english)) != 0)
    return "";
  std::ostringstream lines;
  for (const std::string& slice : slices) {
    std::string normalized;
    std::vector<std::vector<std::string>> groups;
    if (frontend.NormalizeText(slice, &normalized) != 0 ||
        sonaric::TextSegmenter::BuildSynthesisGroups({}, normalized, &groups) != 0)
      return "";
    for (const std::vector<std::string>& group : groups) {
      sonaric::FrontendOutput out;
      if (frontend.ConvertSentences(group, &out) != 0)
        return "";
      if (out.token_ids.empty())
        continue;
      for (int32_t id : out.token_ids)
        lines << id << " ";
      lines << "|";
      for (size_t end : out.clause_ends)
        lines << " " << end;
      lines << "\n";
    }
  }
  return lines.str();
}

void BM_TorchSameGraphs(benchmark::State& state) {
  const Folders* folders = MadeFolders();
  if (folders == nullptr || g_pipeline.slices.empty()) {
    state.SkipWithError("run BM_PipelineParagraph first (same filter)");
    return;
  }
  const std::string groups = GroupTokens(*folders, g_pipeline.slices);
  if (groups.empty()) {
    state.SkipWithError("the frontend failed");
    return;
  }
  const std::string input = folders->root + "/groups.txt";
  FILE* file = fopen(input.c_str(), "w");
  if (file == nullptr) {
    state.SkipWithError("no group file");
    return;
  }
  fputs(groups.c_str(), file);
  fclose(file);
  double graph_seconds = 0, graph_cpu_seconds = 0, total_seconds = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    std::istringstream out(Run("/usr/bin/python3 " VITS_VOICE_SCRIPT " peer " + folders->voice +
                               " " + std::to_string(kTorchRuns) + " < " + input));
    std::string key;
    while (out >> key) {
      if (key == "torch_graph_seconds")
        out >> graph_seconds;
      else if (key == "torch_graph_cpu_seconds")
        out >> graph_cpu_seconds;
      else if (key == "torch_total_seconds")
        out >> total_seconds;
      else if (key == "frames")
        out >> frames;
    }
    if (graph_seconds <= 0) {
      state.SkipWithError("the PyTorch peer failed");
      return;
    }
    state.SetIterationTime(graph_seconds);
  }
  state.counters["torch_graph_seconds"] = graph_seconds;
  state.counters["torch_rtf"] = total_seconds / g_pipeline.audio_seconds;
  state.counters["runtime_over_torch"] = g_pipeline.runtime_seconds / graph_seconds;
  state.counters["runtime_over_torch_cpu"] = g_pipeline.runtime_cpu_seconds / graph_cpu_seconds;
  state.counters["frames_match"] = frames == g_pipeline.frames ? 1 : 0;
}
BENCHMARK(BM_TorchSameGraphs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EspeakNg(benchmark::State& state) {
  const Folders* folders = MadeFolders();
  if (folders == nullptr) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string wav = folders->root + "/espeak.wav";
  std::vector<std::string> args = {"espeak-ng", "-v", "cmn", "-w", wav, kParagraph};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  double whole = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("espeak-ng failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    whole += seconds;
  }
  // 16-bit mono at 22,050 Hz behind a 44-byte header.
  struct stat info = {};
  stat(wav.c_str(), &info);
  const double audio_seconds = static_cast<double>(info.st_size - 44) / 2 / 22050;
  state.counters["audio_seconds"] = audio_seconds;
  state.counters["rtf"] = whole / static_cast<double>(state.iterations()) / audio_seconds;
}
BENCHMARK(BM_EspeakNg)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One core for the whole run: threads and peers started later inherit it.
  cpu_set_t one_core;
  CPU_ZERO(&one_core);
  CPU_SET(sched_getcpu(), &one_core);
  sched_setaffinity(0, sizeof(one_core), &one_core);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
