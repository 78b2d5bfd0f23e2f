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
//   piece: one run of lanes of one group into one group of another packing
//     (where neither split nor merge lines up).
//   pack_rows / unpack_rows: four plain rows into (out of) four lanes of
//     a packed group, by transposes.
//   gather / scatter: the runs of lanes of one destination element taken
//     from (given to) several groups at once, so that each element is
//     written (read) whole in one pass rather than run by run.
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
  // For each of `positions` elements, `part_bytes` from src + x·src_element
  // to dst + x·dst_element: one group's lanes into another group's.
  void (*piece)(const unsigned char* src,
                size_t src_element,
                unsigned char* dst,
                size_t dst_element,
                size_t positions,
                size_t part_bytes);
  // For each of `positions` elements, `count` runs of `part_bytes`, run k
  // from runs[k] + x·src_element to dst + x·dst_element + k·part_bytes.
  void (*gather)(const unsigned char* const* runs,
                 size_t src_element,
                 unsigned char* dst,
                 size_t dst_element,
                 size_t positions,
                 size_t part_bytes,
                 int count);
  // The inverse: run k from src + x·src_element + k·part_bytes to
  // runs[k] + x·dst_element.
  void (*scatter)(const unsigned char* src,
                  size_t src_element,
                  unsigned char* const* runs,
                  size_t dst_element,
                  size_t positions,
                  size_t part_bytes,
                  int count);
  // Four plain rows into four 32-bit lanes of a packed group (lanes l of
  // the elements at dst + x·dst_element from rows[l] + 4·x), and back.
  void (*pack_rows)(const unsigned char* const* rows,
                    unsigned char* dst,
                    size_t dst_element,
                    size_t positions);
  void (*unpack_rows)(const unsigned char* src,
                      size_t src_element,
                      unsigned char* const* rows,
                      size_t positions);
};

// The first of `ladder` (widest first, ending at 1) that divides `extent`
// with packing on; 1 otherwise.
int ladder_packing(int extent, bool packing_on, const int* ladder);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LANE_MOVES_H_
