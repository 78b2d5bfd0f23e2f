// What the processor offers the neural-network runtime: instruction sets for
// choosing layer classes, core counts and the L2 size for kernel tiling, the
// default thread count of a net and the calling worker's index.
//
//   if (cpu_has_avx512()) ... else if (cpu_has_fma()) ...
//
// The answers are gathered once per process, on the first query, from CPUID
// and XGETBV, /proc/cpuinfo and /sys/devices/system/cpu, and cached; later
// queries are one flag test and one load.
//
// The environment variable "MIRAVA_VEXA_ISA_CAP" ("sse2", "avx", "fma",
// "avx2" or "avx512") caps the instruction sets reported, so that tests can
// run every kernel level this processor has; a "-nobf16" suffix
// ("avx512-nobf16") hides AVX-512 BF16 too. It is read with the rest, once.
// An unknown value is logged and ignored.
//
// Departures from the documented behaviour:
// - Instruction sets capped by the environment. Described: the feature
//   answers come from CPUID and XGETBV alone. Here MIRAVA_VEXA_ISA_CAP,
//   when set, lowers them as above, read once with the rest in every
//   process. Why: the team asked for every kernel level to be checked on
//   one processor; the capped test runs set it per process, so that every
//   query of the run sees the cap, the ones made while a program starts up
//   included.
//
// Threads: any thread; concurrent first calls initialise once.
// Errors: none; missing /proc or /sys files give the documented defaults.
#ifndef NN_RUNTIME_CPU_H_
#define NN_RUNTIME_CPU_H_

namespace mirava {
namespace vexa {

// Fills the process-wide information (idempotent).
void init_cpu_info();

// Non-zero when the instruction set is present and usable (the OS saves the
// registers it needs).
int cpu_has_avx();
int cpu_has_fma();
int cpu_has_xop();
int cpu_has_f16c();
int cpu_has_avx2();
// AVX-512 F, CD, BW, DQ and VL together.
int cpu_has_avx512();
int cpu_has_avx512_bf16();
// Always 0 on this build (the half-precision arithmetic query of other
// processors); layers and options take defaults from it.
int cpu_feature_query_off();

// Logical processors (at least 1).
int cpu_count();
// Cores after folding SMT siblings; at least 1. When no topology file is
// readable every logical processor counts as its own core.
int cpu_physical_core_count();
// Threads a net uses by default.
int cpu_default_thread_count();
// The shared body of the runtime's trivial queries: reads nothing and returns
// 0. As the worker index it picks a kernel's channel of a per-worker scratch
// Mat (one channel per thread); every layer runs on the thread that calls it,
// so only channel 0 of such a scratch is used.
int ReturnZero();
// The index of the calling worker, which picks its channel of a per-worker
// scratch Mat; its body is ReturnZero, so the answer is always 0.
int current_thread_index();
// Bytes of L2 data cache per core share, or a default by instruction set.
int cpu_l2_cache_size();

// Modes 0 to 3 are accepted and have no effect on this build (returns 0);
// any other mode is logged and returns -1.
int set_denormals_mode(int mode);

// The instruction-set levels that kernels are compiled for, in rising order.
// XOP sits beside them: present on some processors of the AVX era only.
enum class IsaLevel { kSse2 = 0, kAvx = 1, kFma = 2, kAvx2 = 3, kAvx512 = 4 };

// The highest level whose kernels may run here, after the cap.
IsaLevel cpu_isa_level();
const char* isa_level_name(IsaLevel level);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_CPU_H_
