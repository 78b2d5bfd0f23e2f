// Our DSP instance next to webrtc-audio-processing 0.3 on the same audio,
// each with echo cancellation, noise suppression and gain control on:
//   BM_Ours/<rate>    ZelAudioEnhance: classic echo suppression level 2,
//                     linear filter type 0, GCC-PHAT delay estimation,
//                     classic noise suppression level 2, adaptive gain
//                     control strength 1 (the engine's usual setting).
//   BM_WebRtc/<rate>  AudioProcessing: echo canceller at high suppression
//                     without drift compensation, noise suppressor at high,
//                     adaptive digital gain control at its defaults. It is
//                     told the true stream delay (100 ms) every chunk, as an
//                     engine that knows its playout and capture latency
//                     would; ours estimates the delay itself.
// <rate> is 48000, 32000 or 16000 Hz, mono (ours processes 16 kHz capture at
// 48 kHz; its 32 kHz mode serves 32 kHz capture only). One iteration is one
// 20 ms frame: one playout frame pushed, then one capture frame processed in
// place. WebRTC takes 10 ms chunks, so it gets two of each per frame,
// converted to and from floats in [-1, 1] inside the timed loop (ours takes
// 16-bit PCM directly).
//
// The signals are made once at start: speech from espeak-ng (resampled by
// ffmpeg, both on PATH).
//  - Echo scene: the far end is one spoken paragraph; the capture hears it
//    100 ms later through a decaying 20 ms room response, plus white noise
//    near -70 dBFS. The timed loop cycles over this scene.
//  - Noise scene: another paragraph plus white noise at 5 dB SNR (power over
//    the whole file), with a silent far end.
//
// Quality comes from one untimed pass over each scene with a fresh instance:
//  - "erle": 10 log10(capture energy / output energy) over the last third of
//    the echo scene. Gain control stays on, so its gain counts against it.
//  - "ns gain": segmental SNR of the output minus that of the noisy input, in
//    dB, over the last third of the noise scene. Per 20 ms segment where the
//    clean speech is within 40 dB of the loudest segment, the output is
//    projected on the clean speech (least-squares gain, so the gain control's
//    level does not count), SNR = projected energy / residual energy, clamped
//    to [-10, 35] dB, then averaged. The output is first aligned to the clean
//    speech by the lag (0 to 40 ms) of highest correlation.
// After the benchmarks a table prints CPU time per 20 ms frame and both
// quality figures per processor and rate.
//
//   audio_enhance_compare_bench [--benchmark_filter=...]
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/common/zel_log.h"
#include "src/zel_audio_enhance.h"
#include "webrtc/common.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace {

constexpr int kRates[] = {48000, 32000, 16000};
constexpr int kBulkDelayMs = 100;
constexpr double kNoiseSceneSnrDb = 5.0;
constexpr double kCaptureNoiseRms = 10.0;  // about -70 dBFS
constexpr int kMaxAlignLagMs = 40;

const char kFarText[] =
    "Good morning everyone, and thank you for joining the call today. "
    "Before we start, let me share the agenda for this meeting. "
    "First we will go over the results of the last quarter, then we will "
    "look at the plans for the next release, and finally there will be "
    "some time for questions at the end. Please keep your microphones "
    "muted while you are not speaking.";
const char kNearText[] =
    "The weather service expects heavy rain along the coast this evening, "
    "with strong winds moving inland during the night. Drivers should "
    "allow extra time for their journeys tomorrow morning, and people "
    "living near rivers are asked to follow the local news for updates.";

void QuietLog(void*, int32_t, const char*) {}

int16_t ToPcm(double value) {
  return static_cast<int16_t>(lrint(std::clamp(value, -32768.0, 32767.0)));
}

