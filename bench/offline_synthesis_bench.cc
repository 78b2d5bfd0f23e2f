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
// BM_EngineF0PostProcessor: the engine alone on the pipeline's slices with
//   the pipeline's options, one turn with the F0 denoise post-processor off
//   and one with it on per iteration (taking turns, so that both see the
//   same machine). rtf_f0_off and rtf_f0_on are the median turns' CPU time
//   over the audio time; f0_share is the post-processor's share of a turn
//   with it on, (on - off) / on.
// BM_F0PostProcessorSpeech: the random-weight voice gives the F0 denoise
//   post-processor no noise-dominated frames, so the engine turns above
//   barely run its vocoder. This times it on 2 s of speech-like audio at
//   22,050 Hz instead: voiced stretches (a 130 Hz pulse train through two
//   resonances) and voiced sibilants (loud high noise over a weak voice), the
//   mask open over each sibilant and the 30 ms before it, as the engine
//   opens it over a target phoneme and the pause before it.
//   ms_per_masked_second is the CPU time per second of masked audio,
//   changed_share the share of masked samples the vocoder replaced;
//   paragraph_masked_share the share of the paragraph's tokens the engine
//   would mask (the six target phonemes and a pause before one), and
//   paragraph_f0_rtf the post-processor's real-time factor it implies.
// BM_TorchSameGraphs: PyTorch 1.13 on one thread running the voice's graphs
//   for the same tokens (the pipeline's slices through the engine's frontend),
//   bench/vits_voice.py peer. runtime_over_torch is the runtime's time over
//   PyTorch's inside the graphs (aim: within 1.25), runtime_over_torch_cpu
//   the same in CPU time (the steadier figure on a busy machine);
//   frames_match says that both predicted the same latent length.
//   onnxruntime_graph_seconds: ONNX Runtime (one thread, CPU time) on the
//   same graph calls, each graph exported at its call's shape
//   (bench/onnxruntime_peer.py); runtime_over_onnxruntime, the runtime's CPU
//   time inside its graphs over that.
// BM_EspeakNg: the espeak-ng program speaking the paragraph (Mandarin voice,
//   which reads the English words too) into a WAV file: the process's wall
//   time, and its rtf over the audio it wrote.
//
// The voice and the pack are made at start-up under /tmp (a minute or two)
// and removed at exit.
#include <math.h>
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
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"
#include "sdk/sonaric/tts/offline/offline_tts_pipeline.h"
#include "sdk/sonaric/tts/offline/tts_engine.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"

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
  ServedModelFolders models{base::FilePath(folders->root)};
  SetModelFileManagerForTesting(models.manager());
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

