/*
 * Computes the matrix product one output value at a time, as a dot product of a row of A and a
 * column of B added to the scaled C. load_param must run before load_model, which uses its sizes
 * and flags to read the constant operands; forward then takes each operand from a weight or from a
 * bottom. It checks that the shapes agree, rearranges A and B where needed so that both are walked
 * along consecutive floats, and settles C's broadcast type before the loops. The gemm_shape
 * helpers hold the shape rules it relies on.
 */
#include "nn_runtime/layer/gemm.h"

#include <cstdint>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace gemm_shape {

int rows_of(const Mat& m) {
  const int p = m.packing > 0 ? m.packing : 1;
  if (m.dims == 1)
    return 1;
  return (m.dims == 3 ? m.c : m.h) * p;
}

// Rows of a 3-D blob are its channels, which start cstep apart; cstep can exceed w, so w 3 with
// cstep 4 puts row 2 at element 8, not 6.
int row_stride_of(const Mat& m) {
  return m.dims == 3 ? static_cast<int>(m.cstep) : m.w;
}

// The 1-D test for N precedes the one for M, so for a square result a vector of that length counts
// per column, not per row. Packed rows are unfolded first: h 2 at packing 4 is compared as 8.
int broadcast_type_of(const Mat& c, int M, int N) {
  const int p = c.packing > 0 ? c.packing : 1;
  if (c.dims == 2) {
    const int h = c.h * p;
    if (c.w == N && h == 1)
      return 4;
    if (c.w == N && h == M)
      return 3;
    if (c.w == 1 && h == M)
      return 2;
    return 0;
  }
  if (c.dims == 1) {
    const int w = c.w * p;
    if (w == N)
      return 4;
    if (w == M)
      return 1;
  }
  return 0;
}

bool c_covers(const Mat& c, int type, int M, int N) {
  if (c.data == nullptr || c.empty())
    return type < 0 || type > 4;
  const int p = c.packing > 0 ? c.packing : 1;
  // Scalars that lie densely from the start: a 3-D or 4-D C is read as its
  // first channel only.
  const int64_t dense = c.dims <= 2 ? static_cast<int64_t>(c.w) * c.h * p
                                    : static_cast<int64_t>(c.w) * c.h * c.d * (c.c == 1 ? p : 1);
  switch (type) {
    case 0:
      return dense >= 1;
    case 1:
    case 2:
      return dense >= M;
    case 3:
      // forward finds a full matrix's values at m·N + n, so the shape must match exactly; a value
      // count alone would accept a wrong row length.
      return c.dims == 2 && c.w == N && c.h * p == M;
    case 4:
      return dense >= N;
    default:
      return true;
  }
}

void repack_with(const Mat& src,
                 Mat& dst,
                 int packing,
                 const NetOptions& opt,
                 Allocator* allocator) {
  NetOptions with_allocator = opt;
  with_allocator.blob_alloc = allocator;
  repack_mat(src, dst, packing, with_allocator);
}

}  // namespace gemm_shape

namespace {

// A(m, k) of the row form from the stored operand (packing 1).
struct GemmPlainMatrix {
  const float* data;
  int64_t stride;
  bool transposed;
  // With stride 3, at(1, 2) reads element 1·3 + 2 = 5 as stored, or 2·3 + 1 = 7 when transposed.
  float at(int row, int col) const {
    return transposed ? data[col * stride + row] : data[row * stride + col];
  }
};

// load_model loads on exactly 1 while forward treats any non-zero flag as constant, so a 2 let
// through would make forward use a weight that was never loaded.
bool gemm_flag_ok(int value, const char* name) {
  if (value == 0 || value == 1)
    return true;
  vexa_log(kLogError, "%s %d is unsupported, must be 0 or 1", name, value);
  return false;
}

}  // namespace

Gemm::Gemm()
    : alpha(1.f),
      beta(1.f),
      transA(0),
      transB(0),
      constantA(0),
      constantB(0),
      constantC(0),
      constantM(0),
      constantN(0),
      constantK(0),
      constant_broadcast_type_C(0),
      output_rows_as_channels(0),
      output_packing(0),
      unused_param_13(0),
      output_transposed(0),
      fixed_TILE_M(0),
      fixed_TILE_N(0),
      fixed_TILE_K(0) {}

Gemm::~Gemm() = default;

