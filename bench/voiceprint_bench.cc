// The voiceprint filter's costs: the log-mel filterbank of a 1 s window
// (compare with bench/fbank_torch.py, the same features in PyTorch on one
// thread), and the realtime processor per 20 ms frame at 16 kHz mono with
// the default settings, without a network (delay line, conversion, window)
// and with the test speaker network of
// tests/sdk/extensions/voiceprint_denoise/voiceprint_reference.py (one
// inference every 100 ms: fbank, mean normalisation, the network); and the
// extractor on 3 s of audio with a network of the speaker model's shape at
// a realistic size (speaker_network.py "full": 1.43 million weights), next
// to PyTorch running the same graph on one thread in the same run (counter
// pytorch_ms), and to ONNX Runtime on the same graph exported
// (onnxruntime_ms, one thread, CPU time; bench/onnxruntime_peer.py).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "benchmark/benchmark.h"
#include "mirava_base/core/dispatch_queue.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "nn_runtime/vexa_inference.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "sdk/extensions/voiceprint_denoise/impl/fbank_computer.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_denoise_realtime_processor.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"

namespace {

std::vector<float> Noise(size_t count) {
  std::mt19937 generator(5);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  std::vector<float> x(count);
  for (float& v : x)
    v = gauss(generator);
  return x;
}

// Builds the filterbank (window, twiddles, mel filters) and computes, as
// each extraction does.
void BM_FbankOneSecond(benchmark::State& state) {
  const std::vector<float> x = Noise(16000);
  std::vector<float> features;
  for (auto _ : state) {
    sonaric::FbankComputer fbank;
    benchmark::DoNotOptimize(fbank.Compute(x.data(), x.size(), &features));
  }
}
BENCHMARK(BM_FbankOneSecond);

void BM_FbankOneSecondComputeOnly(benchmark::State& state) {
  const std::vector<float> x = Noise(16000);
  std::vector<float> features;
  sonaric::FbankComputer fbank;
  for (auto _ : state)
    benchmark::DoNotOptimize(fbank.Compute(x.data(), x.size(), &features));
}
BENCHMARK(BM_FbankOneSecondComputeOnly);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test network and the enrolment voice in the speaker model's folder
// (<root>/42, its root a folder under /tmp).
std::string MakeModelFolder() {
  char pattern[] = "/tmp/voiceprint_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    return "";
  const std::string folder =
      std::string(pattern) + "/" + std::to_string(kModelAiSpeakerVerification);
  if (mkdir(folder.c_str(), 0700) != 0)
    return "";
  const std::string script = "/usr/bin/python3 " VOICEPRINT_REFERENCE_SCRIPT " ";
  if (system((script + "model " + folder).c_str()) != 0 ||
      system((script + "voices " + folder).c_str()) != 0)
    return "";
  std::string param, bin;
  mirava::vexa::decrypt_model_buffer(1, ReadFile(folder + "/speaker.param.txt"), param,
                                     mirava::vexa::kParamKeySet);
  mirava::vexa::decrypt_model_buffer(1, ReadFile(folder + "/speaker.bin.raw"), bin,
                                     mirava::vexa::kModelKeySet);
  std::ofstream(folder + "/campplus.vexa.miravaparams", std::ios::binary) << param;
  std::ofstream(folder + "/campplus.vexa.miravabin", std::ios::binary) << bin;
  return folder;
}

// Runs what the common dispatch queue (where model files are answered) has
// queued.
void DrainCommonQueue() {
  base::SyncEvent done;
  mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
      ->PostTaskDirect(FROM_HERE, base::BindOnce(&base::SyncEvent::Signal, &done));
  done.Wait();
}

// range(0): 1 with the network, 0 without a model.
void BM_RealtimeProcessPerFrame(benchmark::State& state) {
  const bool with_network = state.range(0) != 0;
  const std::string folder = with_network ? MakeModelFolder() : "";
  if (with_network && folder.empty()) {
    state.SkipWithError("no model");
    return;
  }
  // Without the network the served folder is missing: the request fails.
  ServedModelFolders models(with_network ? base::FilePath(folder).DirName()
                                         : base::FilePath("/tmp/voiceprint_bench_no_model"));
  SetModelFileManagerForTesting(models.manager());
  auto processor = std::make_shared<sonaric::VoiceprintDenoiseRealtimeProcessor>();
  DrainCommonQueue();  // the model's report
  sonaric::VoiceprintDenoiseConfig config;
  if (with_network)
    config.voiceprint_file_path = folder + "/target.wav";
  processor->SetConfig(config);
  processor->Start();
  std::vector<int16_t> pcm(320);
  std::mt19937 generator(9);
  std::uniform_int_distribution<int> sample(-8000, 8000);
  int64_t time_ms = 0;
  mirava::AudioFrame frame;
  for (auto _ : state) {
    for (int16_t& s : pcm)
      s = static_cast<int16_t>(sample(generator));
    frame.SetData(pcm.data(), pcm.size() * sizeof(int16_t));
    frame.set_sample_rate(16000);
    frame.set_channels(1);
    processor->Process(&frame, time_ms);
    time_ms += 20;
  }
  processor->Stop();
  SetModelFileManagerForTesting(nullptr);
  // Share of one core at real time: seconds of work per second of audio.
  state.counters["core_share_at_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.02,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (!folder.empty())
    system(("rm -rf " + base::FilePath(folder).DirName().value()).c_str());
}
BENCHMARK(BM_RealtimeProcessPerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The thread count the next extractor's net gets (the extractor asks for
// two).
int32_t g_threads = 1;

VexaInference* CreateInferenceWithBenchThreads(const VexaInferenceOptions& options) {
  VexaInferenceOptions changed = options;
  changed.thread_count = g_threads;
  return CreateVexaInference(changed);
}

// range(0): the net's threads.
void BM_ExtractThreeSecondsFullSizeNetwork(benchmark::State& state) {
  char pattern[] = "/tmp/voiceprint_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string folder = pattern;
  const std::vector<float> x = Noise(3 * sonaric::kFbankSampleRate);
  std::vector<int16_t> samples(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    samples[i] = static_cast<int16_t>(lrintf(x[i] * 32767.0f));
  // PyTorch gets the features the extractor computes.
  sonaric::FbankComputer fbank;
  std::vector<float> features;
  std::vector<float> scaled(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    scaled[i] = samples[i] / 32768.0f;
  const int32_t frames = fbank.Compute(scaled.data(), scaled.size(), &features);
  sonaric::MeanNormalize(&features, frames);
  std::ofstream(folder + "/features.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(features.data()),
             static_cast<std::streamsize>(features.size() * sizeof(float)));
  const std::string script = "/usr/bin/python3 " SPEAKER_NETWORK_SCRIPT " ";
  const std::string arguments = " " + folder + " " + std::to_string(frames) + " full";
  if (system((script + "write" + arguments).c_str()) != 0) {
    state.SkipWithError("no network");
    return;
  }
  std::string param, bin;
  mirava::vexa::decrypt_model_buffer(1, ReadFile(folder + "/net.param.txt"), param,
                                     mirava::vexa::kParamKeySet);
  mirava::vexa::decrypt_model_buffer(
      1, std::string(mirava::vexa::kModelPrefixSize, 'P') + ReadFile(folder + "/net.bin.raw"), bin,
      mirava::vexa::kModelKeySet);
  std::ofstream(folder + "/campplus.vexa.miravaparams", std::ios::binary) << param;
  std::ofstream(folder + "/campplus.vexa.miravabin", std::ios::binary) << bin;

  g_threads = static_cast<int32_t>(state.range(0));
  sonaric::SpeakerEmbeddingExtractor extractor(CreateInferenceWithBenchThreads);
  if (!extractor.Initialize(folder + "/campplus.vexa.miravaparams",
                            folder + "/campplus.vexa.miravabin") ||
      extractor.Extract(samples.data(), static_cast<int32_t>(samples.size())).size() !=
          sonaric::kSpeakerEmbeddingSize) {
    state.SkipWithError("extraction failed");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        extractor.Extract(samples.data(), static_cast<int32_t>(samples.size())));

  // PyTorch's forward of the same graph on one thread, now, on this
  // machine; then ONNX Runtime's (one thread, CPU time) on the same graph
  // exported.
  double pytorch_seconds = 0.0;
  double onnxruntime_us = 0.0;
  const std::string peers =
      "PYTHONPATH=" BENCH_SOURCE_DIR " MIRAVA_BENCH_NODE=" BENCH_NODE_DIR " " + script;
  if (FILE* out = popen((peers + "time" + arguments + " 20").c_str(), "r")) {
    if (fscanf(out, "%lf", &pytorch_seconds) != 1)
      pytorch_seconds = 0.0;
    else if (fscanf(out, "%lf", &onnxruntime_us) != 1)
      onnxruntime_us = 0.0;
    pclose(out);
  }
  state.counters["pytorch_ms"] = pytorch_seconds * 1e3;
  state.counters["onnxruntime_ms"] = onnxruntime_us / 1e3;
  system(("rm -rf " + folder).c_str());
}
BENCHMARK(BM_ExtractThreeSecondsFullSizeNetwork)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
