// The lane moves of one instruction-set level, handed to the shared
// (baseline) walks of the x86 Concat, Reshape and Slice classes: the walks
// decide what goes where, the level's moves copy the lane groups with its
// vector width. Made by lanes::moves_of<Self>() (lane_groups.h) in the
// level's file.
//
//   split: each element of `groups` source groups (packed rows or channels,
//     `src_stride` bytes apart) becomes `ratio` destination elements of
//     `part_bytes`, source group y going to destination groups
//     y·ratio … y·ratio + ratio − 1.
//   merge: the inverse; destination group t gathers source groups
//     t·ratio … t·ratio + ratio − 1, lanes side by side.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LANE_MOVES_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LANE_MOVES_H_

#include <cstddef>

namespace mirava {
namespace vexa {

struct LaneMoves {
  using Move = void (*)(const unsigned char* src,
                        size_t src_stride,
                        int ratio,
                        unsigned char* dst,
                        size_t dst_stride,
                        int groups,
                        size_t positions,
                        size_t part_bytes);
  Move split;
  Move merge;
};

// The first of `ladder` (widest first, ending at 1) that divides `extent`
// with packing on; 1 otherwise.
int ladder_packing(int extent, bool packing_on, const int* ladder);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LANE_MOVES_H_