int Gemm::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 1.f);
  beta = pd.get_float(1, 1.f);
  transA = pd.get_int(2, 0);
  transB = pd.get_int(3, 0);
  constantA = pd.get_int(4, 0);
  constantB = pd.get_int(5, 0);
  constantC = pd.get_int(6, 0);
  constantM = pd.get_int(7, 0);
  constantN = pd.get_int(8, 0);
  constantK = pd.get_int(9, 0);
  constant_broadcast_type_C = pd.get_int(10, 0);
  output_rows_as_channels = pd.get_int(11, 0);
  output_packing = pd.get_int(12, 0);
  unused_param_13 = pd.get_int(13, 0);
  output_transposed = pd.get_int(14, 0);
  fixed_TILE_M = pd.get_int(20, 0);
  fixed_TILE_N = pd.get_int(21, 0);
  fixed_TILE_K = pd.get_int(22, 0);

  if (constantA == 1 && (constantM == 0 || constantK == 0)) {
    vexa_log(kLogError, "constantM and constantK must be non-zero when constantA enabled");
    return -1;
  }
  if (constantB == 1 && (constantN == 0 || constantK == 0)) {
    vexa_log(kLogError, "constantN and constantK must be non-zero when constantB enabled");
    return -1;
  }
  if (constantC == 1 && (constant_broadcast_type_C < -1 || constant_broadcast_type_C > 4)) {
    vexa_log(kLogError, "constant_broadcast_type_C must be -1 or 0~4 when constantC enabled");
    return -1;
  }
  // Values no model means, after the described checks; negative constant
  // sizes are not among them: they load as an empty operand (-100) or go
  // unused.
  if (!gemm_flag_ok(constantA, "constantA") || !gemm_flag_ok(constantB, "constantB") ||
      !gemm_flag_ok(constantC, "constantC"))
    return -1;
  if (output_packing != 0 && output_packing != 1 && output_packing != 4 && output_packing != 8 &&
      output_packing != 16) {
    vexa_log(kLogError, "output_packing %d is unsupported", output_packing);
    return -1;
  }
  if (constantC == 1) {
    // With C constant, the one of A and B that is not constant is the only bottom.
    if (constantA + constantB == 1)
      single_blob_io = true;
    return 0;
  }
  // With both operands constant, only C can arrive as a bottom. If just one is constant, an
  // optional C makes the number of bottoms one or two, so the flag stays as it was.
  if (constantA == 1 && constantB == 1)
    single_blob_io = true;
  return 0;
}

int Gemm::load_model(ModelBin& mb) {
  // The tagged encoding may deliver int8 values; the product reads floats.
  auto loaded = [](const Mat& m) {
    if (m.data == nullptr || m.empty())
      return -100;
    if (m.elemsize != 4u) {
      vexa_log(kLogError, "Gemm constant operand of element size %d is unsupported",
               static_cast<int>(m.elemsize));
      return -1;
    }
    return 0;
  };
  // The operands are read from the model in the order A, B, C; another order would take one
  // operand's values for another's. The width comes first in the shape, so a transposed A is M
  // wide and K high, as forward expects.
  if (constantA == 1) {
    weight_A = transA ? mb.load(constantM, constantK, 0) : mb.load(constantK, constantM, 0);
    if (int r = loaded(weight_A))
      return r;
  }
  if (constantB == 1) {
    weight_B = transB ? mb.load(constantK, constantN, 0) : mb.load(constantN, constantK, 0);
    if (int r = loaded(weight_B))
      return r;
  }
  if (constantC == 1 && constant_broadcast_type_C != -1) {
    switch (constant_broadcast_type_C) {
      case 0:
        weight_C = mb.load(1, 0);
        break;
      case 1:
        weight_C = mb.load(constantM, 0);
        break;
      case 2:
        weight_C = mb.load(1, constantM, 0);
        break;
      case 3:
        weight_C = mb.load(constantN, constantM, 0);
        break;
      // Type 4, the only one left after load_param's range check: one row of N values.
      default:
        weight_C = mb.load(constantN, 1, 0);
        break;
    }
    if (int r = loaded(weight_C))
      return r;
  }
  return 0;
}

int Gemm::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  std::vector<Mat> bottoms(1, bottom_blob);
  std::vector<Mat> tops(1, top_blob);
  const int result = forward(bottoms, tops, opt);
  // The other forward creates the output in the vector's Mat, so it has to be handed back here.
  top_blob = tops[0];
  return result;
}

