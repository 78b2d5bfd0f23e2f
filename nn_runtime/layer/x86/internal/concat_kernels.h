// The packed-axis and 1-D joins of the x86 Concat classes, written once and
// instantiated by each level's class with its output packings:
//
//   return concat_x86::forward(*this, bottoms, tops, opt, kLadder,
//                              lanes::moves_of<Concat_avx>());
//
// The top's packing U is the first of the ladder that divides the joined
// scalar count (1 with packing off). A bottom in U at a whole top group is
// one block copy, a wider one is split into the top's groups, and a finer
// one is written into them run of lanes by run of lanes: no scratch blob
// and no repacking.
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
