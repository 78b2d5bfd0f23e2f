// The runtime core's tests run every kernel level this processor has, and
// leave out the levels it lacks. In a run without a cap of its own
// (MIRAVA_VEXA_ISA_CAP) each level of the run's part (isa_parts.h) that the
// processor lacks is noted as a skipped part (tests/support/skipped_parts.h),
// so that CTest shows the run as skipped rather than passed: in the main
// entry the levels up to avx2, in the AVX-512 entry AVX-512 BF16 (without
// AVX-512 that entry skips as a whole), by hand all of them. The capped runs
// leave the levels above their cap out on purpose; a cap above this
// processor is tests/support/isa_cap_check.cc's to report. The processor's
// level is the one isa_cap_check.h gives (MIRAVA_TEST_PROCESSOR_CAP).
//
// At the end of the main entry's run ("apart") every test that asked about
// avx512 must be named by MIRAVA_TEST_AVX512_FILTER, the AVX-512 entry's
// filter: its AVX-512 part would run nowhere else.
#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/support/isa_cap_check.h"
#include "tests/support/skipped_parts.h"

namespace {

using mirava::vexa::IsaLevel;
using mirava::vexa::test::Avx512Parts;

// GoogleTest's pattern rules: '*' any run of characters, '?' any one.
bool MatchesPattern(const char* pattern, const char* name) {
  if (*pattern == '\0')
    return *name == '\0';
  if (*pattern == '*')
    return MatchesPattern(pattern + 1, name) ||
           (*name != '\0' && MatchesPattern(pattern, name + 1));
  return *name != '\0' && (*pattern == '?' || *pattern == *name) &&
         MatchesPattern(pattern + 1, name + 1);
}

// True when a positive pattern of `filter` ("a:b:...", up to a '-') names
// `name`.
bool MatchesFilter(const std::string& filter, const std::string& name) {
  const std::string positive = filter.substr(0, filter.find('-'));
  size_t start = 0;
  while (start <= positive.size()) {
    size_t end = positive.find(':', start);
    if (end == std::string::npos)
      end = positive.size();
    if (MatchesPattern(positive.substr(start, end - start).c_str(), name.c_str()))
      return true;
    start = end + 1;
  }
  return false;
}

void SkipLevel(IsaLevel level) {
  test_support::SkipPart(std::string("this processor lacks the ") +
                         mirava::vexa::isa_level_name(level) + " level: its kernels did not run");
}

constexpr char kNoBf16[] = "this processor lacks AVX-512 BF16: its conversions did not run";

class MissingLevels : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(mirava::vexa::test::read_avx512_parts(&parts_))
        << "MIRAVA_TEST_AVX512_PARTS=" << getenv("MIRAVA_TEST_AVX512_PARTS")
        << " is neither \"apart\" nor \"only\"";
    if (test_support::RunCap() != nullptr)
      return;
    const IsaLevel processor = test_support::ProcessorIsaLevel();
    if (parts_ == Avx512Parts::kOnly) {
      if (processor < IsaLevel::kAvx512)
        GTEST_SKIP() << "this processor lacks the avx512 level: nothing runs in this entry";
      if (!test_support::ProcessorHasAvx512Bf16())
        test_support::SkipPart(kNoBf16);
      return;
    }
    for (IsaLevel level : {IsaLevel::kAvx, IsaLevel::kFma, IsaLevel::kAvx2}) {
      if (level > processor)
        SkipLevel(level);
    }
    if (parts_ == Avx512Parts::kApart)
      return;
    if (processor < IsaLevel::kAvx512)
      SkipLevel(IsaLevel::kAvx512);
    else if (!test_support::ProcessorHasAvx512Bf16())
      test_support::SkipPart(kNoBf16);
  }

  void TearDown() override {
    const char* filter = getenv("MIRAVA_TEST_AVX512_FILTER");
    if (parts_ != Avx512Parts::kApart || filter == nullptr)
      return;
    std::string unrun;
    for (const std::string& name : mirava::vexa::test::tests_asking_for_avx512()) {
      if (!MatchesFilter(filter, name))
        unrun += "\n  " + name;
    }
    EXPECT_TRUE(unrun.empty())
        << "the AVX-512 entry's filter (tests/nn_runtime/avx512_tests.cmake) "
           "leaves out these tests, whose avx512 level would run nowhere:"
        << unrun;
  }

 private:
  Avx512Parts parts_ = Avx512Parts::kAll;
};

[[maybe_unused]] testing::Environment* const kMissingLevels =
    testing::AddGlobalTestEnvironment(new MissingLevels);

}  // namespace
