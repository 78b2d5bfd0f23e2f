/*
 * Builds one process-wide record of the processor's instruction sets, core counts and L2 share,
 * and answers the feature and count queries from it. Raw CPUID registers are read, decoded into
 * feature flags, lowered by the environment cap, then joined with what /proc and /sys say about
 * cores, frequencies and caches. The result sits in g_info, filled once on the first query and
 * only read afterwards. The decoding, capping and gathering steps take their registers, flags and
 * paths as arguments, so they can run on made-up inputs without touching the shared record.
 */
#include "nn_runtime/cpu.h"

#include <cpuid.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nn_runtime/internal/cpu_info.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

constexpr char kIsaCapVariable[] = "MIRAVA_VEXA_ISA_CAP";

// unique_ptr skips its deleter for a null pointer, so a File from a failed fopen needs no special
// care.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A format with one conversion ignores `b`, as printf allows surplus arguments. The result is null
// when the file cannot be opened, which callers take as "not offered by this kernel".
File OpenCpuFile(const std::string& root, const char* format, int a, int b = 0) {
  char relative[128];
  std::snprintf(relative, sizeof(relative), format, a, b);
  return File(std::fopen((root + relative).c_str(), "rb"));
}

bool Bit(uint32_t word, int bit) {
  return (word >> bit) & 1u;
}

// The thread_siblings value of `cpu`; false when missing or unreadable.
bool ReadThreadSiblings(const std::string& root, int cpu, unsigned* value) {
  File file = OpenCpuFile(root, "/cpu%d/topology/thread_siblings", cpu);
  return file && std::fscanf(file.get(), "%x", value) == 1;
}

// Largest first number of a time_in_state file ("<kHz> <time>" lines),
// 0 when empty; -1 when the file does not open.
int MaxTimeInStateFrequency(File file) {
  if (!file)
    return -1;
  // Starting at 0 keeps an opened but empty file (0) apart from a missing one (-1).
  int max_frequency = 0;
  int frequency = 0;
  // The suppressed %*d consumes the time without being counted, so a good line yields 1. The loop
  // ends at the first line that does not fit, or at the end of the file.
  while (std::fscanf(file.get(), "%d %*d", &frequency) == 1) {
    if (frequency > max_frequency)
      max_frequency = frequency;
  }
  return max_frequency;
}

// Tries three sources in turn and gives kHz, or -1 when none can be read. The first source wins as
// soon as it opens, even with 0; the second must hold a positive value, otherwise cpuinfo_max_freq
// decides.
int MaxFrequency(const std::string& root, int cpu) {
  int frequency =
      MaxTimeInStateFrequency(OpenCpuFile(root, "/cpufreq/stats/cpu%d/time_in_state", cpu));
  if (frequency >= 0)
    return frequency;
  frequency = MaxTimeInStateFrequency(OpenCpuFile(root, "/cpu%d/cpufreq/stats/time_in_state", cpu));
  if (frequency > 0)
    return frequency;
  File file = OpenCpuFile(root, "/cpu%d/cpufreq/cpuinfo_max_freq", cpu);
  if (!file)
    return -1;
  frequency = -1;
  const int result = std::fscanf(file.get(), "%d", &frequency);
  if (result != 1) {
    vexa_log(kLogError, "fscanf cpuinfo_max_freq error %d", result);
    frequency = -1;
  }
  return frequency;
}

