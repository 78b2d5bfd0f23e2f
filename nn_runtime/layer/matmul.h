// MatMul: the matrix product of A (bottom 0) and B (bottom 1) over A's
// innermost axis, broadcast over the outer axes. K = A.w; a rank-2 slice of
// B is K × N, or N × K with transpose_b. Ranks, first match wins: 1·1 the
// dot product (rank 1, w 1); 2·2 the product (N, M); 1·2 A as a row (N);
// 2·1 B as a column (M); 1·(3, 4) A against each matrix of B's stack; (3,
// 4)·1 each matrix of A's stack times B as a column; a larger rank of 4 or
// 3 broadcasts planes and channels (an extent of 1 repeats), a rank-3
// operand lining up with the planes of a rank-4 one.
//
//   bottoms: A, B (fp32, packing 1). One top (fp32, packing 1).
//
// Parameters: 0 transpose_b. The generic class computes every product as
// dot products of A's rows with the rows of Bᵗ (N × K): a B slice stored
// transposed is read in place, any other is transposed once per distinct
// slice into a copy from opt.temp_alloc (a vector B is its own row). The
// x86 classes (x86/matmul_x86.h) hand each 2-D product to a Gemm sub-layer
// that writes straight into views of the output and copy no operand.
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: forward -1 (with a log line) for a pair of ranks without a rule
// ("impossible matmul %d %d"), contraction extents that differ, broadcast
// extents that are both above 1 and unequal, or operands that are not
// plain fp32; -100 for an output (or, generic class, a transposed copy of
// B) that cannot be made (an empty operand beside one of rank 3 or 4 makes
// none).
#ifndef NN_RUNTIME_LAYER_MATMUL_H_
#define NN_RUNTIME_LAYER_MATMUL_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

// What the products of one forward share: the generic class's transposed
// copy of the B slice it last read.
struct MatMulProducts {
  // B is a vector, read as one row of K factors: nothing to transpose.
  bool b_vector = false;
  // The slice `b_rows` holds the transpose of (null: none yet).
  const void* transposed_slice = nullptr;
  Mat b_rows;
};

class MatMul : public Layer {
 public:
  MatMul();
  ~MatMul() override;

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  // One 2-D product into `out` (a view, w N, h M, allocator blob_alloc):
  // a is (w K, h M); b is (w N, h K), or (w K, h N) with transpose_b.
  // `products` lives for the forward's products. 0, or the code that stops
  // the forward.
  virtual int product(const Mat& a,
                      const Mat& b,
                      Mat& out,
                      MatMulProducts& products,
                      const NetOptions& opt) const;

  int transpose_b;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_MATMUL_H_
