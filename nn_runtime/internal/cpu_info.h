// The pieces of CPU detection, separated from the process-wide cache so that
// tests can feed them a fake /proc and /sys tree and made-up CPUID answers.
#ifndef NN_RUNTIME_INTERNAL_CPU_INFO_H_
#define NN_RUNTIME_INTERNAL_CPU_INFO_H_

#include <bitset>
#include <cstdint>
#include <string>

#include "nn_runtime/cpu.h"

namespace mirava {
namespace vexa {

// Logical processors 0 to 1023; higher numbers are dropped.
using CpuSet = std::bitset<1024>;

// The CPUID and XGETBV words that feature detection reads.
struct CpuidRegisters {
  uint32_t max_leaf = 0;  // leaf 0 EAX
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ebx = 0;          // leaf 7 subleaf 0
  uint32_t leaf7_1_eax = 0;        // leaf 7 subleaf 1
  uint32_t max_extended_leaf = 0;  // leaf 0x80000000 EAX
  uint32_t extended1_ecx = 0;      // leaf 0x80000001 ECX
  uint64_t xcr0 = 0;               // 0 unless OSXSAVE is set
};

struct CpuFeatures {
  int avx = 0;
  int fma = 0;
  int xop = 0;
  int f16c = 0;
  int avx2 = 0;
  int avx512 = 0;
  int avx512_bf16 = 0;
};

struct CpuInfo {
  int cpu_count = 1;
  int physical_core_count = 1;
  CpuSet big_cores;
  CpuFeatures features;
  int l2_cache_size = 65536;
};

CpuidRegisters read_cpuid_registers();
CpuFeatures decode_cpu_features(const CpuidRegisters& registers);

// Parses a cap name ("sse2", "avx", "fma", "avx2", "avx512"); false for
// anything else.
bool parse_isa_level(const std::string& text, IsaLevel* level);
// Clears the features above `cap`.
CpuFeatures cap_cpu_features(CpuFeatures features, IsaLevel cap);
IsaLevel isa_level_of(const CpuFeatures& features);

// Everything but the features, from `cpuinfo_path` (normally /proc/cpuinfo)
// and `sys_cpu_root` (normally /sys/devices/system/cpu); the features are
// given and decide the L2 default.
CpuInfo gather_cpu_info(const std::string& cpuinfo_path,
                        const std::string& sys_cpu_root,
                        const CpuFeatures& features);
// Bytes of the level-`level` data cache per core share for `cpu`, 0 when
// unknown.
int cache_size_of_level(const std::string& sys_cpu_root, int cpu, int level, int cpu_count);
int default_thread_count(const CpuInfo& info);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_INTERNAL_CPU_INFO_H_
