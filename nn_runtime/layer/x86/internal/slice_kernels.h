// The forward of the x86 Slice classes, written once and instantiated by
// each level's class with its top packings (widest first, ending at 1):
//
//   return slice_x86::forward<Slice_avx>(*this, bottoms, tops, opt, kLadder);
//
// Along the packed axis (w of 1-D, h of 2-D, c of 3-D and 4-D) every top
// takes the first packing of the ladder that divides its size with packing
// on, else 1. The bottom is converted once, by repack_mat, to the finest
// top packing when it is packed more widely; a top in that packing is then
// one block copy and a wider one interleaves consecutive groups of it.
// Cuts along any other axis keep the bottom's packing.
// The walk is baseline code (defined with the SSE2 class); each level
// hands it its lane moves.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_SLICE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_SLICE_KERNELS_H_

#include <algorithm>
#include <cstring>
#include <vector>

#include "nn_runtime/layer/slice.h"
#include "nn_runtime/layer/x86/internal/lane_moves.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace slice_x86 {

int forward(const Slice& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt,
            const int* ladder,
            const LaneMoves& moves);

}  // namespace slice_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_SLICE_KERNELS_H_
