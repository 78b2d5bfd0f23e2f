// Decode throughput of the Ogg/Opus reader with its decoder, in seconds of
// audio per second of CPU ("audio_s_per_cpu_s"), next to libopus alone on
// the same packets and to opusdec on the same file (its CPU time taken from
// the finished child processes). The stream is speech made by espeak-ng and
// encoded by opusenc with 20 ms frames at set-up.
//
//   ogg_opus_reader_bench [--benchmark_filter=...]
//
// The reader's overhead over libopus is 1 - reader / libopus of the counter.
#include <ogg/ogg.h>
#include <opus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "sdk/sonaric/ogg_opus_reader/ogg_opus_reader.h"
#include "tests/support/ogg_packets.h"

namespace {

struct Stream {
  std::string path;
  std::string bytes;
  std::vector<std::string> packets;  // audio packets, headers left out
  int channels = 1;
  double seconds = 0;  // decoded audio, pre-skip and end trim applied
};

std::string ReadFile(const std::string& path) {
  std::string bytes;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
      bytes.append(buffer, n);
    fclose(file);
  }
  return bytes;
}

std::vector<std::string> AudioPackets(const std::string& bytes) {
  std::vector<std::string> packets = test_support::ReadOggPackets(bytes).packets;
  if (packets.size() >= 2)
    packets.erase(packets.begin(), packets.begin() + 2);
  return packets;
}

const Stream& SpeechStream() {
  static const Stream* stream = [] {
    auto* s = new Stream;
    char folder[] = "/tmp/mirava_ogg_bench_XXXXXX";
    if (!mkdtemp(folder))
      abort();
    const std::string wav = std::string(folder) + "/speech.wav";
    s->path = std::string(folder) + "/speech.opus";
    const std::string command =
        "espeak-ng -w '" + wav +
        "' 'The online voice arrives as Ogg Opus, is decoded to pulse code modulation and "
        "played while the next sentence is still on its way.' && opusenc --quiet --framesize 20 '" +
        wav + "' '" + s->path + "'";
    if (system(command.c_str()) != 0)
      abort();
    s->bytes = ReadFile(s->path);
    s->packets = AudioPackets(s->bytes);
    mirava::OggOpusReader reader;
    mirava::OggOpusReader::FrameList frames;
    if (!reader.Feed(reinterpret_cast<const uint8_t*>(s->bytes.data()), s->bytes.size(), &frames) ||
        !reader.Flush(&frames))
      abort();
    s->channels = reader.channels();
    for (const auto& frame : frames)
      s->seconds += frame->samples_per_channel() / 48000.0;
    return s;
  }();
  return *stream;
}

double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_OggOpusReader(benchmark::State& state) {
  const Stream& stream = SpeechStream();
  mirava::OggOpusReader reader;
  mirava::OggOpusReader::FrameList frames;
  for (auto _ : state) {
    reader.Reset();
    frames.clear();
    reader.Feed(reinterpret_cast<const uint8_t*>(stream.bytes.data()), stream.bytes.size(),
                &frames);
    reader.Flush(&frames);
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(stream.seconds * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OggOpusReader)->Unit(benchmark::kMillisecond);

void BM_LibopusOnly(benchmark::State& state) {
  const Stream& stream = SpeechStream();
  std::vector<opus_int16> pcm(5760 * stream.channels);
  for (auto _ : state) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, stream.channels, &error);
    for (const std::string& packet : stream.packets) {
      benchmark::DoNotOptimize(
          opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                      static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0));
    }
    benchmark::DoNotOptimize(pcm.data());
    opus_decoder_destroy(decoder);
  }
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(stream.seconds * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibopusOnly)->Unit(benchmark::kMillisecond);

// opusdec in a child process per iteration; the time is the child's CPU
// time (user and system), so start-up and file output count for it as our
// own allocations and copies count for us.
void BM_Opusdec(benchmark::State& state) {
  const Stream& stream = SpeechStream();
  const std::string command = "exec opusdec --quiet --rate 48000 '" + stream.path + "' /dev/null";
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double before = ChildCpuSeconds();
    if (system(command.c_str()) != 0) {
      state.SkipWithError("opusdec failed");
      break;
    }
    const double spent = ChildCpuSeconds() - before;
    cpu_seconds += spent;
    state.SetIterationTime(spent);
  }
  if (cpu_seconds > 0)
    state.counters["audio_s_per_cpu_s"] = stream.seconds * state.iterations() / cpu_seconds;
}
BENCHMARK(BM_Opusdec)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
