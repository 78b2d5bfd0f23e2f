/*
 * Checks the default values of NetOptions, what mask_options clears for each mask, and that a
 * copied record keeps its own values. The first two tests flatten a record into a name-to-text map
 * through one helper, so a single map comparison covers the listed fields and a failure shows the
 * differing names. A field left out of that helper goes unchecked, so a new option needs an entry
 * there and in the table of defaults. The tests share no state and can run in any order.
 */
#include "nn_runtime/net_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "nn_runtime/cpu.h"

namespace mirava {
namespace vexa {
namespace {

// Every field as a number (the string by its text), by name, so that a test
// can state exactly which fields a mask changes.
std::map<std::string, std::string> Fields(const NetOptions& o) {
  // Switches promote to int and read "1" or "0". Allocator pointers are written as decimal
  // addresses, so null reads "0" and 0x10 reads "16".
  std::map<std::string, std::string> f = {
      {"release_intermediates", std::to_string(o.release_intermediates)},
      {"num_threads", std::to_string(o.num_threads)},
      {"blob_alloc", std::to_string(reinterpret_cast<uintptr_t>(o.blob_alloc))},
      {"temp_alloc", std::to_string(reinterpret_cast<uintptr_t>(o.temp_alloc))},
      {"spin_wait_time", std::to_string(o.spin_wait_time)},
      {"winograd_conv", std::to_string(o.winograd_conv)},
      {"gemm_conv", std::to_string(o.gemm_conv)},
      {"int8_inference", std::to_string(o.int8_inference)},
      {"use_gpu_blobs", std::to_string(o.use_gpu_blobs)},
      {"use_opencl_compute", std::to_string(o.use_opencl_compute)},
      {"opencl_tune", std::to_string(o.opencl_tune)},
      {"opencl_cache_dir", o.opencl_cache_dir},
      {"bf16_storage", std::to_string(o.bf16_storage)},
      {"reserved_a", std::to_string(o.reserved_a)},
      {"fp16_storage", std::to_string(o.fp16_storage)},
      {"reserved_b", std::to_string(o.reserved_b)},
      {"reserved_c", std::to_string(o.reserved_c)},
      {"reserved_d", std::to_string(o.reserved_d)},
      {"reserved_e", std::to_string(o.reserved_e)},
      {"packing_layout", std::to_string(o.packing_layout)},
      {"denormals_mode", std::to_string(o.denormals_mode)},
      {"local_pools", std::to_string(o.local_pools)},
      {"reserved_f", std::to_string(o.reserved_f)},
      {"reserved_g", std::to_string(o.reserved_g)},
      {"winograd_variant_1", std::to_string(o.winograd_variant_1)},
      {"winograd_variant_2", std::to_string(o.winograd_variant_2)},
      {"winograd_variant_3", std::to_string(o.winograd_variant_3)},
      {"reserved_h", std::to_string(o.reserved_h)},
      {"reserved_i", std::to_string(o.reserved_i)},
      {"reserved_j", std::to_string(o.reserved_j)},
  };
  // Each element gets its own key, reserved_block0 to reserved_block7, so that a mask case can
  // name elements 5 and 6 alone. The literal bound has to match the length of the array.
  for (int i = 0; i < 8; ++i)
    f["reserved_block" + std::to_string(i)] = std::to_string(o.reserved_block[i]);
  return f;
}

TEST(NetOptionsTest, Defaults) {
  const NetOptions o;
  EXPECT_EQ(o.num_threads, cpu_default_thread_count());
  auto fields = Fields(o);
  // The thread count depends on the machine, so it is compared with cpu_default_thread_count()
  // above and taken out before the comparison with fixed text.
  fields.erase("num_threads");
  // Map equality compares names as well as values, so a name present on only one side fails too.
  const std::map<std::string, std::string> expected = {
      {"release_intermediates", "1"},
      {"blob_alloc", "0"},
      {"temp_alloc", "0"},
      {"spin_wait_time", "20"},
      {"winograd_conv", "1"},
      {"gemm_conv", "1"},
      {"int8_inference", "1"},
      {"use_gpu_blobs", "0"},
      {"use_opencl_compute", "0"},
      {"opencl_tune", "0"},
      {"opencl_cache_dir", ""},
      {"bf16_storage", "0"},
      {"reserved_a", "1"},
      {"fp16_storage", "1"},
      {"reserved_b", "1"},
      {"reserved_c", "1"},
      {"reserved_d", "1"},
      {"reserved_e", "0"},
      {"packing_layout", "1"},
      {"denormals_mode", "3"},
      {"local_pools", "1"},
      {"reserved_f", "1"},
      {"reserved_g", "1"},
      {"winograd_variant_1", "1"},
      {"winograd_variant_2", "1"},
      {"winograd_variant_3", "1"},
      {"reserved_h", "0"},
      {"reserved_i", "1"},
      {"reserved_j", "1"},
      {"reserved_block0", "0"},
      {"reserved_block1", "0"},
      {"reserved_block2", "0"},
      {"reserved_block3", "0"},
      {"reserved_block4", "0"},
      {"reserved_block5", "0"},
      {"reserved_block6", "0"},
      {"reserved_block7", "0"},
  };
  EXPECT_EQ(fields, expected);
}

// Each mask bit clears exactly its switches and nothing else; all the bits
// together clear their union. The record starts with every switch on so
// that a clear shows.
TEST(NetOptionsTest, MaskBitsClearOnlyTheirSwitches) {
  NetOptions base;
  // Any value but 1 would do: bit 128 sets the count to 1, and the change has to show.
  base.num_threads = 4;
  // Made-up addresses that this test only compares as numbers; being non-null, they would reveal a
  // mask that reset them.
  base.blob_alloc = reinterpret_cast<Allocator*>(0x10);
  base.temp_alloc = reinterpret_cast<Allocator*>(0x20);
  base.opencl_cache_dir = "/tmp/cl";
  // These are off by default, so they must be raised before a clear can be seen.
  base.use_gpu_blobs = base.use_opencl_compute = base.opencl_tune = true;
  base.bf16_storage = base.reserved_e = true;
  for (bool& b : base.reserved_block)
    b = true;
  // Differs from the default of 3, so a result built from a fresh record instead of from base
  // would fail.
  base.denormals_mode = 1;

  struct Case {
    int mask;
    // Holds only the fields that differ from base, with their text after masking.
    std::map<std::string, std::string> changed;
  };
  const Case kCases[] = {
      {0, {}},
      {1, {{"reserved_b", "0"}}},
      {2, {{"reserved_a", "0"}, {"fp16_storage", "0"}}},
      {4, {{"bf16_storage", "0"}}},
      {8, {{"reserved_c", "0"}, {"reserved_d", "0"}, {"reserved_e", "0"}}},
      {16, {{"use_gpu_blobs", "0"}, {"reserved_block5", "0"}, {"reserved_block6", "0"}}},
      {32, {{"gemm_conv", "0"}}},
      {64, {{"winograd_conv", "0"}}},
      {128, {{"num_threads", "1"}}},
      {0xFF,
       {{"reserved_b", "0"},
        {"reserved_a", "0"},
        {"fp16_storage", "0"},
        {"bf16_storage", "0"},
        {"reserved_c", "0"},
        {"reserved_d", "0"},
        {"reserved_e", "0"},
        {"use_gpu_blobs", "0"},
        {"reserved_block5", "0"},
        {"reserved_block6", "0"},
        {"gemm_conv", "0"},
        {"winograd_conv", "0"},
        {"num_threads", "1"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mask);
    // Rebuilt from base for each case, so no change carries over. For mask 2, reserved_a and
    // fp16_storage become "0" while num_threads stays "4".
    auto expected = Fields(base);
    // A misspelled name would be inserted as a new key and make the comparison fail.
    for (const auto& [name, value] : c.changed)
      expected[name] = value;
    EXPECT_EQ(Fields(mask_options(base, c.mask)), expected);
  }
  // Clearing never sets: a switch already off stays off.
  NetOptions off = base;
  // Mask 0 leaves bit 32 unset; code that assigned the switch from the inverted bit would turn
  // gemm_conv back on here.
  off.gemm_conv = false;
  EXPECT_FALSE(mask_options(off, 0).gemm_conv);
}

TEST(NetOptionsTest, CopyIsIndependent) {
  NetOptions net;
  // Taken before the edits below, which change one string and one number, so the copy must still
  // show the defaults for both.
  const NetOptions copy = net;
  net.opencl_cache_dir = "/data/cache";
  net.num_threads = 7;
  EXPECT_EQ(copy.opencl_cache_dir, "");
  EXPECT_EQ(copy.num_threads, cpu_default_thread_count());
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
