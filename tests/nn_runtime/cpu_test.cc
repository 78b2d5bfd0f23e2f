#include "nn_runtime/cpu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nn_runtime/internal/cpu_info.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

namespace fs = std::filesystem;

// Leaf 1 ECX bits for XSAVE, OSXSAVE and AVX. AVX also needs the OS to save the ymm registers,
// which the XCR0 value in each case states separately.
constexpr uint32_t kOsAvxBits = (1u << 26) | (1u << 27) | (1u << 28);
// Leaf 7 EBX bits for the F, DQ, CD, BW and VL parts of AVX-512.
constexpr uint32_t kAvx512Bits = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);

TEST(CpuFeaturesTest, DecodesCpuidWords) {
  struct Case {
    const char* name;
    CpuidRegisters registers;
    CpuFeatures expected;
  };
  // Register values run in this order: highest basic leaf, leaf 1 ECX, leaf 7 EBX, leaf 7 subleaf
  // 1 EAX, highest extended leaf, leaf 0x80000001 ECX, XCR0. An XCR0 of 0x7 includes the ymm state
  // (bit 2), 0x3 lacks it, and 0xE7 adds the three zmm and mask bits 5 to 7. Expected values are
  // positional too: avx, fma, xop, f16c, avx2, avx512, avx512_bf16.
  const Case kCases[] = {
      {"nothing", {}, {}},
      {"avx fma f16c avx2",
       {7, kOsAvxBits | (1u << 12) | (1u << 29), 1u << 5, 0, 0, 0, 0x7},
       {1, 1, 0, 1, 1, 0, 0}},
      // FMA needs leaf 7 to exist.
      {"highest leaf 6", {6, kOsAvxBits | (1u << 12), 0, 0, 0, 0, 0x7}, {1, 0, 0, 0, 0, 0, 0}},
      // The OS does not save the ymm state: no AVX at all.
      {"no ymm state", {7, kOsAvxBits | (1u << 12), 1u << 5, 0, 0, 0, 0x3}, {}},
      {"avx512 with zmm state",
       {7, kOsAvxBits | (1u << 12) | (1u << 29), kAvx512Bits | (1u << 5), 1u << 5, 0, 0, 0xE7},
       {1, 1, 0, 1, 1, 1, 1}},
      // BF16 does not need the zmm state; AVX-512 does, and all five parts.
      {"avx512 without zmm state",
       {7, kOsAvxBits, kAvx512Bits, 1u << 5, 0, 0, 0x7},
       {1, 0, 0, 0, 0, 0, 1}},
      {"avx512 without VL",
       {7, kOsAvxBits, kAvx512Bits & ~(1u << 31), 0, 0, 0, 0xE7},
       {1, 0, 0, 0, 0, 0, 0}},
      {"xop", {1, 0, 0, 0, 0x80000001u, 1u << 11, 0}, {0, 0, 1, 0, 0, 0, 0}},
      {"xop leaf missing", {1, 0, 0, 0, 0x80000000u, 1u << 11, 0}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CpuFeatures f = decode_cpu_features(c.registers);
    EXPECT_EQ(f.avx, c.expected.avx);
    EXPECT_EQ(f.fma, c.expected.fma);
    EXPECT_EQ(f.xop, c.expected.xop);
    EXPECT_EQ(f.f16c, c.expected.f16c);
    EXPECT_EQ(f.avx2, c.expected.avx2);
    EXPECT_EQ(f.avx512, c.expected.avx512);
    EXPECT_EQ(f.avx512_bf16, c.expected.avx512_bf16);
  }
}

TEST(CpuFeaturesTest, CapClearsLevelsAbove) {
  const CpuFeatures all{1, 1, 1, 1, 1, 1, 1};
  const std::pair<const char*, IsaLevel> kCases[] = {{"sse2", IsaLevel::kSse2},
                                                     {"avx", IsaLevel::kAvx},
                                                     {"fma", IsaLevel::kFma},
                                                     {"avx2", IsaLevel::kAvx2},
                                                     {"avx512", IsaLevel::kAvx512}};
  for (const auto& [name, level] : kCases) {
    SCOPED_TRACE(name);
    IsaLevel parsed;
    ASSERT_TRUE(parse_isa_level(name, &parsed));
    EXPECT_EQ(parsed, level);
    EXPECT_STREQ(isa_level_name(level), name);
    // Starting from every feature, the capped set must land exactly on the requested level, so
    // this catches a cap that clears too much as well as one that clears too little.
    EXPECT_EQ(isa_level_of(cap_cpu_features(all, level)), level);
  }
  IsaLevel parsed;
  // Names are matched case-sensitively, and an empty name is rejected rather than read as some
  // default level.
  EXPECT_FALSE(parse_isa_level("AVX", &parsed));
  EXPECT_FALSE(parse_isa_level("", &parsed));
  // Without F16C the FMA-level kernels (compiled with -mf16c) may not run.
  CpuFeatures no_f16c = all;
  // One missing feature drops the level below FMA even though the fma, avx2 and avx512 fields are
  // still 1.
  no_f16c.f16c = 0;
  EXPECT_EQ(isa_level_of(no_f16c), IsaLevel::kAvx);
}

// What this processor reports through CPUID agrees with the kernel's view.
TEST(CpuFeaturesTest, AgreesWithProcCpuinfo) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // Only the first such line is used.
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::string word;
      while (words >> word)
        flags.insert(word);
      break;
    }
  }
  if (flags.empty())
    GTEST_SKIP() << "no flags in /proc/cpuinfo";
  // Gives 1 only when all the names are present, as an int to match the feature fields it is
  // compared with.
  auto has = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (!flags.count(name))
        return 0;
    }
    return 1;
  };
  const CpuFeatures f = decode_cpu_features(read_cpuid_registers());
  EXPECT_EQ(f.avx, has({"avx"}));
  EXPECT_EQ(f.fma, has({"avx", "fma"}));
  EXPECT_EQ(f.f16c, has({"f16c"}));
  EXPECT_EQ(f.avx2, has({"avx", "avx2"}));
  EXPECT_EQ(f.avx512, has({"avx512f", "avx512dq", "avx512cd", "avx512bw", "avx512vl"}));
  // BF16 is paired with avx rather than the AVX-512 parts, matching the decoding case in which it
  // survives without the zmm state.
  EXPECT_EQ(f.avx512_bf16, has({"avx", "avx512_bf16"}));
  EXPECT_EQ(f.xop, has({"xop"}));
  // A cap set in the environment may make the cpu_has functions report less than the raw registers
  // do, so they are compared only without one.
  if (!std::getenv("MIRAVA_VEXA_ISA_CAP")) {
    EXPECT_EQ(cpu_has_avx(), f.avx);
    EXPECT_EQ(cpu_has_fma(), f.fma);
    EXPECT_EQ(cpu_has_f16c(), f.f16c);
    EXPECT_EQ(cpu_has_avx2(), f.avx2);
    EXPECT_EQ(cpu_has_avx512(), f.avx512);
    EXPECT_EQ(cpu_has_avx512_bf16(), f.avx512_bf16);
    EXPECT_EQ(cpu_has_xop(), f.xop);
  }
  EXPECT_EQ(cpu_feature_query_off(), 0);
  EXPECT_GE(cpu_physical_core_count(), 1);
  EXPECT_GE(cpu_default_thread_count(), 1);
  EXPECT_GT(cpu_l2_cache_size(), 0);
}