// A cpu whose core list names siblings shares its core: 1; no siblings: 0;
// no topology file: -1.
int SharesCore(const std::string& root, int cpu) {
  File file = OpenCpuFile(root, "/cpu%d/topology/core_cpus_list", cpu);
  if (!file)
    file = OpenCpuFile(root, "/cpu%d/topology/thread_siblings_list", cpu);
  if (!file)
    return -1;
  // An int, not a char, so that EOF stays distinct from every byte. "0-1" and "0,4" both give 1, a
  // lone "0" gives 0.
  int c;
  while ((c = std::fgetc(file.get())) != EOF) {
    if (c == ',' || c == '-')
      return 1;
  }
  return 0;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A shared_cpu_map mask: the last digit holds cpus 0 to 3. Separators of
// long masks (',') are skipped so that the bit positions stay right.
CpuSet ParseCpuMask(const char* text) {
  CpuSet set;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text += 2;
  size_t bit = 0;
  // Walks from the last digit to the first because the lowest cpus are written last. For "f0" the
  // 0 leaves cpus 0 to 3 clear and the f sets cpus 4 to 7.
  for (size_t i = std::strlen(text); i > 0; --i) {
    const int value = HexDigitValue(text[i - 1]);
    if (value < 0)
      continue;
    for (int b = 0; b < 4; ++b, ++bit) {
      // Cpus beyond the capacity of the set are dropped.
      if (bit < set.size() && ((value >> b) & 1))
        set.set(bit);
    }
  }
  return set;
}

// For non-negative values: 85 with multiple 4 gives 88 / 4 * 4 = 88, and 88 stays 88.
int RoundUp(int value, int multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Written by InitOnce alone, before g_initialized is set; readers must see that flag first, which
// is what Info ensures.
CpuInfo g_info;
bool g_initialized = false;
std::once_flag g_init_once;

// The cap comes before gather_cpu_info because the features passed there also choose the fallback
// L2 size.
void InitOnce() {
  CpuFeatures features = decode_cpu_features(read_cpuid_registers());
  if (const char* cap_text = std::getenv(kIsaCapVariable)) {
    // "<level>-nobf16" caps at the level and hides AVX-512 BF16 as well, so
    // that both bfloat16 paths of the AVX-512 classes run on one processor.
    std::string level_text = cap_text;
    // The length must exceed the 7 characters of the suffix, so a bare "-nobf16" names no level
    // and ends in the log below. "avx512-nobf16" has 13 characters: the suffix is compared from
    // position 6 and "avx512" remains.
    const bool no_bf16 =
        level_text.size() > 7 && level_text.compare(level_text.size() - 7, 7, "-nobf16") == 0;
    if (no_bf16)
      level_text.resize(level_text.size() - 7);
    IsaLevel cap;
    if (parse_isa_level(level_text, &cap)) {
      features = cap_cpu_features(features, cap);
      if (no_bf16)
        features.avx512_bf16 = 0;
    } else {
      vexa_log(kLogError, "%s=%s is not an instruction set level, ignored", kIsaCapVariable,
               cap_text);
    }
  }
  g_info = gather_cpu_info("/proc/cpuinfo", "/sys/devices/system/cpu", features);
  // The release store pairs with the acquire load in Info: a thread that sees true also sees the
  // finished g_info.
  __atomic_store_n(&g_initialized, true, __ATOMIC_RELEASE);
}

const CpuInfo& Info() {
  // A plain flag after the first call keeps the hot path one test and one
  // load; call_once orders the first concurrent callers.
  if (!__atomic_load_n(&g_initialized, __ATOMIC_ACQUIRE))
    init_cpu_info();
  return g_info;
}

}  // namespace

// Each leaf is read only after the highest supported leaf shows that it exists. Extended leaves
// have a maximum of their own, counted from 0x80000000.
CpuidRegisters read_cpuid_registers() {
  CpuidRegisters r;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  r.max_leaf = __get_cpuid_max(0, nullptr);
  if (r.max_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx))
    r.leaf1_ecx = ecx;
  if (r.max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    r.leaf7_ebx = ebx;
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    r.leaf7_1_eax = eax;
  }
  r.max_extended_leaf = __get_cpuid_max(0x80000000u, nullptr);
  if (r.max_extended_leaf >= 0x80000001u && __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) {
    r.extended1_ecx = ecx;
  }
  // XGETBV faults unless the OS enabled it (OSXSAVE).
  if (Bit(r.leaf1_ecx, 27)) {
    // With ecx 0, xgetbv returns XCR0, the register states the OS saves, split over edx (high
    // half) and eax (low half).
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    r.xcr0 = (static_cast<uint64_t>(high) << 32) | low;
  }
  return r;
}

