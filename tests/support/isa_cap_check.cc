// Linked into the test programs that CTest runs again with
// MIRAVA_VEXA_ISA_CAP set (see nn_runtime/cpu.h): a cap above this
// processor's own level would only repeat the run at its own level, so such
// a run skips every test and CTest shows it as skipped (skipped_parts.h). A
// cap that names no level fails the run: the runtime would ignore it, and
// the run would not be the one its name says. MIRAVA_TEST_PROCESSOR_CAP
// lowers the level taken for this processor's own (isa_cap_check.h).
#include "tests/support/isa_cap_check.h"

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "nn_runtime/internal/cpu_info.h"

namespace test_support {
namespace {

using mirava::vexa::IsaLevel;

constexpr char kRunCapVariable[] = "MIRAVA_VEXA_ISA_CAP";
constexpr char kProcessorCapVariable[] = "MIRAVA_TEST_PROCESSOR_CAP";

// A cap as an environment variable gives it: "<level>", or
// "<level>-nobf16", which hides AVX-512 BF16 as well.
struct Cap {
  bool set = false;
  bool valid = false;
  std::string text;
  IsaLevel level = IsaLevel::kAvx512;
  bool no_bf16 = false;
};

Cap ReadCap(const char* variable) {
  Cap cap;
  const char* text = getenv(variable);
  if (text == nullptr)
    return cap;
  cap.set = true;
  cap.text = text;
  std::string level_text = text;
  const std::string no_bf16 = "-nobf16";
  if (level_text.size() > no_bf16.size() &&
      level_text.compare(level_text.size() - no_bf16.size(), no_bf16.size(), no_bf16) == 0) {
    cap.no_bf16 = true;
    level_text.resize(level_text.size() - no_bf16.size());
  }
  cap.valid = mirava::vexa::parse_isa_level(level_text, &cap.level);
  return cap;
}

struct State {
  Cap run;        // MIRAVA_VEXA_ISA_CAP as the run was started with it
  Cap processor;  // MIRAVA_TEST_PROCESSOR_CAP
  IsaLevel processor_level = IsaLevel::kSse2;
  bool processor_bf16 = false;
};

// Built before main() (IsaCapCheck's constructor): the runtime reads
// MIRAVA_VEXA_ISA_CAP once, at its first query, and must find it lowered.
const State& GetState() {
  static const State state = [] {
    State s;
    s.run = ReadCap(kRunCapVariable);
    s.processor = ReadCap(kProcessorCapVariable);
    const mirava::vexa::CpuFeatures features =
        mirava::vexa::decode_cpu_features(mirava::vexa::read_cpuid_registers());
    s.processor_level = mirava::vexa::isa_level_of(features);
    s.processor_bf16 = features.avx512_bf16 != 0;
    if (s.processor.valid && (!s.run.set || s.run.valid)) {
      if (s.processor.level < s.processor_level)
        s.processor_level = s.processor.level;
      s.processor_bf16 = s.processor_bf16 && !s.processor.no_bf16;
      IsaLevel runtime_cap = s.processor.level;
      if (s.run.set && s.run.level < runtime_cap)
        runtime_cap = s.run.level;
      std::string text = mirava::vexa::isa_level_name(runtime_cap);
      if (runtime_cap == IsaLevel::kAvx512 && (s.processor.no_bf16 || s.run.no_bf16))
        text += "-nobf16";
      setenv(kRunCapVariable, text.c_str(), 1);
    }
    s.processor_bf16 = s.processor_bf16 && s.processor_level == IsaLevel::kAvx512;
    return s;
  }();
  return state;
}

class IsaCapCheck : public testing::Environment {
 public:
  IsaCapCheck() { GetState(); }

  void SetUp() override {
    const State& s = GetState();
    ASSERT_TRUE(!s.processor.set || s.processor.valid)
        << kProcessorCapVariable << "=" << s.processor.text << " names no instruction-set level";
    ASSERT_TRUE(!s.run.set || s.run.valid)
        << kRunCapVariable << "=" << s.run.text << " names no instruction-set level";
    // Holds unless something queried the runtime before GetState() ran.
    ASSERT_TRUE(mirava::vexa::cpu_isa_level() <= s.processor_level)
        << "the runtime runs at " << mirava::vexa::isa_level_name(mirava::vexa::cpu_isa_level())
        << ", above " << kProcessorCapVariable << "=" << s.processor.text;
    if (s.run.set && s.run.level > s.processor_level) {
      GTEST_SKIP() << kRunCapVariable << "=" << s.run.text << ": this processor's level is "
                   << mirava::vexa::isa_level_name(s.processor_level)
                   << (s.processor.valid ? " (" + std::string(kProcessorCapVariable) + "=" +
                                               s.processor.text + ")"
                                         : std::string())
                   << ", so nothing runs at " << mirava::vexa::isa_level_name(s.run.level);
    }
  }
};

[[maybe_unused]] testing::Environment* const kIsaCapCheck =
    testing::AddGlobalTestEnvironment(new IsaCapCheck);

}  // namespace

mirava::vexa::IsaLevel ProcessorIsaLevel() {
  return GetState().processor_level;
}

bool ProcessorHasAvx512Bf16() {
  return GetState().processor_bf16;
}

const char* RunCap() {
  const State& s = GetState();
  return s.run.set ? s.run.text.c_str() : nullptr;
}

}  // namespace test_support
