/*
 * Multiplies two operands of rank 1 to 4, the second optionally stored transposed, and broadcasts
 * stacks of matrices over planes and channels. forward checks the shapes, creates the top, cuts
 * operands and top into 2-D views and calls product once per pair of matrices. Its first branch
 * takes pairs with a vector or with both ranks at most 2, the second does the broadcasting. One
 * MatMulProducts lives for the whole forward call and carries the transposed B from one product to
 * the next.
 */
#include "nn_runtime/layer/matmul.h"

#include <algorithm>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// A non-owning 2-D view of w × h floats at `data`.
Mat matmul_view(const float* data, int w, int h, Allocator* allocator) {
  // The constructor makes a 1-D blob, which the next lines reshape. The const_cast lets operands
  // and output share this helper; product writes through `out` alone, and operand views must stay
  // read-only.
  Mat view(w, const_cast<float*>(data), 4u, allocator);
  view.dims = 2;
  view.h = h;
  view.cstep = static_cast<size_t>(w) * h;
  return view;
}

// An operand as a stack of matrices: matrix (q, z) starts at
// q·channel_step + z·plane_step.
struct MatMulStack {
  const float* data;
  int w, h, d, c;
  size_t plane_step, channel_step;
  const float* at(int q, int z) const {
    // An extent of 1 ignores its index, which is how broadcasting repeats a matrix: with c = 1 and
    // d = 3, at(0, 2) and at(1, 2) both give data + 2·plane_step.
    return data + (c == 1 ? 0 : q * channel_step) + (d == 1 ? 0 : z * plane_step);
  }
};

// `rank4`: a rank-3 operand's channels become planes (the larger rank is 4).
MatMulStack matmul_stack(const Mat& m, bool rank4) {
  MatMulStack s{static_cast<const float*>(m.data), m.w, m.h, 1, 1, 0, 0};
  if (m.dims == 3) {
    // Beside a rank-4 operand, a rank-3 one of 5 channels counts as d = 5, c = 1, so its five
    // matrices repeat for every channel of the other. They lie cstep apart in memory, hence
    // plane_step is cstep here and not w·h.
    if (rank4) {
      s.d = m.c;
      s.plane_step = m.cstep;
    } else {
      s.c = m.c;
      s.channel_step = m.cstep;
    }
  } else if (m.dims == 4) {
    s.d = m.d;
    s.c = m.c;
    s.plane_step = static_cast<size_t>(m.w) * m.h;
    s.channel_step = m.cstep;
  }
  return s;
}

}  // namespace

MatMul::MatMul() : transpose_b(0) {
  single_blob_io = false;
  supports_in_place = false;
}

MatMul::~MatMul() = default;

int MatMul::load_param(const ParamDict& pd) {
  transpose_b = pd.get_int(0, 0);
  return 0;
}

// Each output value is the dot product of two runs of K consecutive floats. B is therefore turned
// into rows of K first, unless transpose_b says it is stored that way or it is a vector, whose
// single column is consecutive already.
int MatMul::product(const Mat& a,
                    const Mat& b,
                    Mat& out,
                    MatMulProducts& products,
                    const NetOptions& opt) const {
  const int K = a.w;
  const int M = a.h;
  const int N = transpose_b ? b.h : b.w;
  const float* pa = static_cast<const float*>(a.data);
  float* po = static_cast<float*>(out.data);
  // Row j of Bᵗ holds the K factors of output column j.
  const float* bt = static_cast<const float*>(b.data);
  if (!transpose_b && !products.b_vector) {
    // The data pointer tells which slice b_rows holds. One B against 8 matrices of A is transposed
    // once and reused 7 times; only the latest slice is remembered.
    if (products.transposed_slice != b.data) {
      // Cleared before the create, so that a failed allocation leaves no pointer claiming that
      // b_rows holds a slice.
      products.transposed_slice = nullptr;
      products.b_rows.create(K, N, a.elemsize, opt.temp_alloc);
      if (products.b_rows.empty())
        return -100;
      float* rows = static_cast<float*>(products.b_rows.data);
      for (int k = 0; k < K; k++)
        for (int j = 0; j < N; j++)
          rows[static_cast<size_t>(j) * K + k] = bt[static_cast<size_t>(k) * N + j];
      products.transposed_slice = b.data;
    }
    bt = static_cast<const float*>(products.b_rows.data);
  }
  for (int i = 0; i < M; i++) {
    const float* row = pa + static_cast<size_t>(i) * K;
    for (int j = 0; j < N; j++) {
      const float* column = bt + static_cast<size_t>(j) * K;
      float sum = 0.f;
      for (int k = 0; k < K; k++)
        sum += row[k] * column[k];
      po[static_cast<size_t>(i) * N + j] = sum;
    }
  }
  return 0;
}

