/*
 * Decides level by level what a test run takes. Each query reads the environment setting afresh,
 * lets the part it names rule the level out, and only then asks the processor. Under "apart",
 * queries for avx512 also fill a process-wide set, which is complete only once the tests have run.
 */
#include "tests/nn_runtime/isa_parts.h"

#include <cstdlib>
#include <cstring>

#include "gtest/gtest.h"

namespace mirava {
namespace vexa {
namespace test {

bool read_avx512_parts(Avx512Parts* parts) {
  *parts = Avx512Parts::kAll;
  const char* text = std::getenv("MIRAVA_TEST_AVX512_PARTS");
  if (text == nullptr)
    return true;
  if (std::strcmp(text, "apart") == 0)
    *parts = Avx512Parts::kApart;
  else if (std::strcmp(text, "only") == 0)
    *parts = Avx512Parts::kOnly;
  else
    return false;
  return true;
}

namespace {

std::set<std::string>& asking_tests() {
  // Allocated on first use and never deleted, so references to the set stay valid through static
  // destruction.
  static std::set<std::string>* tests = new std::set<std::string>;
  return *tests;
}

bool offered(IsaLevel level) {
  switch (level) {
    case IsaLevel::kSse2:
      return true;
    case IsaLevel::kAvx:
      return cpu_has_avx() != 0;
    case IsaLevel::kFma:
      return cpu_has_fma() != 0;
    case IsaLevel::kAvx2:
      return cpu_has_avx2() != 0;
    case IsaLevel::kAvx512:
      return cpu_has_avx512() != 0;
  }
  return false;
}

}  // namespace

bool runs_level(IsaLevel level) {
  Avx512Parts parts;
  // The result can be ignored: unknown text leaves kAll, so neither part check below applies.
  read_avx512_parts(&parts);
  const bool avx512 = level == IsaLevel::kAvx512;
  if (parts == Avx512Parts::kApart && avx512) {
    // Noted before the processor is asked, so a machine without AVX-512 records the same tests.
    // Outside a running test the info is null and nothing is noted.
    if (const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info())
      asking_tests().insert(std::string(info->test_suite_name()) + "." + info->name());
    return false;
  }
  if (parts == Avx512Parts::kOnly && !avx512)
    return false;
  return offered(level);
}

const std::set<std::string>& tests_asking_for_avx512() {
  return asking_tests();
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava
