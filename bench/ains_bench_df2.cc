// Per-frame cost of the two df2 noise-suppression filters (part of
// ains_bench):
//   BM_Df2AsrFriendlyFrame/320, /640  one 20 ms frame through the
//                                     ASR-friendly filter (16 kHz low band
//                                     alone, or a 32 kHz frame with band
//                                     split and merge);
//   BM_Df2MeetingFrame/0, /1          one 20 ms frame at 32 kHz through the
//                                     meeting filter, without and with weak
//                                     suppress (latched);
// each around a stand-in network that answers every blob with constant
// outputs of the models' shapes: the filter's own work (transforms,
// features, deep filter, level guard or statistics) plus the stand-in's
// copies of the inputs, not the network;
//   BM_Df2NetworkFrame/0, /1          one 20 ms frame at 32 kHz through the
//                                     ASR-friendly (/0: band split, two
//                                     hops) or the meeting filter (/1: one
//                                     hop) running its network on the
//                                     runtime (one thread, packing on):
//                                     the network of the filter's blob
//                                     contract (tests/sdk/common/
//                                     vexa_inference/df2_networks.py; random
//                                     weights), next to PyTorch running
//                                     the same graph on the same inputs.
// The network sizes follow from the blob shapes. ASR-friendly: 3x3
// convolutions 1 -> 16 over the 24 ERB bands and 2 -> 16 over the 64
// deep-filter bins, a 1x3 depthwise and a 1x1 16 -> 8 convolution,
// embeddings 384 -> 64 and 512 -> 64, two GRUs of 64, gains 64 -> 24
// (0.11 million weights, 72 layers). Meeting: 3x3 convolutions 1 -> 32
// over 32 bands and 2 -> 32 over 200 bins, the 32-channel two-hop cache
// joined to the latter for a 3x3 depthwise one, 1x1 32 -> 8, embeddings
// 1024 -> 192 and 1600 -> 192, three GRUs of 192, gains 192 -> 32,
// coefficients 192 -> 1200 plus a 1x1 32 -> 6 convolution (1.41 million
// weights, 93 layers). Of those layers, filler scalings by a constant put
// the outputs on the filters' blob numbers: 47 (ASR-friendly) and 53
// (meeting), cheap on both sides but each a dispatch.
// "audio_s" is seconds of audio per second of CPU (the inverse of the
// real-time factor).
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/internal/ains_bench_frames.h"
#include "bench/internal/ains_network_bench.h"
#include "benchmark/benchmark.h"
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"
#include "tests/src/ains/fake_vexa_inference.h"