void BM_EngineF0PostProcessor(benchmark::State& state) {
  const Folders* folders = MadeFolders();
  if (folders == nullptr || g_pipeline.slices.empty()) {
    state.SkipWithError("run BM_PipelineParagraph first (same filter)");
    return;
  }
  std::unique_ptr<sonaric::TtsEngine> engine = sonaric::TtsEngine::Create();
  sonaric::TtsEngineConfig config;
  config.model_dir = folders->voice;
  config.voice_name = "velora";
  config.frontend_resource_dir = folders->common;
  if (engine->Initialize(config) != 0) {
    state.SkipWithError("the engine did not initialise");
    return;
  }
  // The pipeline's options but for the post-processor.
  sonaric::TtsSynthesisOptions options;
  options.pause_threshold_frames = 18;
  options.phone_scale = 0.7f;
  options.pad_scale = 0.7f;
  // CPU seconds of one turn over every slice, and the samples it made.
  auto turn = [&](bool f0_on, int64_t* samples) {
    options.f0_postprocess_enabled = f0_on;
    *samples = 0;
    const double start = ProcessCpuSeconds();
    for (const std::string& slice : g_pipeline.slices) {
      sonaric::TtsSynthesisResult result;
      if (engine->Synthesize(slice, options, &result) != 0)
        return -1.0;
      *samples += static_cast<int64_t>(result.pcm.size());
    }
    return ProcessCpuSeconds() - start;
  };
  int64_t samples = 0;
  turn(true, &samples);  // warm-up
  std::vector<double> off, on;
  for (auto _ : state) {
    int64_t off_samples = 0;
    off.push_back(turn(false, &off_samples));
    on.push_back(turn(true, &samples));
    if (off.back() < 0 || on.back() < 0 || samples != off_samples) {
      state.SkipWithError("synthesis failed");
      return;
    }
    state.SetIterationTime(on.back());
  }
  const double audio_seconds = static_cast<double>(samples) / engine->SampleRate();
  const double off_seconds = Median(off);
  const double on_seconds = Median(on);
  state.counters["audio_seconds"] = audio_seconds;
  state.counters["rtf_f0_off"] = off_seconds / audio_seconds;
  state.counters["rtf_f0_on"] = on_seconds / audio_seconds;
  state.counters["f0_share"] = (on_seconds - off_seconds) / on_seconds;
}
BENCHMARK(BM_EngineF0PostProcessor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// 2 s of speech-like audio and its mask (see BM_F0PostProcessorSpeech).
void SpeechWithSibilants(int rate, std::vector<float>* pcm, std::vector<uint8_t>* mask) {
  const int n = 2 * rate;
  std::vector<double> voiced(n, 0.0);
  for (double t = 0.0; t < n; t += rate / 130.0)
    voiced[static_cast<size_t>(t)] = 1.0;
  for (const double hz : {700.0, 1200.0}) {
    const double radius = exp(-M_PI * 100.0 / rate);
    const double a1 = 2.0 * radius * cos(2.0 * M_PI * hz / rate);
    const double a2 = -radius * radius;
    double y1 = 0.0, y2 = 0.0;
    for (double& v : voiced) {
      const double out = v + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  std::mt19937 random(5);
  std::normal_distribution<double> gauss;
  double w1 = gauss(random), w2 = gauss(random);
  const int period = rate * 270 / 1000;  // 180 ms voiced, 90 ms sibilant
  const int sibilant_start = rate * 180 / 1000;
  const int pause = rate * 30 / 1000;
  pcm->assign(n, 0.0f);
  mask->assign(n, 0);
  for (int i = 0; i < n; ++i) {
    const double w0 = gauss(random);
    const double high = w0 - 2.0 * w1 + w2;  // mostly above 3 kHz
    w2 = w1;
    w1 = w0;
    const int phase = i % period;
    const bool sibilant = phase >= sibilant_start;
    (*pcm)[i] = static_cast<float>(sibilant ? 0.01 * voiced[i] + 0.15 * high : 0.05 * voiced[i]);
    (*mask)[i] = phase >= sibilant_start - pause;
  }
}

// The share of the tokens of |groups| (GroupTokens' lines) that the engine
// masks: the six target phonemes and a pause right before one.
double MaskedTokenShare(const Folders& folders, const std::string& groups) {
  sonaric::ModelConfig config;
  sonaric::PhonemeIdTable phonemes;
  if (sonaric::ModelConfig::Load(folders.voice, 0, &config, &phonemes) != 0)
    return 0.0;
  std::vector<int32_t> targets;
  for (const char* symbol : {"x", "c", "s", "zh", "ch", "sh"})
    targets.push_back(phonemes.Find(symbol));
  const int32_t pad = phonemes.Find("_");
  int64_t tokens = 0, masked = 0;
  std::istringstream lines(groups);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream ids(line.substr(0, line.find('|')));
    std::vector<int32_t> group;
    for (int32_t id = 0; ids >> id;)
      group.push_back(id);
    for (size_t j = 0; j < group.size(); ++j) {
      if (std::find(targets.begin(), targets.end(), group[j]) == targets.end())
        continue;
      masked += 1 + (j > 0 && group[j - 1] == pad ? 1 : 0);
    }
    tokens += static_cast<int64_t>(group.size());
  }
  return tokens > 0 ? static_cast<double>(masked) / tokens : 0.0;
}

void BM_F0PostProcessorSpeech(benchmark::State& state) {
  constexpr int kRate = 22050;
  std::vector<float> pcm, out;
  std::vector<uint8_t> mask;
  SpeechWithSibilants(kRate, &pcm, &mask);
  sonaric::F0DenoisePostProcessor processor;
  double cpu = 0.0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    if (processor.Process(pcm, kRate, mask, &out) != 0) {
      state.SkipWithError("the post-processor failed");
      return;
    }
    cpu += ProcessCpuSeconds() - start;
  }
  int64_t masked = 0, changed = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    masked += mask[i];
    changed += out[i] != pcm[i];
  }
  const double masked_seconds = static_cast<double>(masked) / kRate;
  const double per_masked_second = cpu / static_cast<double>(state.iterations()) / masked_seconds;
  state.counters["ms_per_masked_second"] = per_masked_second * 1e3;
  state.counters["changed_share"] = static_cast<double>(changed) / static_cast<double>(masked);
  const Folders* folders = g_pipeline.slices.empty() ? nullptr : MadeFolders();
  if (folders != nullptr) {
    const double share = MaskedTokenShare(*folders, GroupTokens(*folders, g_pipeline.slices));
    state.counters["paragraph_masked_share"] = share;
    state.counters["paragraph_f0_rtf"] = share * per_masked_second;
  }
}
BENCHMARK(BM_F0PostProcessorSpeech)->Unit(benchmark::kMillisecond);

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
  double graph_seconds = 0, graph_cpu_seconds = 0, total_seconds = 0, onnxruntime_seconds = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    std::istringstream out(Run("PYTHONPATH=" BENCH_SOURCE_DIR " MIRAVA_BENCH_NODE=" BENCH_NODE_DIR
                               " /usr/bin/python3 " VITS_VOICE_SCRIPT " peer " +
                               folders->voice + " " + std::to_string(kTorchRuns) + " < " + input));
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
      else if (key == "onnxruntime_graph_seconds")
        out >> onnxruntime_seconds;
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
  state.counters["onnxruntime_graph_seconds"] = onnxruntime_seconds;
  state.counters["runtime_over_onnxruntime"] =
      onnxruntime_seconds > 0 ? g_pipeline.runtime_cpu_seconds / onnxruntime_seconds : 0;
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
