// The GridSample x86 classes' shared part: the sampling table (one record
// per output point, in output order, of the element offsets a point reads
// and the fractions between them) and the forward frame that builds it once
// and runs a level's kernel over every channel. Baseline code, used by every
// level (the builders need nothing wider than 128 bits).
//
// Records (32-bit words; an offset counts floats from a channel's start to
// a packed element, −1 for an element outside the input):
//   bilinear 2-D: 4 offsets (x0,y0) (x1,y0) (x0,y1) (x1,y1), fx, fy;
//   nearest 2-D and 3-D: 1 offset;
//   bicubic 2-D: fx, fy, then 16 offsets, rows y−1 … y+2 of columns x−1 … x+2;
//   trilinear 3-D: 8 offsets (the z0 plane, then z1), fx, fy, fz.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_GRID_SAMPLE_TABLE_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_GRID_SAMPLE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn_runtime/layer/grid_sample.h"

namespace mirava {
namespace vexa {
namespace grid_sample_x86 {

enum RecordKind { kBilinear2d = 0, kNearest = 1, kBicubic2d = 2, kTrilinear3d = 3 };

// Words per record of each kind.
int record_words(RecordKind kind);

// One channel: `points` records of `table` read from `in` (a channel start)
// into `out` (the top channel's start), one packed element per point.
using Kernel =
    void (*)(const float* in, float* out, const int32_t* table, size_t points, RecordKind kind);

// The level's kernels by packing; null for a packing the level lacks.
struct Kernels {
  Kernel packing1;
  Kernel packing4;
  Kernel packing8;
  Kernel packing16;
};

// The table builders: `grid` at packing 1 in the layout `planar_grid`
// gives, `table` with room for one record per output point.
void build_bilinear2d_offsets(const Mat& bottom,
                              const Mat& grid,
                              Mat& table,
                              int planar_grid,
                              int padding_mode,
                              bool align_corners);
void build_nearest2d_offsets(const Mat& bottom,
                             const Mat& grid,
                             Mat& table,
                             int planar_grid,
                             int padding_mode,
                             bool align_corners);
void build_bicubic2d_offsets(const Mat& bottom,
                             const Mat& grid,
                             Mat& table,
                             int planar_grid,
                             int padding_mode,
                             bool align_corners);
void build_trilinear3d_offsets(const Mat& bottom,
                               const Mat& grid,
                               Mat& table,
                               int planar_grid,
                               int padding_mode,
                               bool align_corners);
void build_nearest3d_offsets(const Mat& bottom,
                             const Mat& grid,
                             Mat& table,
                             int planar_grid,
                             int padding_mode,
                             bool align_corners);

// The whole forward: checks, output, table, then `kernels` per channel.
int forward(const GridSample& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt,
            const Kernels& kernels);

}  // namespace grid_sample_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_GRID_SAMPLE_TABLE_H_
