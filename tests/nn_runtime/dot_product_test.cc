#include "nn_runtime/kernels/dot_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "nn_runtime/internal/cpu_info.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/support/isa_cap_check.h"

namespace mirava {
namespace vexa {
// The XOP kernel's portable build (dot_product_xop_portable.cc).
namespace xop_portable {
int32_t DotProductInt8(const int8_t* a, const int8_t* b, int n);
}  // namespace xop_portable

namespace {

const int kSizes[] = {0, 1, 7, 13, 29, 64, 1000};
const IsaLevel kLevels[] = {IsaLevel::kSse2, IsaLevel::kAvx, IsaLevel::kFma, IsaLevel::kAvx2,
                            IsaLevel::kAvx512};

// The level this processor has, ignoring the run's cap (isa_cap_check.h).
IsaLevel HardwareLevel() {
  return test_support::ProcessorIsaLevel();
}

// Every float kernel this processor can run agrees with the plain loop:
// exactly on small integers (every partial sum is exact), to rounding on
// random data.
void CheckFloatKernel(DotProductFunction kernel) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> small(-8, 8);
  std::uniform_real_distribution<float> real(-1.f, 1.f);
  for (int n : kSizes) {
    SCOPED_TRACE(n);
    std::vector<float> a(n), b(n);
    for (int i = 0; i < n; ++i) {
      a[i] = static_cast<float>(small(random));
      b[i] = static_cast<float>(small(random));
    }
    EXPECT_EQ(kernel(a.data(), b.data(), n), dot_product_reference(a.data(), b.data(), n));
    double exact = 0, magnitude = 0;
    for (int i = 0; i < n; ++i) {
      a[i] = real(random);
      b[i] = real(random);
      exact += double{a[i]} * b[i];
      magnitude += std::fabs(double{a[i]} * b[i]);
    }
    EXPECT_NEAR(kernel(a.data(), b.data(), n), exact, 1e-6 * (magnitude + 1) * (n + 1));
  }
}

void CheckInt8Kernel(DotProductInt8Function kernel) {
  std::mt19937 random(11);
  for (int n : kSizes) {
    SCOPED_TRACE(n);
    std::vector<int8_t> a(n), b(n);
    for (int i = 0; i < n; ++i) {
      a[i] = static_cast<int8_t>(random());
      b[i] = static_cast<int8_t>(random());
    }
    if (n > 0)
      a[0] = b[0] = -128;  // the widest product
    EXPECT_EQ(kernel(a.data(), b.data(), n), dot_product_int8_reference(a.data(), b.data(), n));
  }
}

TEST(DotProductTest, EveryLevelThisCpuHasMatchesTheReference) {
  for (IsaLevel level : kLevels) {
    SCOPED_TRACE(isa_level_name(level));
    if (!test::runs_level(level))
      continue;  // run by a later machine, or by the entry of its part
    CheckFloatKernel(dot_product_function(level));
  }
}

// Runs once per level in CTest, with MIRAVA_VEXA_ISA_CAP set to it: the
// dispatch takes the capped level, and its kernels are right. A level this
// processor lacks is skipped.
TEST(IsaDispatchTest, DispatchFollowsTheCap) {
  const IsaLevel hardware = HardwareLevel();
  IsaLevel expected = hardware;
  if (const char* cap_text = std::getenv("MIRAVA_VEXA_ISA_CAP")) {
    IsaLevel cap;
    ASSERT_TRUE(parse_isa_level(cap_text, &cap)) << cap_text;
    if (cap > hardware)
      GTEST_SKIP() << "this processor lacks " << cap_text;
    expected = cap;
  }
  EXPECT_EQ(cpu_isa_level(), expected);
  EXPECT_EQ(cpu_has_avx() != 0, expected >= IsaLevel::kAvx);
  EXPECT_EQ(cpu_has_avx512() != 0, expected >= IsaLevel::kAvx512);
  CheckFloatKernel(&dot_product);
  CheckInt8Kernel(&dot_product_int8);
}

TEST(DotProductTest, Int8KernelsOfThisCpu) {
  CheckInt8Kernel(&dot_product_int8_reference);
  if (!cpu_has_avx2() && !cpu_has_xop())
    GTEST_SKIP() << "no AVX2 or XOP";
  CheckInt8Kernel(&dot_product_int8);
}

// No processor here has XOP: its kernel runs with the XOP operations in
// plain C++ (the same source, its instructions' definitions).
TEST(DotProductTest, XopKernelInPortableForm) {
  CheckInt8Kernel(&xop_portable::DotProductInt8);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