namespace {

// Outputs of the sizes the models give: gains, deep-filter coefficients,
// cache and recurrent states.
int StandIn(int index, const fake_vexa::Inputs&, fake_vexa::FakeTensor* out) {
  switch (index) {
    case 73:  // ASR-friendly gains
      return fake_vexa::Constant(out, 24, 0.8f);
    case 41:
    case 50:
      return fake_vexa::Constant(out, 64, 0.0f);
    case 79:  // meeting gains
      return fake_vexa::Constant(out, 32, 0.8f);
    case 99:
      return fake_vexa::Constant(out, 1200, 0.3f);
    case 92:
      return fake_vexa::Constant(out, 12800, 0.0f);
    case 45:
    case 56:
    case 85:
      return fake_vexa::Constant(out, 192, 0.0f);
    default:
      return -1;
  }
}

void BM_Df2AsrFriendlyFrame(benchmark::State& state) {
  fake_vexa::Script script;
  script.producer = StandIn;
  script.keep_history = false;
  fake_vexa::CurrentScript() = &script;
  std::unique_ptr<AinsFilter> filter(
      CreateAinsFilterDf2AsrFriendly(fake_vexa::CreateFakeInference));
  if (filter->SetModelFilePath("df2.bin", "df2.param") != kZelAiFilterOk) {
    state.SkipWithError("no model");
    return;
  }
  filter->SetEnabled(1);
  const int frame_length = static_cast<int>(state.range(0));
  ains_bench::RunFrames(state, filter.get(), frame_length, frame_length == 320, 11,
                        /*report_level=*/true);
  filter.reset();
  fake_vexa::CurrentScript() = nullptr;
}
BENCHMARK(BM_Df2AsrFriendlyFrame)->Arg(320)->Arg(640);

void BM_Df2MeetingFrame(benchmark::State& state) {
  fake_vexa::Script script;
  script.producer = StandIn;
  script.keep_history = false;
  fake_vexa::CurrentScript() = &script;
  std::unique_ptr<AinsFilter> filter(CreateAinsFilterDf2Meeting(fake_vexa::CreateFakeInference));
  if (filter->SetModelFilePath("meeting.bin", "meeting.param") != kZelAiFilterOk) {
    state.SkipWithError("no model");
    return;
  }
  filter->SetEnabled(1);
  filter->SetWeakSuppress(static_cast<int>(state.range(0)));
  ains_bench::RunFrames(state, filter.get(), 640, false, 11, /*report_level=*/true);
  filter.reset();
  fake_vexa::CurrentScript() = nullptr;
}
BENCHMARK(BM_Df2MeetingFrame)->Arg(0)->Arg(1);

void BM_Df2NetworkFrame(benchmark::State& state) {
  namespace nb = ains_network_bench;
  const bool meeting = state.range(0) == 1;
  const std::string family = meeting ? "meeting" : "asr";
  nb::ModelFolder folder;
  if (!folder.Write(DF2_NETWORKS_SCRIPT, family)) {
    state.SkipWithError("no model");
    return;
  }
  nb::Probe probe;
  nb::CurrentProbe() = &probe;
  std::unique_ptr<AinsFilter> filter(
      meeting ? CreateAinsFilterDf2Meeting(nb::CreateTimedInference)
              : CreateAinsFilterDf2AsrFriendly(nb::CreateTimedInference));
  nb::CurrentProbe() = nullptr;  // the filter made its inference object
  if (filter->SetModelFilePath(folder.model().c_str(), folder.param().c_str()) != kZelAiFilterOk) {
    state.SkipWithError("no model");
    return;
  }
  filter->SetEnabled(1);
  std::mt19937 random(12);
  std::normal_distribution<float> gaussian(0.0f, 2000.0f);
  std::vector<std::vector<int16_t>> frames(50, std::vector<int16_t>(640));
  for (auto& frame : frames) {
    for (int16_t& v : frame)
      v = static_cast<int16_t>(gaussian(random));
  }
  // One pass recording what the network is fed; PyTorch then runs the
  // same graph on those inputs.
  probe.recording = true;
  for (std::vector<int16_t> frame : frames)
    filter->Process32khz(frame.data(), 640);
  probe.recording = false;
  const std::vector<double> torch_us =
      folder.TorchMicroseconds(DF2_NETWORKS_SCRIPT, family, nb::RecordedRuns(probe, {0, 1}));
  if (torch_us.empty()) {
    state.SkipWithError("no PyTorch timing");
    return;
  }
  filter->Reset();
  probe.forward_nanoseconds = 0;
  std::vector<int16_t> frame(640);
  size_t next = 0;
  const int64_t start = nb::ThreadCpuNanoseconds();
  for (auto _ : state) {
    std::copy(frames[next].begin(), frames[next].end(), frame.begin());
    filter->Process32khz(frame.data(), 640);
    benchmark::DoNotOptimize(frame.data());
    next = (next + 1) % frames.size();
  }
  nb::ReportCounters(state, probe, nb::ThreadCpuNanoseconds() - start, torch_us, meeting ? 1 : 2);
}
// A fixed count: each start of the benchmark writes the network and starts
// PyTorch.
BENCHMARK(BM_Df2NetworkFrame)->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