// Mono 16-bit speech at |rate|; exits on failure, since nothing can be
// compared without it.
std::vector<int16_t> Speak(const char* text, int rate) {
  const std::string command = "espeak-ng -v en --stdout \"" + std::string(text) +
                              "\" | ffmpeg -loglevel error -i - -ac 1 -ar " + std::to_string(rate) +
                              " -f s16le -";
  std::vector<int16_t> pcm;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    int16_t buffer[4096];
    size_t got;
    while ((got = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
      pcm.insert(pcm.end(), buffer, buffer + got);
    if (pclose(pipe) != 0)
      pcm.clear();
  }
  if (pcm.size() < static_cast<size_t>(rate) * 5) {
    fprintf(stderr, "espeak-ng | ffmpeg gave no speech at %d Hz\n", rate);
    exit(1);
  }
  return pcm;
}

struct Scenes {
  // Echo scene.
  std::vector<int16_t> far;
  std::vector<int16_t> echo_capture;
  // Noise scene.
  std::vector<int16_t> clean;
  std::vector<int16_t> noisy;
};

Scenes MakeScenes(int rate) {
  const size_t frame = static_cast<size_t>(rate) / 50;
  std::mt19937 random(7);
  std::normal_distribution<double> gaussian(0.0, 1.0);
  Scenes scenes;
  scenes.far = Speak(kFarText, rate);
  scenes.far.resize(scenes.far.size() / frame * frame);
  const size_t bulk = static_cast<size_t>(rate) * kBulkDelayMs / 1000;
  const size_t taps = frame;
  std::vector<double> room(taps);
  for (size_t k = 0; k < taps; ++k)
    room[k] = gaussian(random) * 0.1 * exp(-8.0 * k / taps);
  room[0] = 0.5;
  scenes.echo_capture.resize(scenes.far.size());
  for (size_t i = 0; i < scenes.far.size(); ++i) {
    double sum = kCaptureNoiseRms * gaussian(random);
    for (size_t k = 0; k < taps && k + bulk <= i; ++k)
      sum += room[k] * scenes.far[i - bulk - k];
    scenes.echo_capture[i] = ToPcm(sum);
  }

  scenes.clean = Speak(kNearText, rate);
  scenes.clean.resize(scenes.clean.size() / frame * frame);
  double power = 0.0;
  for (int16_t s : scenes.clean)
    power += static_cast<double>(s) * s;
  power /= static_cast<double>(scenes.clean.size());
  const double noise_rms = sqrt(power / pow(10.0, kNoiseSceneSnrDb / 10.0));
  scenes.noisy.resize(scenes.clean.size());
  for (size_t i = 0; i < scenes.clean.size(); ++i)
    scenes.noisy[i] = ToPcm(scenes.clean[i] + noise_rms * gaussian(random));
  return scenes;
}

std::map<int, Scenes>& AllScenes() {
  static std::map<int, Scenes> scenes;
  return scenes;
}

// One 20 ms frame: |far| is pushed, |capture| processed in place.
class OurProcessor {
 public:
  explicit OurProcessor(int rate)
      : rate_(rate), dsp_(ZelAudioEnhance_Create(rate == 32000 ? 1 : 0, 0, 0)) {
    const ZelAecConfig aec = {1, 2, -1, 0, 1, 0, nullptr, nullptr, 2};
    const ZelAnsConfig ans = {2, 0, nullptr, nullptr, -1.0f, 0};
    const ZelAgcConfig agc = {1, 0, 0.0f};
    ZelAudioEnhance_SetConfig(dsp_, kZelRequestAec, &aec);
    ZelAudioEnhance_SetConfig(dsp_, kZelRequestAns, &ans);
    ZelAudioEnhance_SetConfig(dsp_, kZelRequestAgc, &agc);
  }
  ~OurProcessor() { ZelAudioEnhance_Free(dsp_); }
  OurProcessor(const OurProcessor&) = delete;
  OurProcessor& operator=(const OurProcessor&) = delete;

  void Frame(const int16_t* far, int16_t* capture) {
    ZelAudioEnhance_PushFarEnd(dsp_, far, rate_, 1, rate_ / 50);
    ZelAudioEnhance_Process(dsp_, capture, rate_, 1, rate_ / 50);
  }

 private:
  const int rate_;
  ZelAudioEnhance* const dsp_;
};

class WebRtcProcessor {
 public:
  explicit WebRtcProcessor(int rate)
      : chunk_(static_cast<size_t>(rate) / 100), stream_(rate, 1), buffer_(chunk_) {
    webrtc::Config config;
    // The experimental controller drives an analog microphone level; the
    // digital controller is the one comparable with ours.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    Check(apm_->echo_cancellation()->enable_drift_compensation(false), "drift");
    Check(apm_->echo_cancellation()->set_suppression_level(
              webrtc::EchoCancellation::kHighSuppression),
          "aec level");
    Check(apm_->echo_cancellation()->Enable(true), "aec");
    Check(apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh), "ns level");
    Check(apm_->noise_suppression()->Enable(true), "ns");
    Check(apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital), "agc mode");
    Check(apm_->gain_control()->Enable(true), "agc");
    const webrtc::AudioProcessing::ChannelLayout mono = webrtc::AudioProcessing::kMono;
    Check(apm_->Initialize(rate, rate, rate, mono, mono, mono), "initialize");
  }

  void Frame(const int16_t* far, int16_t* capture) {
    for (size_t offset = 0; offset < 2 * chunk_; offset += chunk_) {
      float* channel = buffer_.data();
      for (size_t i = 0; i < chunk_; ++i)
        buffer_[i] = far[offset + i] / 32768.0f;
      Check(apm_->ProcessReverseStream(&channel, stream_, stream_, &channel), "reverse");
      Check(apm_->set_stream_delay_ms(kBulkDelayMs), "delay");
      for (size_t i = 0; i < chunk_; ++i)
        buffer_[i] = capture[offset + i] / 32768.0f;
      Check(apm_->ProcessStream(&channel, stream_, stream_, &channel), "process");
      for (size_t i = 0; i < chunk_; ++i)
        capture[offset + i] = ToPcm(buffer_[i] * 32768.0);
    }
  }

 private:
  static void Check(int result, const char* what) {
    if (result != webrtc::AudioProcessing::kNoError) {
      fprintf(stderr, "webrtc %s failed: %d\n", what, result);
      abort();
    }
  }

  const size_t chunk_;
  const webrtc::StreamConfig stream_;
  std::vector<float> buffer_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
};