int MatMul::forward(const std::vector<Mat>& bottom_blobs,
                    std::vector<Mat>& top_blobs,
                    const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty()) {
    vexa_log(kLogError, "MatMul %s: needs two inputs and a top", name.c_str());
    return -1;
  }
  const Mat& A = bottom_blobs[0];
  const Mat& B = bottom_blobs[1];
  Mat& top = top_blobs[0];
  const int a = A.dims;
  const int b = B.dims;
  const int larger = std::max(a, b);
  const bool known = (a >= 1 && b >= 1 && larger <= 2) || larger == 3 || larger == 4;
  if (!known) {
    vexa_log(kLogError, "impossible matmul %d %d", a, b);
    return -1;
  }
  // An empty operand (rank 0) beside one of rank 3 or 4: the broadcast has
  // no output to make.
  if (a < 1 || b < 1)
    return -100;
  if (A.elemsize != 4u || A.packing != 1 || B.elemsize != 4u || B.packing != 1) {
    vexa_log(kLogError, "MatMul %s: operands must be plain fp32 blobs", name.c_str());
    return -1;
  }
  Allocator* out_alloc = opt.blob_alloc;
  const int K = A.w;
  // B as the gemm takes it: a vector is one row of factors (N = 1).
  const bool b_vector = b == 1;
  // Stored plain, B is N wide and K high; transposed, K wide and N high. An A 4 wide and 2 high
  // with a plain B 3 wide and 4 high gives K = b_k = 4, N = 3 and a top 3 wide and 2 high.
  const int b_k = b_vector ? B.w : (transpose_b ? B.w : B.h);
  const int N = b_vector ? 1 : (transpose_b ? B.h : B.w);
  if (b_k != K) {
    vexa_log(kLogError, "MatMul %s: contraction extents %d and %d differ", name.c_str(), K, b_k);
    return -1;
  }
  // A vector B becomes one row of K when transpose_b is set and a column of K when it is not, so
  // product finds N = 1 either way.
  auto b_matrix = [&](const float* data) {
    if (b_vector)
      return transpose_b ? matmul_view(data, K, 1, nullptr) : matmul_view(data, 1, K, nullptr);
    return transpose_b ? matmul_view(data, K, N, nullptr) : matmul_view(data, N, K, nullptr);
  };
  const float* pa = static_cast<const float*>(A.data);
  const float* pb = static_cast<const float*>(B.data);
  MatMulProducts products;
  products.b_vector = b_vector;

  if (larger <= 2 || a == 1 || b == 1) {
    // One matrix per product: A's rows (one row for a vector A) against B.
    const MatMulStack as = matmul_stack(A, larger == 4);
    const MatMulStack bs = matmul_stack(B, larger == 4);
    const int M = a == 1 ? 1 : A.h;
    // A vector operand leaves no dimension of its own in the top. Two vectors give one value; a
    // rank-4 A with M = 6, d = 3 and c = 2 times a vector gives (6, 3, 2).
    if (a == 1 && b == 1) {
      top.create(1, 4u, out_alloc);
    } else if (a <= 2 && b <= 2) {
      if (a == 2 && b == 2)
        top.create(N, M, 4u, out_alloc);
      else
        top.create(a == 1 ? N : M, 4u, out_alloc);
    } else if (a == 1) {
      if (b == 3)
        top.create(N, B.c, 4u, out_alloc);
      else
        top.create(N, B.d, B.c, 4u, out_alloc);
    } else {
      if (a == 3)
        top.create(M, A.c, 4u, out_alloc);
      else
        top.create(M, A.d, A.c, 4u, out_alloc);
    }
    if (top.empty())
      return -100;
    float* out = static_cast<float*>(top.data);
    // The stack side (rows 5 and 6) walks its matrices channel by channel.
    const bool stack_b = a == 1 && b >= 3;
    const bool stack_a = b == 1 && a >= 3;
    const MatMulStack& stack = stack_b ? bs : as;
    const int outer = (stack_a || stack_b) ? stack.c : 1;
    const int inner = (stack_a || stack_b) ? stack.d : 1;
    // With a stack on one side the other is a vector, so N or M is 1 and each product yields
    // out_len consecutive values.
    const int out_len = stack_b ? N : M;
    for (int q = 0; q < outer; q++) {
      for (int z = 0; z < inner; z++) {
        float* dst = out;
        if (stack_a || stack_b) {
          // A 2-D top belongs to a rank-3 stack, where z stays 0 and each channel fills one row.
          // In a 3-D top, q picks the channel and z the row: with out_len = 6, matrix (1, 2)
          // starts at cstep + 12.
          dst = top.dims == 2 ? out + static_cast<size_t>(q) * out_len
                              : out + q * top.cstep + static_cast<size_t>(z) * out_len;
        }
        Mat view = matmul_view(dst, N, M, out_alloc);
        const Mat am = matmul_view(stack_a ? as.at(q, z) : pa, K, M, nullptr);
        const Mat bm = b_matrix(stack_b ? bs.at(q, z) : pb);
        const int code = product(am, bm, view, products, opt);
        if (code != 0)
          return code;
      }
    }
    return 0;
  }

  // Broadcast of planes and channels.
  const bool rank4 = larger == 4;
  const MatMulStack as = matmul_stack(A, rank4);
  const MatMulStack bs = matmul_stack(B, rank4);
  const int M = A.h;
  // Extents must be equal or one of them 1, which makes the larger the output extent. Planes 3 and
  // 1 with channels 1 and 2 give D = 3, C = 2 and six products.
  if ((as.d != bs.d && as.d != 1 && bs.d != 1) || (as.c != bs.c && as.c != 1 && bs.c != 1)) {
    vexa_log(kLogError, "MatMul %s: broadcast extents %d x %d and %d x %d do not match",
             name.c_str(), as.c, as.d, bs.c, bs.d);
    return -1;
  }
  const int D = std::max(as.d, bs.d);
  const int C = std::max(as.c, bs.c);
  if (rank4)
    top.create(N, M, D, C, 4u, out_alloc);
  else
    top.create(N, M, C, 4u, out_alloc);
  if (top.empty())
    return -100;
  float* out = static_cast<float*>(top.data);
  for (int q = 0; q < C; q++) {
    // Planes run fastest, so a B with one plane per channel keeps the same data pointer through a
    // whole channel and is transposed once for it.
    for (int z = 0; z < D; z++) {
      // Matrices within a channel of the top lie N·M floats apart, channels cstep apart. For a
      // rank-3 top D is 1 and z adds nothing.
      Mat view = matmul_view(out + q * top.cstep + static_cast<size_t>(z) * N * M, N, M, out_alloc);
      const Mat am = matmul_view(as.at(q, z), K, M, nullptr);
      const Mat bm = b_matrix(bs.at(q, z));
      const int code = product(am, bm, view, products, opt);
      if (code != 0)
        return code;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