// The worker index that picks a channel of the kernels' per-worker scratch:
// every layer runs on its caller's thread, which is worker 0, whichever
// thread that is.
TEST(CpuInfoTest, EveryThreadIsWorkerZero) {
  EXPECT_EQ(current_thread_index(), 0);
  int other = -1;
  std::thread([&other] { other = current_thread_index(); }).join();
  EXPECT_EQ(other, 0);
}

// A fake /proc/cpuinfo and /sys/devices/system/cpu in a temporary folder.
class FakeSysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder after the running test keeps tests of this fixture apart, and removing it
    // first discards files left by an interrupted run.
    root_ = fs::path(::testing::TempDir()) /
            ("vexa_sysfs_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys");
    // The list is static and outlives each fixture object, so messages from the previous test must
    // be dropped here.
    lines_.clear();
    set_log_callback(&Capture);
  }
  void TearDown() override {
    set_log_callback(nullptr);
    fs::remove_all(root_);
  }

  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // gather reads it. An existing file is replaced, which lets tests rewrite one value and gather
    // again.
    std::ofstream(path) << text;
  }
  void WriteProcessors(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += "processor\t: " + std::to_string(i) + "\nflags\t\t: fpu\n\n";
    Write("cpuinfo", text);
  }
  void WriteCpu(int cpu, const std::string& file, const std::string& text) {
    Write("sys/cpu" + std::to_string(cpu) + "/" + file, text);
  }
  void WriteCache(int cpu,
                  int index,
                  int level,
                  const char* type,
                  const char* size,
                  const char* map) {
    const std::string dir = "cache/index" + std::to_string(index) + "/";
    WriteCpu(cpu, dir + "level", std::to_string(level) + "\n");
    WriteCpu(cpu, dir + "type", std::string(type) + "\n");
    WriteCpu(cpu, dir + "size", std::string(size) + "\n");
    WriteCpu(cpu, dir + "shared_cpu_map", std::string(map) + "\n");
  }
  CpuInfo Gather(const CpuFeatures& features = {}) {
    return gather_cpu_info((root_ / "cpuinfo").string(), (root_ / "sys").string(), features);
  }
  std::string Sys() const { return (root_ / "sys").string(); }

  // Static because it is registered as a plain function pointer with no object to pass, which is
  // also why the list it fills is static. Messages are cut at 255 characters.
  static void Capture(int, const char* format, va_list args) {
    char line[256];
    std::vsnprintf(line, sizeof(line), format, args);
    lines_.push_back(line);
  }
  static std::vector<std::string> lines_;
  fs::path root_;
};
std::vector<std::string> FakeSysfsTest::lines_;