CpuFeatures decode_cpu_features(const CpuidRegisters& r) {
  CpuFeatures f;
  const bool os_avx =
      r.max_leaf >= 1 && Bit(r.leaf1_ecx, 26) && Bit(r.leaf1_ecx, 27) && Bit(r.leaf1_ecx, 28);
  // XCR0 bits 1 and 2 are the XMM and YMM state; 0xE6 adds bits 5 to 7, the AVX-512 mask and ZMM
  // state. An XCR0 of 0x7 therefore passes the first test and fails the second: AVX is usable,
  // AVX-512 is not.
  const bool ymm_state = (r.xcr0 & 0x6) == 0x6;
  const bool zmm_state = (r.xcr0 & 0xE6) == 0xE6;
  const bool leaf7 = r.max_leaf >= 7;
  f.avx = os_avx && ymm_state;
  f.fma = f.avx && leaf7 && Bit(r.leaf1_ecx, 12);
  f.xop = r.max_extended_leaf >= 0x80000001u && Bit(r.extended1_ecx, 11);
  f.f16c = r.max_leaf >= 1 && Bit(r.leaf1_ecx, 29);
  f.avx2 = leaf7 && os_avx && ymm_state && Bit(r.leaf7_ebx, 5);
  f.avx512 = leaf7 && os_avx && zmm_state && Bit(r.leaf7_ebx, 16) && Bit(r.leaf7_ebx, 17) &&
             Bit(r.leaf7_ebx, 28) && Bit(r.leaf7_ebx, 30) && Bit(r.leaf7_ebx, 31);
  f.avx512_bf16 = leaf7 && os_avx && ymm_state && Bit(r.leaf7_1_eax, 5);
  return f;
}

// The match is exact and case-sensitive, and `level` is written only on success. A new level must
// be added to this list as well, or its name is not recognised.
bool parse_isa_level(const std::string& text, IsaLevel* level) {
  for (IsaLevel candidate :
       {IsaLevel::kSse2, IsaLevel::kAvx, IsaLevel::kFma, IsaLevel::kAvx2, IsaLevel::kAvx512}) {
    if (text == isa_level_name(candidate)) {
      *level = candidate;
      return true;
    }
  }
  return false;
}

// Relies on the rising order of IsaLevel: each test clears what belongs above the cap. Capping at
// kAvx clears the AVX-512 flags, AVX2, FMA and F16C, and leaves AVX and XOP as they were. Flags
// are only ever cleared, so a cap above the processor's level changes nothing.
CpuFeatures cap_cpu_features(CpuFeatures f, IsaLevel cap) {
  if (cap < IsaLevel::kAvx512)
    f.avx512 = f.avx512_bf16 = 0;
  if (cap < IsaLevel::kAvx2)
    f.avx2 = 0;
  if (cap < IsaLevel::kFma)
    f.fma = f.f16c = 0;
  if (cap < IsaLevel::kAvx)
    f.avx = f.xop = 0;
  return f;
}

// Tested from the top down, so a missing companion lowers the answer: AVX2 and FMA without F16C
// fail the first three tests and give kAvx.
IsaLevel isa_level_of(const CpuFeatures& f) {
  // The level compiled with AVX2 also assumes FMA and F16C, and so on down.
  if (f.avx512 && f.fma && f.f16c)
    return IsaLevel::kAvx512;
  if (f.avx2 && f.fma && f.f16c)
    return IsaLevel::kAvx2;
  if (f.fma && f.f16c)
    return IsaLevel::kFma;
  if (f.avx)
    return IsaLevel::kAvx;
  return IsaLevel::kSse2;
}

