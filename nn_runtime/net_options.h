// The option record of the neural-network runtime. Every net holds one, every
// extractor copies its net's record when it is made, and every layer call
// gets one masked by the layer's feature mask.
//
//   NetOptions opt;            // defaults; num_threads from the processor
//   opt.num_threads = 2;       // change between construction and load_param
//   NetOptions layer_opt = mask_options(opt, feature_mask);
//
// A plain value: copying copies the string and the two allocator pointers,
// which are not owned. Threads: like any value; no locking of its own.
#ifndef NN_RUNTIME_NET_OPTIONS_H_
#define NN_RUNTIME_NET_OPTIONS_H_

#include <string>

namespace mirava {
namespace vexa {

class Allocator;

class NetOptions {
 public:
  NetOptions();
  // Copies, moves and destruction are defined in net_options.cc, not inline:
  // the kernels of the instruction-set objects copy and destroy options, and
  // an inline member (the string's copy with it) would be compiled there with
  // that level's instructions as a copy the linker may give every caller.
  NetOptions(const NetOptions& other);
  NetOptions(NetOptions&& other) noexcept;
  NetOptions& operator=(const NetOptions& other);
  NetOptions& operator=(NetOptions&& other) noexcept;
  ~NetOptions();

  // The extractor releases a blob once its consumer has run and lets
  // in-place layers work in place.
  bool release_intermediates;
  int num_threads;
  // Allocator of blobs; null means the aligned heap.
  Allocator* blob_alloc;
  // Allocator of scratch buffers inside layers.
  Allocator* temp_alloc;
  int spin_wait_time;
  // Convolution paths: Winograd for 3x3 stride-1 kernels, im2col-GEMM.
  bool winograd_conv;
  bool gemm_conv;
  bool int8_inference;
  bool use_gpu_blobs;
  bool use_opencl_compute;
  bool opencl_tune;
  // Folder of the OpenCL tune and program caches; empty means none.
  std::string opencl_cache_dir;
  bool bf16_storage;
  bool reserved_a;
  // Layers may keep half-precision data when the processor has F16C.
  bool fp16_storage;
  bool reserved_b;
  bool reserved_c;
  bool reserved_d;
  bool reserved_e;
  // Layers may work on packed blobs (packing 4, 8 or 16).
  bool packing_layout;
  bool reserved_block[8];
  // Denormals mode set around a CPU extract (see set_denormals_mode).
  int denormals_mode;
  // The net makes its own pool allocators when none is set.
  bool local_pools;
  bool reserved_f;
  bool reserved_g;
  // Convolution layers take the Winograd path only when one of these is set.
  bool winograd_variant_1;
  bool winograd_variant_2;
  bool winograd_variant_3;
  bool reserved_h;
  bool reserved_i;
  bool reserved_j;
};

// Bits of a layer's feature mask; each switches options off for that layer.
enum FeatureMaskBit : int {
  kMaskReservedB = 1,
  kMaskFp16Storage = 2,
  kMaskBf16Storage = 4,
  kMaskReservedCde = 8,
  kMaskGpuBlobs = 16,
  kMaskGemmConv = 32,
  kMaskWinogradConv = 64,
  kMaskSingleThread = 128,
};

// A copy of `options` with the set bits of `feature_mask` applied. A bit
// only clears: a switch that is false stays false.
NetOptions mask_options(const NetOptions& options, int feature_mask);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_NET_OPTIONS_H_