template <class Processor>
std::vector<int16_t> RunScene(int rate,
                              const std::vector<int16_t>& far,
                              const std::vector<int16_t>& capture) {
  const size_t frame = static_cast<size_t>(rate) / 50;
  Processor processor(rate);
  std::vector<int16_t> out = capture;
  for (size_t start = 0; start + frame <= out.size(); start += frame)
    processor.Frame(&far[start], &out[start]);
  return out;
}

double Dot(const int16_t* a, const int16_t* b, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i)
    sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

// Mean segmental SNR of |signal|[n + lag] against |clean|[n] over
// [begin, end), as described at the top.
double SegmentalSnrDb(const std::vector<int16_t>& clean,
                      const std::vector<int16_t>& signal,
                      size_t lag,
                      size_t begin,
                      size_t end,
                      size_t segment) {
  double loudest = 0.0;
  for (size_t start = begin; start + segment <= end; start += segment)
    loudest = std::max(loudest, Dot(&clean[start], &clean[start], segment));
  double total = 0.0;
  int active = 0;
  for (size_t start = begin; start + segment <= end; start += segment) {
    const double clean_energy = Dot(&clean[start], &clean[start], segment);
    if (clean_energy <= 0.0 || clean_energy < loudest * 1e-4)
      continue;
    const int16_t* out = &signal[start + lag];
    const double gain = Dot(out, &clean[start], segment) / clean_energy;
    double residual = 0.0;
    for (size_t i = 0; i < segment; ++i) {
      const double error = out[i] - gain * clean[start + i];
      residual += error * error;
    }
    const double snr = 10.0 * log10(gain * gain * clean_energy / std::max(residual, 1e-9));
    total += std::clamp(snr, -10.0, 35.0);
    ++active;
  }
  return active > 0 ? total / active : 0.0;
}

struct Quality {
  double erle_db = 0.0;
  // The last third of the echo scene came out as digital silence; erle_db is
  // then the capture energy over one unit, a lower bound.
  bool erle_silent = false;
  double ns_gain_db = 0.0;
};

