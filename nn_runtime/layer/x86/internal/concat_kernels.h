// The packed-axis and 1-D joins of the x86 Concat classes, written once and
// instantiated by each level's class with its output packings:
//
//   return concat_x86::forward(*this, bottoms, tops, opt, kLadder,
//                              lanes::moves_of<Concat_avx>());
//
// The top's packing U is the first of the ladder that divides the joined
// scalar count (1 with packing off). Along the packed axis the bottoms are
// joined at the finest packing a among them: a bottom in a is one block
// copy, a wider one is split into a-lane elements. When a is U they land in
// the top itself; when a is below U they land in a scratch blob from
// `temp_alloc`, which repack_mat then turns into the top.
// The walk is baseline code (defined with the SSE2 class); each level
// hands it its lane moves.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONCAT_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONCAT_KERNELS_H_

#include <vector>

#include "nn_runtime/layer/concat.h"
#include "nn_runtime/layer/x86/internal/lane_moves.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace concat_x86 {

// The forward of an x86 Concat class.
int forward(const Concat& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt,
            const int* ladder,
            const LaneMoves& moves);

}  // namespace concat_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONCAT_KERNELS_H_
