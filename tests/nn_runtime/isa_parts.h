// Which instruction-set levels a run of nn_runtime_core_test takes its
// kernels at. CTest runs the AVX-512 level in entries of its own
// (tests/nn_runtime/CMakeLists.txt), chosen by MIRAVA_TEST_AVX512_PARTS:
//   "apart"  the main entry: every level the processor has but avx512; the
//            suites named *Avx512Test are filtered out;
//   "only"   nn_runtime_core_test_avx512: the avx512 level alone (the
//            generic class still computes the layer tests' reference), in
//            those suites and in the tests of the other levels that have
//            one; skipped as a whole on a processor without AVX-512;
//   unset    (a run by hand) every level the processor has.
// So on a processor without AVX-512 the main entry passes and only the
// AVX-512 entries show as skipped, and on one with it each part runs once.
//
//   for (const Form& form : forms)
//     if (test::runs_level(form.level))
//       check(form);
//
// An "apart" run notes each test that asks about avx512, and fails at its
// end when MIRAVA_TEST_AVX512_FILTER (the AVX-512 entry's filter) leaves one
// of them out (missing_levels.cc): no AVX-512 part goes unrun.
//
// Threads: the test thread. Test-only.
#ifndef TESTS_NN_RUNTIME_ISA_PARTS_H_
#define TESTS_NN_RUNTIME_ISA_PARTS_H_

#include <set>
#include <string>

#include "nn_runtime/cpu.h"

namespace mirava {
namespace vexa {
namespace test {

enum class Avx512Parts { kAll, kApart, kOnly };

// MIRAVA_TEST_AVX512_PARTS; false (and kAll) when it names no choice.
bool read_avx512_parts(Avx512Parts* parts);

// True when this run takes `level`'s kernels: the runtime offers the level
// (the cpu_has_* queries, which follow MIRAVA_VEXA_ISA_CAP) and the run's
// part holds it.
bool runs_level(IsaLevel level);

// The full names of the tests that asked about avx512 in an "apart" run.
const std::set<std::string>& tests_asking_for_avx512();

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_ISA_PARTS_H_
