// The instruction-set level a test program linked with test_isa_cap
// (isa_cap_check.cc) takes this processor for, and the run's own cap.
//
// MIRAVA_VEXA_ISA_CAP caps the runtime (nn_runtime/cpu.h); CTest sets it per
// entry for the capped runs, which overrides whatever the calling
// environment set. MIRAVA_TEST_PROCESSOR_CAP (the same level names, with
// "-nobf16") instead lowers what the tests take this processor to be, for
// every entry of a CTest run: before main() isa_cap_check.cc lowers
// MIRAVA_VEXA_ISA_CAP to it (or sets it, in a run without a cap of its own),
// and a run capped above it skips as on a processor of that level. So
//
//   MIRAVA_TEST_PROCESSOR_CAP=avx2 ctest -R nn_runtime_core_test
//
// shows here what a processor without AVX-512 shows. Tests that ask whether
// the processor has a level ask ProcessorIsaLevel(), not CPUID.
//
// Threads: any thread. Test-only.
#ifndef TESTS_SUPPORT_ISA_CAP_CHECK_H_
#define TESTS_SUPPORT_ISA_CAP_CHECK_H_

#include "nn_runtime/cpu.h"

namespace test_support {

// This processor's level (CPUID), lowered to MIRAVA_TEST_PROCESSOR_CAP.
mirava::vexa::IsaLevel ProcessorIsaLevel();
// AVX-512 BF16 on this processor, unless MIRAVA_TEST_PROCESSOR_CAP hides it
// (a level below avx512, or "-nobf16").
bool ProcessorHasAvx512Bf16();
// The run's own MIRAVA_VEXA_ISA_CAP, as it was before the processor cap
// lowered it; null in a run without one.
const char* RunCap();

}  // namespace test_support

#endif  // TESTS_SUPPORT_ISA_CAP_CHECK_H_
