// Linked into the test programs that CTest runs again with
// MIRAVA_VEXA_ISA_CAP set (see nn_runtime/cpu.h): a cap above this
// processor's own level would only repeat the run at its own level, so such
// a run skips every test and CTest shows it as skipped (skipped_parts.h). A
// cap that names no level fails the run: the runtime would ignore it, and
// the run would not be the one its name says.
#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "nn_runtime/internal/cpu_info.h"

namespace {

using mirava::vexa::IsaLevel;

class IsaCapCheck : public testing::Environment {
 public:
  void SetUp() override {
    const char* cap_text = getenv("MIRAVA_VEXA_ISA_CAP");
    if (cap_text == nullptr)
      return;
    // "<level>-nobf16" hides AVX-512 BF16 as well; the level is what counts.
    std::string level_text = cap_text;
    const std::string no_bf16 = "-nobf16";
    if (level_text.size() > no_bf16.size() &&
        level_text.compare(level_text.size() - no_bf16.size(), no_bf16.size(), no_bf16) == 0)
      level_text.resize(level_text.size() - no_bf16.size());
    IsaLevel cap;
    ASSERT_TRUE(mirava::vexa::parse_isa_level(level_text, &cap))
        << "MIRAVA_VEXA_ISA_CAP=" << cap_text << " names no instruction-set level";
    const IsaLevel hardware = mirava::vexa::isa_level_of(
        mirava::vexa::decode_cpu_features(mirava::vexa::read_cpuid_registers()));
    if (cap > hardware) {
      GTEST_SKIP() << "MIRAVA_VEXA_ISA_CAP=" << cap_text << ": this processor's level is "
                   << mirava::vexa::isa_level_name(hardware) << ", so nothing runs at "
                   << level_text;
    }
  }
};

[[maybe_unused]] testing::Environment* const kIsaCapCheck =
    testing::AddGlobalTestEnvironment(new IsaCapCheck);

}  // namespace
