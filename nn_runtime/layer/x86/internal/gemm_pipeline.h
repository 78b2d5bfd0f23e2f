// The driver of the x86 Gemm classes, written once and compiled in the
// baseline: the tile grid, create_pipeline's packing of constant operands
// and forward's tile loops. It reaches a level's packers, kernel and
// transposed output only through GemmX86Routines, so it holds no code of
// any instruction set above SSE2.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_PIPELINE_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_PIPELINE_H_

#include <cstdint>
#include <vector>

#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

// A level's tile kernel (gemm_x86.h's gemm_tile_kernel).
using GemmTileKernelFn = void (*)(const float*,
                                  const float*,
                                  const Mat&,
                                  float*,
                                  Mat&,
                                  int,
                                  int,
                                  int,
                                  int,
                                  int,
                                  int,
                                  int,
                                  bool);

// A level's routines, as the driver calls them.
struct GemmX86Routines {
  int v;
  // Output and type-3 C packings the class chooses, largest first; 0 ends.
  int packings[4];
  void (*pack_a)(const Mat&, float*, int, int, int, int);
  void (*pack_a_transposed)(const Mat&, float*, int, int, int, int);
  void (*pack_b)(const Mat&, float*, int, int, int, int);
  void (*pack_b_transposed)(const Mat&, float*, int, int, int, int);
  GemmTileKernelFn kernel;
  void (*unpack_transposed)(const float*, Mat&, int, int, int, int);
  void (*choose_tiles)(int, int, int, int, int, int, int, int&, int&, int&);
};

// create_pipeline and the multi-blob forward of an x86 Gemm class, whose
// fields past Gemm's are passed in.
int gemm_x86_create_pipeline(const GemmX86Routines& r,
                             Gemm& layer,
                             int& load_time_threads,
                             Mat& packed_A_tiles,
                             Mat& packed_B_tiles,
                             Mat& prepared_C,
                             const NetOptions& opt);
int gemm_x86_forward(const GemmX86Routines& r,
                     const Gemm& layer,
                     int load_time_threads,
                     const Mat& packed_A_tiles,
                     const Mat& packed_B_tiles,
                     const Mat& prepared_C,
                     const std::vector<Mat>& bottom_blobs,
                     std::vector<Mat>& top_blobs,
                     const NetOptions& opt);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_PIPELINE_H_
