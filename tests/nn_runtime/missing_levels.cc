// The runtime core's tests run every kernel level this processor has, and
// leave out the levels it lacks. In the run without MIRAVA_VEXA_ISA_CAP
// (the one meant to reach the highest level) each level left out is noted
// as a skipped part (tests/support/skipped_parts.h), so that CTest shows
// the run as skipped rather than passed. The capped runs leave the levels
// above their cap out on purpose; a cap above this processor is
// tests/support/isa_cap_check.cc's to report.
#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "nn_runtime/internal/cpu_info.h"
#include "tests/support/skipped_parts.h"

namespace {

using mirava::vexa::IsaLevel;

class MissingLevels : public testing::Environment {
 public:
  void SetUp() override {
    if (getenv("MIRAVA_VEXA_ISA_CAP") != nullptr)
      return;
    const mirava::vexa::CpuFeatures features =
        mirava::vexa::decode_cpu_features(mirava::vexa::read_cpuid_registers());
    const IsaLevel hardware = mirava::vexa::isa_level_of(features);
    for (IsaLevel level : {IsaLevel::kAvx, IsaLevel::kFma, IsaLevel::kAvx2, IsaLevel::kAvx512}) {
      if (level > hardware) {
        test_support::SkipPart(std::string("this processor lacks the ") +
                               mirava::vexa::isa_level_name(level) +
                               " level: its kernels did not run");
      }
    }
    if (hardware == IsaLevel::kAvx512 && !features.avx512_bf16)
      test_support::SkipPart("this processor lacks AVX-512 BF16: its conversions did not run");
  }
};

[[maybe_unused]] testing::Environment* const kMissingLevels =
    testing::AddGlobalTestEnvironment(new MissingLevels);

}  // namespace