// Returns one core's share of the cache in bytes, or 0 when the cache or a file it needs is not
// found; gather_cpu_info then uses a default. Index directories are tried in order until one has
// the right level and holds data; the first missing index ends the search.
int cache_size_of_level(const std::string& root, int cpu, int level, int cpu_count) {
  int index = 0;
  for (;; ++index) {
    File level_file = OpenCpuFile(root, "/cpu%d/cache/index%d/level", cpu, index);
    if (!level_file)
      return 0;
    int found_level = 0;
    if (std::fscanf(level_file.get(), "%d", &found_level) != 1 || found_level != level)
      continue;
    File type_file = OpenCpuFile(root, "/cpu%d/cache/index%d/type", cpu, index);
    if (!type_file)
      return 0;
    char type[32] = {};
    if (std::fscanf(type_file.get(), "%31s", type) != 1)
      continue;
    // Instruction caches can have the same level as data caches, so the level alone does not
    // identify the entry.
    if (std::strcmp(type, "Data") == 0 || std::strcmp(type, "Unified") == 0)
      break;
  }

  File size_file = OpenCpuFile(root, "/cpu%d/cache/index%d/size", cpu, index);
  if (!size_file)
    return 0;
  int size_k = 0;
  int result = std::fscanf(size_file.get(), "%dK", &size_k);
  if (result != 1) {
    vexa_log(kLogError, "fscanf cache_size_K error %d", result);
    return 0;
  }
  File map_file = OpenCpuFile(root, "/cpu%d/cache/index%d/shared_cpu_map", cpu, index);
  if (!map_file)
    return 0;
  char map[256] = {};
  result = std::fscanf(map_file.get(), "%255s", map);
  if (result != 1) {
    vexa_log(kLogError, "fscanf shared_cpu_map error %d", result);
    return 0;
  }
  const CpuSet shared = ParseCpuMask(map);
  // A cache used by one logical cpu is its own share, with no division or rounding.
  if (shared.count() == 1)
    return size_k * 1024;

  // SMT siblings report the same sibling mask, so the set keeps one entry per core. With 2048K
  // shared by 8 cpus on 4 cores, the share is 512K, not 256K.
  std::set<unsigned> cores;
  int sharing_cpus = 0;
  for (int i = 0; i < cpu_count && i < static_cast<int>(shared.size()); ++i) {
    if (!shared.test(i))
      continue;
    ++sharing_cpus;
    unsigned siblings = 0;
    if (ReadThreadSiblings(root, i, &siblings))
      cores.insert(siblings);
  }
  // Without topology files each sharing cpu counts as its own core; the
  // share is never divided by zero.
  int core_count = !cores.empty() ? static_cast<int>(cores.size()) : sharing_cpus;
  if (core_count < 1)
    core_count = 1;
  // The share is rounded up to a multiple of 4K: 256K over 3 cores gives 85, then 88, so 90112
  // bytes.
  return RoundUp(size_k / core_count, 4) * 1024;
}

CpuInfo gather_cpu_info(const std::string& cpuinfo_path,
                        const std::string& root,
                        const CpuFeatures& features) {
  CpuInfo info;
  info.features = features;

  int processors = 0;
  if (File cpuinfo = File(std::fopen(cpuinfo_path.c_str(), "rb"))) {
    char line[1024];
    while (std::fgets(line, sizeof(line), cpuinfo.get())) {
      // Lines are read in pieces of up to 1023 characters; each piece is
      // tested on its own.
      if (std::strncmp(line, "processor", 9) == 0)
        ++processors;
    }
  }
  // An unreadable or entry-free cpuinfo counts as one processor, so the minimum search below
  // always has an entry to replace INT_MAX.
  info.cpu_count = processors < 2 ? 1 : processors;

  std::set<unsigned> cores;
  for (int i = 0; i < info.cpu_count; ++i) {
    unsigned siblings = 0;
    if (ReadThreadSiblings(root, i, &siblings))
      cores.insert(siblings);
  }
  // No readable topology: the SMT layout is unknown, so every logical cpu
  // counts as a core. Tiling code divides by this number.
  info.physical_core_count =
      cores.empty() ? info.cpu_count : std::min(static_cast<int>(cores.size()), info.cpu_count);

  std::vector<int> frequencies(info.cpu_count);
  int max_frequency = 0;
  int min_frequency = INT_MAX;
  for (int i = 0; i < info.cpu_count; ++i) {
    frequencies[i] = MaxFrequency(root, i);
    max_frequency = std::max(max_frequency, frequencies[i]);
    min_frequency = std::min(min_frequency, frequencies[i]);
  }
  // The sum is taken in 64 bits so that two large kHz values cannot overflow. When no frequency is
  // readable, all entries are -1 and the maximum stays 0; -1 / 2 truncates to 0, which equals the
  // maximum, so every cpu counts as big.
  const int mid_frequency =
      static_cast<int>((static_cast<int64_t>(max_frequency) + min_frequency) / 2);
  for (int i = 0; i < info.cpu_count && i < static_cast<int>(info.big_cores.size()); ++i) {
    bool big = true;
    if (mid_frequency != max_frequency) {
      const int shares = SharesCore(root, i);
      // A cpu that shares its core is big whatever its frequency; one that does not, or whose
      // topology is unknown, must reach the midpoint. With maxima of 4800000 and 3600000 kHz the
      // midpoint is 4200000, and a lone 3600000 cpu is not big.
      big = shares == 1 || (shares != 1 && frequencies[i] >= mid_frequency);
    }
    if (big)
      info.big_cores.set(i);
  }

  // The L2 size is measured on the first big core, or on cpu 0 when none is marked, since core
  // kinds may have different caches.
  int first_big = 0;
  while (first_big < info.cpu_count && !info.big_cores.test(first_big))
    ++first_big;
  if (first_big == info.cpu_count)
    first_big = 0;
  info.l2_cache_size = cache_size_of_level(root, first_big, 2, info.cpu_count);
  // These defaults follow the capped features, so where the cache files are missing the
  // environment cap changes the L2 size too.
  if (info.l2_cache_size <= 0) {
    info.l2_cache_size = features.avx512 ? 1048576
                         : features.avx2 ? 262144
                         : features.avx  ? 131072
                                         : 65536;
  }
  return info;
}

