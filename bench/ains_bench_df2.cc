// Per-frame cost of the two df2 noise-suppression filters (part of
// ains_bench):
//   BM_Df2AsrFriendlyFrame/320, /640  one 20 ms frame through the
//                                     ASR-friendly filter (16 kHz low band
//                                     alone, or a 32 kHz frame with band
//                                     split and merge);
//   BM_Df2MeetingFrame/0, /1          one 20 ms frame at 32 kHz through the
//                                     meeting filter, without and with weak
//                                     suppress (latched);
// each around a stand-in network (the df2 layers are not in the runtime
// yet) that answers every blob with constant outputs of the models' shapes:
// the filter's own work (transforms, features, deep filter, level guard or
// statistics) plus the stand-in's copies of the inputs, not the network.
// "audio_s" is seconds of audio per second of CPU (the inverse of the
// real-time factor).
#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"
#include "tests/src/ains/fake_vexa_inference.h"

namespace {

constexpr double kFrameSeconds = 0.020;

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

std::vector<int16_t> Signal(size_t count) {
  std::mt19937 random(11);
  std::normal_distribution<float> gaussian(0.0f, 2000.0f);
  std::vector<int16_t> signal(count);
  for (int16_t& v : signal)
    v = static_cast<int16_t>(gaussian(random));
  return signal;
}

void RunFrames(benchmark::State& state, AinsFilter* filter, int frame_length, bool low_band) {
  const std::vector<int16_t> signal = Signal(static_cast<size_t>(frame_length) * 50);
  std::vector<int16_t> frame(frame_length);
  size_t position = 0;
  for (auto _ : state) {
    std::copy(signal.begin() + position, signal.begin() + position + frame_length, frame.begin());
    filter->SetLevelDbfs(-20.0f);
    if (low_band)
      filter->Process(frame.data(), frame_length, frame_length);
    else
      filter->Process32khz(frame.data(), frame_length);
    benchmark::DoNotOptimize(frame.data());
    position = (position + frame_length) % signal.size();
  }
  state.counters["audio_s"] =
      benchmark::Counter(kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate);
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
  RunFrames(state, filter.get(), frame_length, frame_length == 320);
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
  RunFrames(state, filter.get(), 640, false);
  filter.reset();
  fake_vexa::CurrentScript() = nullptr;
}
BENCHMARK(BM_Df2MeetingFrame)->Arg(0)->Arg(1);

}  // namespace
