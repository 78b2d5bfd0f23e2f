// The calling worker's channel of a per-worker scratch Mat, a scratch made
// with one channel per thread of the count a kernel plans for. Each kernel
// asks the worker index of the query its layer names, ReturnZero or
// current_thread_index (nn_runtime/cpu.h; the one is the other's body), and
// works in that channel:
//
//   Mat top_tile;  // (size, 1, thread_count)
//   float* sums = static_cast<float*>(worker_channel(top_tile, ReturnZero()).data);
//
// The kernels run on the calling thread, whose index is 0, so the channel is
// always the first; the scratch keeps its planned channel count all the same.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_WORKER_SCRATCH_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_WORKER_SCRATCH_H_

#include <cstddef>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

// Channel `worker` as a 2-D Mat of one row (the parent's w and elemsize); it
// shares the storage and holds no reference.
VEXA_ISA_INLINE Mat worker_channel(const Mat& per_worker, int worker) {
  Mat view(per_worker.w,
           static_cast<unsigned char*>(per_worker.data) +
               static_cast<size_t>(worker) * per_worker.cstep * per_worker.elemsize,
           per_worker.elemsize, per_worker.allocator);
  view.dims = 2;
  return view;
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_WORKER_SCRATCH_H_