// With SMT the difference is the number of extra siblings: 16 cpus on 8 cores give 8 threads, and
// 24 cpus on 16 cores, 8 of them doubled, also give 8. It is at least 1 here, since the core count
// never exceeds the cpu count. Without SMT the big cores decide.
int default_thread_count(const CpuInfo& info) {
  if (info.cpu_count != info.physical_core_count) {
    return info.cpu_count - info.physical_core_count;
  }
  const int big = static_cast<int>(info.big_cores.count());
  return big > 0 ? big : info.cpu_count;
}

// Concurrent callers wait until InitOnce has finished. Nothing InitOnce runs may use the cached
// queries: the flag is still false then, and re-entering the same call_once would not return.
void init_cpu_info() {
  std::call_once(g_init_once, &InitOnce);
}

// The capped value, as for the other feature queries: 0 can mean that the environment hides the
// set although the processor has it.
int cpu_has_avx() {
  return Info().features.avx;
}
int cpu_has_fma() {
  return Info().features.fma;
}
int cpu_has_xop() {
  return Info().features.xop;
}
int cpu_has_f16c() {
  return Info().features.f16c;
}
int cpu_has_avx2() {
  return Info().features.avx2;
}
int cpu_has_avx512() {
  return Info().features.avx512;
}
int cpu_has_avx512_bf16() {
  return Info().features.avx512_bf16;
}
int cpu_feature_query_off() {
  return 0;
}
int cpu_count() {
  return Info().cpu_count;
}
int cpu_physical_core_count() {
  return Info().physical_core_count;
}
int cpu_default_thread_count() {
  return default_thread_count(Info());
}
int ReturnZero() {
  return 0;
}
int current_thread_index() {
  return ReturnZero();
}
int cpu_l2_cache_size() {
  return Info().l2_cache_size;
}
IsaLevel cpu_isa_level() {
  return isa_level_of(Info().features);
}

// parse_isa_level compares against these strings, so they are also the accepted values of the cap
// variable; renaming one changes what users must set.
const char* isa_level_name(IsaLevel level) {
  switch (level) {
    case IsaLevel::kSse2:
      return "sse2";
    case IsaLevel::kAvx:
      return "avx";
    case IsaLevel::kFma:
      return "fma";
    case IsaLevel::kAvx2:
      return "avx2";
    case IsaLevel::kAvx512:
      return "avx512";
  }
  // Reached only by a value outside the enumeration, for instance one cast from an integer.
  return "sse2";
}

// The extractor calls this with its configured mode before a CPU pass and with 0 after it,
// ignoring the result, so an unsupported mode is logged on each such extract while the pass still
// runs.
int set_denormals_mode(int mode) {
  if (mode >= 0 && mode <= 3)
    return 0;
  vexa_log(kLogError, "denormals_zero %d not supported", mode);
  return -1;
}

}  // namespace vexa
}  // namespace mirava