TEST_F(FakeSysfsTest, CountsProcessors) {
  CpuInfo info = Gather();  // no cpuinfo at all
  EXPECT_EQ(info.cpu_count, 1);
  WriteProcessors(1);
  EXPECT_EQ(Gather().cpu_count, 1);
  // Lines are read 1023 characters at a time: the rest of a longer line is
  // read as a line of its own, and counts when it begins with "processor".
  Write("cpuinfo", "processor : 0\nflags : " + std::string(1023 - 8, 'x') + "processor\nflags : " +
                       std::string(1022 - 8, 'x') + "processor\nprocessor : 1\n");
  // The first long line is 8 + 1015 = 1023 characters before its "processor", so the next read
  // starts on that word and counts. The second has 1022, so the "p" is consumed by the first read
  // and "rocessor" does not count. With the two ordinary lines that makes 3.
  EXPECT_EQ(Gather().cpu_count, 3);
}

// No topology and no frequency files, as on a container: every cpu is its
// own core and big, and nothing divides by a zero core count.
TEST_F(FakeSysfsTest, WithoutSysfsFilesEveryCpuIsABigCore) {
  WriteProcessors(4);
  const CpuInfo info = Gather();
  EXPECT_EQ(info.cpu_count, 4);
  EXPECT_EQ(info.physical_core_count, 4);
  EXPECT_EQ(info.big_cores.count(), 4u);
  EXPECT_EQ(default_thread_count(info), 4);
  // With no cache files and no features passed in, the smallest default applies.
  EXPECT_EQ(info.l2_cache_size, 65536);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FakeSysfsTest, SiblingsFoldIntoPhysicalCores) {
  WriteProcessors(8);
  for (int cpu = 0; cpu < 8; ++cpu) {
    char siblings[8];
    // Pairs cpu n with n + 4: cpus 1 and 5 both write 22, that is bits 1 and 5. Eight cpus thus
    // give four distinct masks and four cores.
    std::snprintf(siblings, sizeof(siblings), "%x\n", (1 << (cpu % 4)) | (1 << (cpu % 4 + 4)));
    WriteCpu(cpu, "topology/thread_siblings", siblings);
  }
  const CpuInfo info = Gather();
  EXPECT_EQ(info.physical_core_count, 4);
  EXPECT_EQ(default_thread_count(info), 4);
}

TEST_F(FakeSysfsTest, FastestCpusAreBig) {
  WriteProcessors(8);
  for (int cpu = 0; cpu < 8; ++cpu) {
    WriteCpu(cpu, "cpufreq/cpuinfo_max_freq", cpu < 4 ? "1800000\n" : "2400000\n");
    WriteCpu(cpu, "topology/core_cpus_list", std::to_string(cpu) + "\n");
  }
  const CpuInfo info = Gather();
  // The midpoint of 1800000 and 2400000 is 2100000, so only cpus 4 to 7 are above it, giving bits
  // 4 to 7. The default thread count then covers just those four cores.
  EXPECT_EQ(info.big_cores.to_ulong(), 0xF0ul);
  EXPECT_EQ(default_thread_count(info), 4);

  // Equal frequencies: all big.
  for (int cpu = 0; cpu < 8; ++cpu)
    WriteCpu(cpu, "cpufreq/cpuinfo_max_freq", "2000000\n");
  EXPECT_EQ(default_thread_count(Gather()), 8);
}

