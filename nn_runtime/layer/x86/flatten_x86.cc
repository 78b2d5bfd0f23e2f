// Flatten, SSE2 (the baseline): packings 4 out; also the counts of the
// blocks every level transposes.
#include "nn_runtime/layer/x86/flatten_x86.h"

#include <atomic>
#include <cstdint>

#include "nn_runtime/layer/x86/internal/flatten_kernels.h"

namespace mirava {
namespace vexa {
namespace {

std::atomic<int64_t> g_blocks_transposed[4];

}  // namespace

int64_t flatten_blocks_transposed(FlattenBlocks kind) {
  return g_blocks_transposed[static_cast<int>(kind)].load(std::memory_order_relaxed);
}

namespace flatten {

void add_flatten_blocks(FlattenBlocks kind, int64_t blocks) {
  if (blocks > 0)
    g_blocks_transposed[static_cast<int>(kind)].fetch_add(blocks, std::memory_order_relaxed);
}

}  // namespace flatten

namespace sse2 {
namespace {

constexpr flatten::Packings kPackings = {{4, 0}, {8, 0}};

}  // namespace

Flatten_sse2::Flatten_sse2() {
  supports_packing = true;
}

Flatten_sse2::~Flatten_sse2() = default;

int Flatten_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (flatten::is_int8(*this, bottom_blob))
    return forward_int8(bottom_blob, top_blob, opt);
  return flatten::forward<4>(*this, bottom_blob, top_blob, opt, kPackings.fp32);
}

int Flatten_sse2::forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return flatten::forward<4>(*this, bottom_blob, top_blob, opt, kPackings.int8);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
