// Background-music decoding cost: CPU time per second of music for the music
// decoder alone, for the decoder plus the effect chain a source may run
// (pitch, tempo, scratch and the loudness equaliser on 20 ms frames), and for
// `ffmpeg -f null` decoding the same file in a child process (its user plus
// system time, process start included). The last lines print the ratios to
// ffmpeg.
//
//   build-plain/bench/music_decode_bench
//
// The music is a 60 s stereo mp3 (and flac) made with sox and ffmpeg in a
// temporary folder at start-up.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_ffmpeg.h"
#include "audio/engine2/effects_processing/audio_pitch_tempo_effector.h"
#include "audio/engine2/effects_processing/audio_scratch_effector.h"
#include "benchmark/benchmark.h"

namespace mirava {
namespace {

constexpr double kMusicSeconds = 60.0;
constexpr size_t kFrameBytes = 48000 / 50 * 4;  // 20 ms of 48 kHz stereo

std::string g_folder;
// CPU milliseconds per second of music, by benchmark label.
std::map<std::string, double> g_cost;

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

std::string File(const std::string& ext) {
  return g_folder + "/music." + ext;
}

// Hands decoded PCM on in 20 ms frames, optionally through the effects.
class Sink : public MusicResourceDecoderCallback {
 public:
  explicit Sink(bool effects) : effects_(effects) {
    if (!effects_)
      return;
    pitch_ = CreatePitchTempoEffector();
    pitch_->SetPitch(0.25f);
    tempo_ = CreatePitchTempoEffector();
    tempo_->SetSpeed(1.25f);
    scratch_ = CreateScratchEffector();
    scratch_->SetEnabled(true);
    scratch_->SetScratchSpeed(-1.5f);
    equalizer_ = std::make_shared<AudioBgmVolumeEqualizer>();
  }

  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override {
    pending_.insert(pending_.end(), frame->data(), frame->data() + frame->size());
    size_t used = 0;
    for (; pending_.size() - used >= kFrameBytes; used += kFrameBytes) {
      auto piece =
          std::shared_ptr<AudioFrame>(AudioFrame::AudioFramePcm(kFrameBytes, 48000, 2).release());
      piece->SetData(pending_.data() + used, kFrameBytes);
      if (effects_)
        RunEffects(piece);
      bytes += kFrameBytes;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  void OnDecodeError(int32_t, const std::string&) override { done = true; }
  void OnDecodeComplete() override { done = true; }

  bool done = false;
  int64_t bytes = 0;

 private:
  void RunEffects(const std::shared_ptr<AudioFrame>& piece) {
    pitch_->ProcessInPlace(piece.get());
    tempo_->PutFrame(*piece);
    while (std::unique_ptr<AudioFrame> out = tempo_->ReadFrame20()) {
      scratch_->PutFrame(*out);
      while (std::unique_ptr<AudioFrame> scratched = scratch_->ReadFrame20()) {
        std::shared_ptr<AudioFrame> shared(scratched.release());
        equalizer_->Process(shared);
        benchmark::DoNotOptimize(shared->data());
      }
    }
  }

  const bool effects_;
  std::vector<uint8_t> pending_;
  std::unique_ptr<AudioPitchTempoEffector> pitch_;
  std::unique_ptr<AudioPitchTempoEffector> tempo_;
  std::unique_ptr<AudioScratchEffector> scratch_;
  std::shared_ptr<AudioBgmVolumeEqualizer> equalizer_;
};

void Decode(benchmark::State& state, const std::string& ext, bool effects) {
  double cpu = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    MusicResourceDecoderFfmpeg decoder;
    if (decoder.Open(File(ext)) != 0) {
      state.SkipWithError("open failed");
      return;
    }
    Sink sink(effects);
    decoder.SetCallback(&sink);
    while (!sink.done)
      decoder.DecodeNext();
    decoder.SetCallback(nullptr);
    cpu += ThreadCpuSeconds() - start;
  }
  const double per_second_ms = cpu / state.iterations() / kMusicSeconds * 1000;
  state.counters["cpu_ms_per_music_s"] = per_second_ms;
  g_cost[std::string(effects ? "decode+effects " : "decode ") + ext] = per_second_ms;
}

// ffmpeg decoding the same file into nothing: the child's CPU time.
void FfmpegNull(benchmark::State& state, const std::string& ext) {
  double cpu = 0;
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i",
             File(ext).c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const double seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                           usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    state.SetIterationTime(seconds);
    cpu += seconds;
  }
  // Start-up is a fixed cost: kept whole, not spread over the music.
  const double per_second_ms = cpu / state.iterations() / kMusicSeconds * 1000;
  state.counters["cpu_ms_per_music_s"] = per_second_ms;
  g_cost["ffmpeg " + ext] = per_second_ms;
}

// ffmpeg's start-up alone: the same command on 50 ms of music.
BENCHMARK_CAPTURE(FfmpegNull, startup, std::string("short.mp3"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FfmpegNull, mp3, std::string("mp3"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, mp3, std::string("mp3"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, mp3_effects, std::string("mp3"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FfmpegNull, flac, std::string("flac"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, flac, std::string("flac"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, flac_effects, std::string("flac"), true)->Unit(benchmark::kMillisecond);

bool MakeMusic() {
  char pattern[] = "/tmp/music_bench_XXXXXX";
  if (!mkdtemp(pattern))
    return false;
  g_folder = pattern;
  const std::string source = g_folder + "/source.wav";
  const std::string commands[] = {
      "sox -n -r 44100 -c 2 -b 16 '" + source + "' synth 60 sine 220-880 sine 330 gain -6",
      "ffmpeg -v error -y -i '" + source + "' -c:a libmp3lame -b:a 192k '" + File("mp3") + "'",
      "ffmpeg -v error -y -i '" + source + "' -c:a flac '" + File("flac") + "'",
      "ffmpeg -v error -y -i '" + source + "' -t 0.05 -c:a libmp3lame '" + File("short.mp3") + "'",
  };
  for (const std::string& command : commands) {
    if (system(command.c_str()) != 0)
      return false;
  }
  return true;
}

}  // namespace
}  // namespace mirava

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool made = mirava::MakeMusic();
  if (made) {
    benchmark::RunSpecifiedBenchmarks();
    // The start-up run's cost per "music second" is its total over 60.
    const double startup = mirava::g_cost["ffmpeg short.mp3"];
    for (const char* ext : {"mp3", "flac"}) {
      const double ffmpeg = mirava::g_cost["ffmpeg " + std::string(ext)];
      const double decode_only = ffmpeg - startup;
      for (const char* what : {"decode ", "decode+effects "}) {
        const auto found = mirava::g_cost.find(what + std::string(ext));
        if (ffmpeg > 0 && found != mirava::g_cost.end()) {
          printf("%s%s: %.3f ms CPU per music second; %.2f x ffmpeg -f null (%.3f ms)", what, ext,
                 found->second, found->second / ffmpeg, ffmpeg);
          if (decode_only > 0)
            printf(", %.2f x ffmpeg without its start-up (%.3f ms)", found->second / decode_only,
                   decode_only);
          printf("\n");
        }
      }
    }
  } else {
    fprintf(stderr, "could not make the music files (sox, ffmpeg)\n");
  }
  if (!mirava::g_folder.empty())
    system(("rm -rf '" + mirava::g_folder + "'").c_str());
  benchmark::Shutdown();
  return made ? 0 : 1;
}
