/*
 * Fills the runtime's option record with its defaults and derives per-layer copies with some
 * switches turned off. The copy, move and destruction members are defaulted out of line here, and
 * mask_options edits its own copy, so the caller's record stays unchanged.
 */
#include "nn_runtime/net_options.h"

#include "nn_runtime/cpu.h"

namespace mirava {
namespace vexa {

// The thread count and reserved_h come from cpu.h queries at construction; the other listed values
// are constants. opencl_cache_dir is left to its own constructor and so starts empty.
NetOptions::NetOptions()
    : release_intermediates(true),
      num_threads(cpu_default_thread_count()),
      blob_alloc(nullptr),
      temp_alloc(nullptr),
      spin_wait_time(20),
      winograd_conv(true),
      gemm_conv(true),
      int8_inference(true),
      use_gpu_blobs(false),
      use_opencl_compute(false),
      opencl_tune(false),
      bf16_storage(false),
      reserved_a(true),
      fp16_storage(true),
      reserved_b(true),
      reserved_c(true),
      reserved_d(true),
      reserved_e(false),
      packing_layout(true),
      reserved_block{},
      denormals_mode(3),
      local_pools(true),
      reserved_f(true),
      reserved_g(true),
      winograd_variant_1(true),
      winograd_variant_2(true),
      winograd_variant_3(true),
      reserved_h(cpu_feature_query_off() != 0),
      reserved_i(true),
      reserved_j(true) {}

NetOptions::NetOptions(const NetOptions& other) = default;
NetOptions::NetOptions(NetOptions&& other) noexcept = default;
NetOptions& NetOptions::operator=(const NetOptions& other) = default;
NetOptions& NetOptions::operator=(NetOptions&& other) noexcept = default;
NetOptions::~NetOptions() = default;

NetOptions mask_options(const NetOptions& options, int feature_mask) {
  NetOptions masked = options;
  // The bits are tested independently and add up: mask 66 (2 + 64) clears reserved_a, fp16_storage
  // and winograd_conv and leaves the rest as copied.
  if (feature_mask & kMaskReservedB)
    masked.reserved_b = false;
  if (feature_mask & kMaskFp16Storage) {
    masked.reserved_a = false;
    masked.fp16_storage = false;
  }
  if (feature_mask & kMaskBf16Storage)
    masked.bf16_storage = false;
  if (feature_mask & kMaskReservedCde) {
    masked.reserved_c = false;
    masked.reserved_d = false;
    masked.reserved_e = false;
  }
  if (feature_mask & kMaskGpuBlobs) {
    masked.use_gpu_blobs = false;
    masked.reserved_block[5] = false;
    masked.reserved_block[6] = false;
  }
  if (feature_mask & kMaskGemmConv)
    masked.gemm_conv = false;
  if (feature_mask & kMaskWinogradConv)
    masked.winograd_conv = false;
  // Unlike the other bits, this one replaces a number, whatever count was set before.
  if (feature_mask & kMaskSingleThread)
    masked.num_threads = 1;
  return masked;
}

}  // namespace vexa
}  // namespace mirava
