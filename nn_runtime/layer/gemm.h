// Gemm: result = alpha × (beta × C + op(A) · op(B)) on 32-bit float blobs.
// A is M × K (stored K × M when transA is set), B is K × N (stored N × K
// when transB is set), and C is broadcast to M × N by its broadcast type:
// -1 none, 0 one scalar, 1 and 2 one value per row, 3 a full M × N matrix,
// 4 one value per column. Each of A, B and C is a bottom or a constant
// operand loaded by load_model (constantA, constantB, constantC).
//
//   bottoms: A unless constantA, B unless constantB, then an optional C
//   (only when constantC is 0); one top.
//
// This generic class is the reference computation on plain blobs; the x86
// classes (x86/gemm_x86.h) derive from it and replace create_pipeline and the
// multi-blob forward with the tiled product.
//
// Departures from the described layer (rows "Gemm" in docs/nn-runtime.md):
//   - load_model refuses a tagged constant operand whose elements are not
//     4-byte floats (-1, logged): int8 values were read as floats past the
//     weight's end.
//   - forward refuses too few bottoms (-1, logged): the second was indexed
//     unchecked.
//   - forward refuses a constant C that does not cover what its broadcast
//     type needs for the operands' M and N (-1, logged): a C loaded for
//     constantM was read past its end when a bottom A brought another M.
//
// Threads: after load_model, forward only reads the layer; any number may run
// at once.
// Ownership: the layer owns weight_A, weight_B and weight_C (shared Mats).
// Errors: load_param -1 with a logged message for a parameter a model file
// cannot mean (a constant operand without its sizes, a broadcast type out of
// range, flag values other than 0 and 1, an
// output_packing other than 0, 1, 4, 8, 16); load_model -100 when a constant
// operand loads empty; forward -1 when the operands do not fit together (too
// few bottoms, a B with fewer than K values per column, an A whose K is not
// constantK, a constant C smaller than its broadcast type needs) and -100
// when a blob cannot be allocated. A B with more than K values per column
// (longer rows under transB, more rows without) takes part with its first K.
#ifndef NN_RUNTIME_LAYER_GEMM_H_
#define NN_RUNTIME_LAYER_GEMM_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Gemm : public Layer {
 public:
  Gemm();
  ~Gemm() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  // Runs the multi-blob forward (through the virtual slot) on one bottom.
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  float alpha;
  float beta;
  int transA;
  int transB;
  int constantA;
  int constantB;
  int constantC;
  int constantM;
  int constantN;
  int constantK;
  int constant_broadcast_type_C;
  int output_rows_as_channels;
  int output_packing;
  // Parameter 13: stored, used by no class.
  int unused_param_13;
  int output_transposed;
  int fixed_TILE_M;
  int fixed_TILE_N;
  int fixed_TILE_K;
  Mat weight_A;
  Mat weight_B;
  Mat weight_C;
};

namespace gemm_shape {

// Rows of an operand blob as the net hands it: c for dims 3, else h, times
// the packing (a packed blob holds `packing` rows per element). A 1-D blob is
// one row.
int rows_of(const Mat& m);
// Elements from one stored row (or packed row) to the next.
int row_stride_of(const Mat& m);
// The broadcast type of a bottom C of plain shape by the shape rules (the
// first match wins): 2-D w N h 1 → 4, 2-D w N h M → 3, 2-D w 1 h M → 2,
// 1-D w N → 4, 1-D w M → 1, anything else → 0. The packing is folded in.
int broadcast_type_of(const Mat& c, int M, int N);
// True when C (in any packing) holds every value its broadcast type reads for
// an M × N result: type 0 one value, 1 and 2 M values, 3 an M × N matrix as
// 2-D w N, 4 N values.
bool c_covers(const Mat& c, int type, int M, int N);
// repack_mat with the result's storage from `allocator` (null: the heap).
void repack_with(const Mat& src,
                 Mat& dst,
                 int packing,
                 const NetOptions& opt,
                 Allocator* allocator);

}  // namespace gemm_shape

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_GEMM_H_