TEST_F(FakeSysfsTest, FrequencySources) {
  WriteProcessors(4);
  // The largest first number of time_in_state wins over later sources.
  Write("sys/cpufreq/stats/cpu0/time_in_state", "300000 12\n1200000 5\n");
  // Must lose to the 1200000 above: at 100, cpu 0 would fall under the midpoint and its bit would
  // be clear.
  WriteCpu(0, "cpufreq/cpuinfo_max_freq", "100\n");
  WriteCpu(1, "cpufreq/stats/time_in_state", "600000 1\n");
  WriteCpu(2, "cpufreq/cpuinfo_max_freq", "garbage\n");  // logged, -1
  WriteCpu(3, "cpufreq/cpuinfo_max_freq", "1100000\n");
  // A cpu sharing its core with a sibling is big whatever its frequency.
  WriteCpu(1, "topology/thread_siblings_list", "1,5\n");
  const CpuInfo info = Gather();
  // max 1200000, min -1, mid 599999: cpus 0, 1 (siblings) and 3.
  EXPECT_EQ(info.big_cores.to_ulong(), 0xBul);
  // The 0 is the number of values fscanf converted from "garbage". Sources that are simply absent
  // log nothing.
  EXPECT_EQ(lines_, std::vector<std::string>{"fscanf cpuinfo_max_freq error 0"});
}

TEST_F(FakeSysfsTest, CacheShareOfACore) {
  WriteProcessors(8);
  for (int cpu = 0; cpu < 8; ++cpu) {
    // Cpus 0 and 1 share the value 3 and form one core. The others write 20 to 70, which serve
    // only as distinct values, making each its own core.
    WriteCpu(cpu, "topology/thread_siblings", cpu < 2 ? "3\n" : std::to_string(cpu * 10) + "\n");
  }
  struct Case {
    const char* name;
    const char* size;
    const char* map;
    int expected;
  };
  const Case kCases[] = {
      {"two threads of one core", "1024K", "03", 1048576},
      {"four cores", "1024K", "0x3c", 262144},
      {"private", "48K", "1", 49152},
      {"share rounded up to 4K", "1000K", "00000000,0000001c", 344064},  // 333K -> 336K
  };
  // The size is divided by the number of cores in the map, not threads: 03 is one core, so 1024K
  // stays whole, while 0x3c covers cpus 2 to 5, four cores, giving 256K.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Two level 1 entries come first, so the lookup has to go by the level file and not by the
    // index number.
    WriteCache(0, 0, 1, "Data", "32K", "1");
    WriteCache(0, 1, 1, "Instruction", "32K", "1");
    WriteCache(0, 2, 2, "Unified", c.size, c.map);
    EXPECT_EQ(cache_size_of_level(Sys(), 0, 2, 8), c.expected);
  }
  EXPECT_EQ(cache_size_of_level(Sys(), 0, 3, 8), 0);  // no level 3
  // The files of the last case are still in place, so the gathered value is its 336K.
  EXPECT_EQ(Gather().l2_cache_size, 344064);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FakeSysfsTest, CacheWithoutTopologyOrWithBadFiles) {
  WriteProcessors(4);
  // Shared by four cpus whose siblings are unknown: each counts as a core.
  WriteCache(0, 0, 2, "Unified", "2048K", "f");
  // 2048K over four cores is 512K.
  EXPECT_EQ(cache_size_of_level(Sys(), 0, 2, 4), 524288);
  // A mask naming only cpus beyond the count still divides by one.
  WriteCache(0, 0, 2, "Unified", "2048K", "f0");
  EXPECT_EQ(cache_size_of_level(Sys(), 0, 2, 4), 2097152);
  WriteCache(0, 0, 2, "Unified", "big", "1");
  EXPECT_EQ(cache_size_of_level(Sys(), 0, 2, 4), 0);
  EXPECT_EQ(lines_, std::vector<std::string>{"fscanf cache_size_K error 0"});
  // Unknown size: the default follows the instruction sets.
  CpuFeatures avx512;
  // The unreadable size stays on file for the gathers below, so each falls back to a default: 1M
  // with AVX-512, 256K with AVX2, 128K with AVX.
  avx512.avx512 = 1;
  EXPECT_EQ(Gather(avx512).l2_cache_size, 1048576);
  CpuFeatures avx2;
  avx2.avx2 = 1;
  EXPECT_EQ(Gather(avx2).l2_cache_size, 262144);
  CpuFeatures avx;
  avx.avx = 1;
  EXPECT_EQ(Gather(avx).l2_cache_size, 131072);
}

// Uses the fixture for its log capture, not its files. Modes 0 to 3 are accepted silently; 4, the
// first value past them, returns -1 and logs one message.
TEST_F(FakeSysfsTest, DenormalsModes) {
  for (int mode = 0; mode <= 3; ++mode)
    EXPECT_EQ(set_denormals_mode(mode), 0);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(set_denormals_mode(4), -1);
  EXPECT_EQ(lines_, std::vector<std::string>{"denormals_zero 4 not supported"});
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
