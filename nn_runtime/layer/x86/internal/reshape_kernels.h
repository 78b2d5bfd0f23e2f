// The forward of the x86 Reshape classes, written once and instantiated by
// each level's class with its output packings (widest first, ending at 1):
//
//   return reshape_x86::forward<Reshape_avx>(*this, bottom, top, opt, kLadder);
//
// The output packing is the first of the ladder that divides the output's
// packed-axis extent (h of 2-D, c of 3-D and 4-D) with packing on, else 1.
// An output of the input's packing and packed extent shares the input's
// storage; any other is flattened to plain order and interleaved into the
// top. With permute the generic class runs on the unpacked input.
// The walk is baseline code (defined with the SSE2 class); each level
// hands it its lane moves.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_RESHAPE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_RESHAPE_KERNELS_H_

#include "nn_runtime/layer/reshape.h"
#include "nn_runtime/layer/x86/internal/lane_moves.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace reshape_x86 {

int forward(const Reshape& layer,
            const Mat& bottom_blob,
            Mat& top_blob,
            const NetOptions& opt,
            const int* ladder,
            const LaneMoves& moves);

}  // namespace reshape_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_RESHAPE_KERNELS_H_