int Gemm::forward(const std::vector<Mat>& bottom_blobs,
                  std::vector<Mat>& top_blobs,
                  const NetOptions& opt) const {
  using gemm_shape::row_stride_of;
  using gemm_shape::rows_of;
  const size_t operand_bottoms = (constantA ? 0 : 1) + (constantB ? 0 : 1);
  if (bottom_blobs.size() < operand_bottoms || top_blobs.empty()) {
    vexa_log(kLogError, "Gemm needs %d bottoms, got %d", static_cast<int>(operand_bottoms),
             static_cast<int>(bottom_blobs.size()));
    return -1;
  }
  const Mat& A = constantA ? weight_A : bottom_blobs[0];
  const Mat& B = constantB ? weight_B : bottom_blobs[constantA ? 0 : 1];
  const int M = transA ? A.w : rows_of(A);
  const int K = transA ? rows_of(A) : A.w;
  const int N = transB ? rows_of(B) : B.w;
  // B may hold more than K values per column: the product reads its first K.
  // A bottom A beside a constant B has the K of the constant (as the x86
  // classes, whose B tiles are packed for it, need).
  if (constantB && !constantA && K != constantK) {
    vexa_log(kLogError, "Gemm K of A %d differs from constantK %d", K, constantK);
    return -1;
  }
  const int KB = transB ? B.w : rows_of(B);
  if (KB < K) {
    vexa_log(kLogError, "Gemm B holds %d values of K, fewer than the %d of A", KB, K);
    return -1;
  }

  Mat C;
  int broadcast = -1;
  if (constantC) {
    C = weight_C;
    broadcast = constant_broadcast_type_C;
    if (!gemm_shape::c_covers(C, broadcast, M, N)) {
      vexa_log(kLogError, "Gemm constant C of broadcast type %d does not fit %d x %d", broadcast, M,
               N);
      return -1;
    }
  } else if (bottom_blobs.size() == operand_bottoms + 1) {
    // C is taken only when there is exactly one bottom beyond the operands; a shape that matches
    // no rule gets type 0 and contributes its first value.
    C = bottom_blobs[operand_bottoms];
    broadcast = gemm_shape::broadcast_type_of(C, M, N);
  }
  if (C.data == nullptr || C.empty())
    broadcast = -1;

  // Row forms: A′ holds M rows of K values, B′ N rows of K values.
  const size_t elemsize = 4u;
  GemmPlainMatrix a_rows{static_cast<const float*>(A.data), row_stride_of(A), transA != 0};
  // The flag is inverted for B: the rows wanted are the columns of B, so the stored matrix needs
  // turning when transB is not set.
  GemmPlainMatrix b_rows{static_cast<const float*>(B.data), row_stride_of(B), transB == 0};
  Mat a_copy;
  Mat b_copy;
  // Each output value walks a row of A′, so a transposed A is copied once into dense rows of K;
  // read in place, it would need a jump of one stride for every k.
  if (transA && M > 0 && K > 0) {
    a_copy.create(K, M, elemsize, opt.temp_alloc);
    if (a_copy.empty())
      return -100;
    float* out = static_cast<float*>(a_copy.data);
    for (int m = 0; m < M; m++)
      for (int k = 0; k < K; k++)
        out[static_cast<int64_t>(m) * K + k] = a_rows.at(m, k);
    a_rows = {out, K, false};
  }
  if (!transB && N > 0 && K > 0) {
    // Only the first K of B's KB rows are copied.
    b_copy.create(K, N, elemsize, opt.temp_alloc);
    if (b_copy.empty())
      return -100;
    float* out = static_cast<float*>(b_copy.data);
    for (int n = 0; n < N; n++)
      for (int k = 0; k < K; k++)
        out[static_cast<int64_t>(n) * K + k] = b_rows.at(n, k);
    b_rows = {out, K, false};
  }

  Mat& top = top_blobs[0];
  const int out_w = output_transposed ? M : N;
  const int out_h = output_transposed ? N : M;
  if (output_rows_as_channels)
    top.create(out_w, 1, out_h, elemsize, opt.blob_alloc);
  else
    top.create(out_w, out_h, elemsize, opt.blob_alloc);
  if (top.data == nullptr || top.empty())
    return -100;
  // Taken from the created top: with rows as channels, the rows lie cstep apart, which can be more
  // than out_w.
  const int64_t out_stride = row_stride_of(top);
  float* out = static_cast<float*>(top.data);
  const float* c = static_cast<const float*>(C.data);

  for (int m = 0; m < M; m++) {
    // With K 0 there is no product: the pointers stay null, the inner loop does not run and only
    // C's term is left.
    const float* a = K > 0 ? a_rows.data + m * a_rows.stride : nullptr;
    for (int n = 0; n < N; n++) {
      float sum = 0.f;
      switch (broadcast) {
        case 0:
          sum = c[0] * beta;
          break;
        case 1:
        case 2:
          sum = c[m] * beta;
          break;
        case 3:
          sum = c[static_cast<int64_t>(m) * N + n] * beta;
          break;
        case 4:
          sum = c[n] * beta;
          break;
        default:
          break;
      }
      const float* b = K > 0 ? b_rows.data + n * b_rows.stride : nullptr;
      for (int k = 0; k < K; k++)
        sum += a[k] * b[k];
      // alpha scales C's term as well: with beta 0.5, a C value of 4, a dot product of 3 and alpha
      // 2, the result is (2 + 3)·2 = 10.
      const float value = sum * alpha;
      if (output_transposed)
        out[n * out_stride + m] = value;
      else
        out[m * out_stride + n] = value;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