template <class Processor>
Quality Measure(int rate) {
  const Scenes& scenes = AllScenes().at(rate);
  Quality quality;

  const std::vector<int16_t> echo_out = RunScene<Processor>(rate, scenes.far, scenes.echo_capture);
  const size_t echo_begin = echo_out.size() * 2 / 3;
  const size_t echo_count = echo_out.size() - echo_begin;
  const double in_energy =
      Dot(&scenes.echo_capture[echo_begin], &scenes.echo_capture[echo_begin], echo_count);
  const double out_energy = Dot(&echo_out[echo_begin], &echo_out[echo_begin], echo_count);
  quality.erle_db = 10.0 * log10(in_energy / std::max(out_energy, 1.0));
  quality.erle_silent = out_energy == 0.0;

  const std::vector<int16_t> silence(scenes.noisy.size(), 0);
  const std::vector<int16_t> ns_out = RunScene<Processor>(rate, silence, scenes.noisy);
  const size_t segment = static_cast<size_t>(rate) / 50;
  const size_t max_lag = static_cast<size_t>(rate) * kMaxAlignLagMs / 1000;
  const size_t begin = ns_out.size() / 3;
  const size_t end = ns_out.size() - max_lag;
  size_t best_lag = 0;
  double best_score = -1.0;
  for (size_t lag = 0; lag <= max_lag; ++lag) {
    const double cross = Dot(&ns_out[begin + lag], &scenes.clean[begin], end - begin);
    const double energy = Dot(&ns_out[begin + lag], &ns_out[begin + lag], end - begin);
    const double score = energy > 0.0 ? cross / sqrt(energy) : 0.0;
    if (score > best_score) {
      best_score = score;
      best_lag = lag;
    }
  }
  const double snr_in = SegmentalSnrDb(scenes.clean, scenes.noisy, 0, begin, end, segment);
  const double snr_out = SegmentalSnrDb(scenes.clean, ns_out, best_lag, begin, end, segment);
  quality.ns_gain_db = snr_out - snr_in;
  return quality;
}

template <class Processor>
void BM_Process(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const size_t frame = static_cast<size_t>(rate) / 50;
  const Scenes& scenes = AllScenes().at(rate);
  Processor processor(rate);
  std::vector<int16_t> capture(frame);
  size_t start = 0;
  for (auto _ : state) {
    std::copy(&scenes.echo_capture[start], &scenes.echo_capture[start] + frame, capture.data());
    processor.Frame(&scenes.far[start], capture.data());
    benchmark::DoNotOptimize(capture.data());
    start += frame;
    if (start + frame > scenes.far.size())
      start = 0;
  }
}

void BM_Ours(benchmark::State& state) {
  BM_Process<OurProcessor>(state);
}
void BM_WebRtc(benchmark::State& state) {
  BM_Process<WebRtcProcessor>(state);
}

BENCHMARK(BM_Ours)->Arg(48000)->Arg(32000)->Arg(16000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_WebRtc)
    ->Arg(48000)
    ->Arg(32000)
    ->Arg(16000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// Keeps the CPU time per iteration of each run for the table, by function
// name and arguments ("BM_Ours/48000").
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        cpu_us_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Microseconds, or a negative value when the run was filtered out.
  double CpuUs(const std::string& name) const {
    const auto found = cpu_us_.find(name);
    return found == cpu_us_.end() ? -1.0 : found->second;
  }

 private:
  std::map<std::string, double> cpu_us_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  ZelSetLogDelegate(&QuietLog, nullptr);
  for (int rate : kRates)
    AllScenes()[rate] = MakeScenes(rate);

  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printf("\n%-6s %-7s %12s %10s %11s\n", "rate", "engine", "cpu_us/20ms", "erle_db", "ns_gain_db");
  const auto print_row = [&](int rate, const char* engine, const std::string& run,
                             const Quality& quality) {
    const double cpu_us = reporter.CpuUs(run + "/" + std::to_string(rate));
    char cpu[32] = "-";
    if (cpu_us >= 0.0)
      snprintf(cpu, sizeof(cpu), "%.1f", cpu_us);
    printf("%-6d %-7s %12s %9.1f%s %11.1f\n", rate, engine, cpu, quality.erle_db,
           quality.erle_silent ? "*" : " ", quality.ns_gain_db);
  };
  for (int rate : kRates) {
    print_row(rate, "ours", "BM_Ours", Measure<OurProcessor>(rate));
    print_row(rate, "webrtc", "BM_WebRtc", Measure<WebRtcProcessor>(rate));
  }
  printf("* the output was digital silence over the measured third: a lower bound\n");
  ZelSetLogDelegate(nullptr, nullptr);
  benchmark::Shutdown();
  return 0;
}
