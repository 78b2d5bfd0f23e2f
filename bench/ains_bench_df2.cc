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

#include "bench/internal/ains_bench_frames.h"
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

}  // namespace
