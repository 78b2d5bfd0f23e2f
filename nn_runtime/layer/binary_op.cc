/*
 * Computes one element-wise operation, either between two broadcast blobs or between a blob and a
 * constant. load_param picks the operation and the mode. In two-blob mode, forward hands the
 * bottoms to prepare, which lifts them to one rank, checks that they broadcast and creates the
 * top; binary_op_rows then fills it. In scalar mode, forward_in_place overwrites the blob channel
 * by channel and needs no preparation. The row loop makes no checks of its own, so it relies on
 * prepare having succeeded.
 */
#include "nn_runtime/layer/binary_op.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The same data seen as one unpacked row of `rank` dims.
Mat binary_op_row(const Mat& x, int rank) {
  Mat row(x);
  row.dims = rank;
  row.w = x.w * x.packing;
  row.h = 1;
  row.d = 1;
  row.c = 1;
  // Element size shrinks as w grows, so the byte count holds: w 4 at packing 4 and 16 bytes
  // becomes w 16 at packing 1 and 4 bytes.
  row.elemsize = x.elemsize / static_cast<size_t>(x.packing);
  row.packing = 1;
  row.cstep = static_cast<size_t>(row.w);
  return row;
}

// x (of fewer dims than `rank`) lifted against y, which has `rank` dims.
// Lengths are compared in values, so packed and unpacked operands line up
// alike. Empty when a reshape that must copy cannot allocate.
Mat binary_op_lift(const Mat& x, const Mat& y, int rank, Allocator* temp) {
  const int n = x.w * x.packing;
  if (x.dims == 1) {
    // The outer axis is tried first, so 5 values against a 5 by 5 blob go one per row, not along
    // w. When n is not the outer count the operand stays a row, whose width prepare then checks.
    const int outer = rank == 2 ? y.h * y.packing : y.c * y.packing;
    if (n != outer)
      return binary_op_row(x, rank);
    if (rank == 2)
      return x.reshape(1, x.w, temp);
    if (rank == 3)
      return x.reshape(1, 1, x.w, temp);
    return x.reshape(1, 1, 1, x.w, temp);
  }
  // A 2-D x of w 6 and h 8 becomes h 6 and c 8 at rank 3, or d 6 and c 8 at rank 4. The new w of 1
  // makes each value serve a whole output row.
  if (x.dims == 2)
    return rank == 3 ? x.reshape(1, x.w, x.h, temp) : x.reshape(1, 1, x.w, x.h, temp);
  return x.reshape(1, x.w, x.h, x.c, temp);
}

// The extent of axis k (0 w, 1 h, 2 d, 3 c) in values.
int binary_op_extent(const Mat& m, int k) {
  const int e[4] = {m.w, m.h, m.d, m.c};
  const int packed_axis = m.dims == 1 ? 0 : m.dims == 2 ? 1 : 3;
  return k == packed_axis ? e[k] * m.packing : e[k];
}

// Each output row is built from one row of a and one of b. A width of 1 gets step 0, so its single
// value is read again for every i; the other axes clamp the index, so an operand of h 2 under an
// output of h 4 supplies rows 0, 1, 1, 1. Both operands must hold unpacked floats with extents of
// at least 1, as a zero extent would clamp to index −1.
template <typename F>
void binary_op_rows(const Mat& a, const Mat& b, Mat& out, F f) {
  const int sa = a.w == 1 ? 0 : 1;
  const int sb = b.w == 1 ? 0 : 1;
  for (int q = 0; q < out.c; q++) {
    const float* ca = static_cast<const float*>(a.data) + std::min(q, a.c - 1) * a.cstep;
    const float* cb = static_cast<const float*>(b.data) + std::min(q, b.c - 1) * b.cstep;
    float* co = static_cast<float*>(out.data) + q * out.cstep;
    for (int z = 0; z < out.d; z++) {
      const float* pa = ca + static_cast<size_t>(std::min(z, a.d - 1)) * a.w * a.h;
      const float* pb = cb + static_cast<size_t>(std::min(z, b.d - 1)) * b.w * b.h;
      for (int y = 0; y < out.h; y++) {
        const float* ra = pa + static_cast<size_t>(std::min(y, a.h - 1)) * a.w;
        const float* rb = pb + static_cast<size_t>(std::min(y, b.h - 1)) * b.w;
        float* ro = co + (static_cast<size_t>(z) * out.h + y) * out.w;
        for (int i = 0; i < out.w; i++)
          ro[i] = f(ra[i * sa], rb[i * sb]);
      }
    }
  }
}

// A comparison with NaN is false, so x falls through: (NaN, 2) gives NaN and (2, NaN) gives 2.
// Swapping the operands would change that result.
float binary_op_max(float x, float y) {
  return y > x ? y : x;
}

float binary_op_min(float x, float y) {
  return y < x ? y : x;
}

template <typename F>
void binary_op_each(float* p, size_t n, F f) {
  for (size_t i = 0; i < n; i++)
    p[i] = f(p[i]);
}

}  // namespace

BinaryOp::BinaryOp() : op_type(kAdd), use_scalar(0), scalar_value(0.f) {
  single_blob_io = false;
  supports_in_place = false;
}

BinaryOp::~BinaryOp() = default;

// Lets a caller swap the operands and keep the result: 6 SUB 2 is 4, and RSUB with x 2 and y 6 is
// also 4. Applying it twice gives the first operation back.
int BinaryOp::reversed(int op) {
  switch (op) {
    case kSub:
      return kRSub;
    case kRSub:
      return kSub;
    case kDiv:
      return kRDiv;
    case kRDiv:
      return kDiv;
    case kPow:
      return kRPow;
    case kRPow:
      return kPow;
    case kAtan2:
      return kRAtan2;
    case kRAtan2:
      return kAtan2;
    default:
      return op;
  }
}

int BinaryOp::load_param(const ParamDict& pd) {
  op_type = pd.get_int(0, kAdd);
  use_scalar = pd.get_int(1, 0);
  scalar_value = pd.get_float(2, 0.f);
  // A wrong model would otherwise pass on a top that was never written.
  if (op_type < kAdd || op_type > kRAtan2) {
    vexa_log(kLogError, "BinaryOp op_type %d is not 0..11", op_type);
    return -1;
  }
  // Both flags follow the mode, since the constant form works on one blob through forward_in_place
  // and the other form needs two bottoms and a separate top.
  single_blob_io = use_scalar != 0;
  supports_in_place = use_scalar != 0;
  return 0;
}

int BinaryOp::prepare(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& opt,
                      Mat& a,
                      Mat& b,
                      Allocator* lift_alloc) const {
  // Must come before the indexing below, which reads bottoms 0 and 1, and before top_blobs[0] is
  // written.
  if (bottom_blobs.size() < 2 || top_blobs.empty()) {
    vexa_log(kLogError, "BinaryOp %s: %zu bottoms, two needed", name.c_str(), bottom_blobs.size());
    return -1;
  }
  a = bottom_blobs[0];
  b = bottom_blobs[1];
  if (a.empty() || b.empty() || a.dims < 1 || a.dims > 4 || b.dims < 1 || b.dims > 4) {
    vexa_log(kLogError, "BinaryOp %s: an operand is empty", name.c_str());
    return -1;
  }
  const int rank = std::max(a.dims, b.dims);
  if (a.dims < rank)
    a = binary_op_lift(a, b, rank, lift_alloc);
  else if (b.dims < rank)
    b = binary_op_lift(b, a, rank, lift_alloc);
  if (a.empty() || b.empty())
    return -100;
  // Along w every operand is 1 or the output's width (its rows are read
  // with a step of 0 or 1). Along h, d and c an extent between 1 and the
  // output's is read clamped: its last row, plane or channel serves every
  // later index.
  const int wa = binary_op_extent(a, 0);
  const int wb = binary_op_extent(b, 0);
  if (wa != wb && wa != 1 && wb != 1) {
    vexa_log(kLogError, "BinaryOp %s: widths %d and %d do not broadcast", name.c_str(), wa, wb);
    return -1;
  }
  // Compares bytes per scalar, so 16 bytes at packing 4 pairs with 4 bytes at packing 1, but not
  // with 2 bytes at packing 1.
  if (a.packing != b.packing && a.elemsize / a.packing != b.elemsize / b.packing) {
    vexa_log(kLogError, "BinaryOp %s: packings %d and %d do not pair", name.c_str(), a.packing,
             b.packing);
    return -1;
  }
  // Along the packed axis the kernels meet equal packings of equal extent,
  // or a packed operand and one value of an unpacked one; anything else
  // (a clamped packed extent, packings that differ) is clamped value by
  // value on unpacked copies, so that every class reads what the generic
  // one reads.
  const int packed_axis = rank == 1 ? 0 : rank == 2 ? 1 : 3;
  const int ea = binary_op_extent(a, packed_axis);
  const int eb = binary_op_extent(b, packed_axis);
  // Take a with 8 channels and b with 4, both at packing 4. Clamping whole elements would give
  // output channel 4 the value of b's channel 0, while clamping by value gives it channel 3. The
  // extents differ, so this pair is unpacked.
  const bool paired = (a.packing == b.packing && (a.packing == 1 || ea == eb)) ||
                      (a.packing == 1 && ea == 1) || (b.packing == 1 && eb == 1);
  if (!paired) {
    // The unpacked copies are scratch, so a changed copy of the options sends them to the
    // temporary allocator, while the top still comes from opt.blob_alloc.
    NetOptions scratch_opt = opt;
    scratch_opt.blob_alloc = opt.temp_alloc;
    for (Mat* m : {&a, &b}) {
      if (m->packing == 1)
        continue;
      Mat unpacked;
      const int code = repack_mat(*m, unpacked, 1, scratch_opt);
      if (code != 0 || unpacked.empty())
        return code != 0 ? code : -100;
      *m = unpacked;
    }
  }
  // Extents are in elements here. When a packed operand meets a single unpacked value, that value
  // has extent 1, so the maxima give the packed operand's extent, element size and packing.
  const int w = std::max(a.w, b.w);
  const int h = std::max(a.h, b.h);
  const int d = std::max(a.d, b.d);
  const int c = std::max(a.c, b.c);
  const size_t elemsize = std::max(a.elemsize, b.elemsize);
  const int packing = std::max(a.packing, b.packing);
  Mat& top = top_blobs[0];
  if (rank == 1)
    top.create(w, elemsize, packing, opt.blob_alloc);
  else if (rank == 2)
    top.create(w, h, elemsize, packing, opt.blob_alloc);
  else if (rank == 3)
    top.create(w, h, c, elemsize, packing, opt.blob_alloc);
  else
    top.create(w, h, d, c, elemsize, packing, opt.blob_alloc);
  if (top.data == nullptr || top.c * top.cstep == 0)
    return -100;
  return 0;
}

int BinaryOp::forward(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& opt) const {
  Mat a;
  Mat b;
  // The size test guards the indexing; with fewer than two bottoms the condition is false and
  // prepare reports the error.
  if (bottom_blobs.size() >= 2 &&
      (bottom_blobs[0].packing != 1 || bottom_blobs[1].packing != 1 ||
       bottom_blobs[0].elemsize != 4 || bottom_blobs[1].elemsize != 4)) {
    vexa_log(kLogError, "BinaryOp %s: the generic class takes unpacked float blobs", name.c_str());
    return -1;
  }
  const int ready = prepare(bottom_blobs, top_blobs, opt, a, b, nullptr);
  if (ready != 0)
    return ready;
  Mat& top = top_blobs[0];
  // The operation is chosen once, outside the loops, and each case passes its own function to
  // binary_op_rows. x always comes from the first bottom, so the reversed cases swap the operands
  // inside the function.
  switch (op_type) {
    case kAdd:
      binary_op_rows(a, b, top, [](float x, float y) { return x + y; });
      break;
    case kSub:
      binary_op_rows(a, b, top, [](float x, float y) { return x - y; });
      break;
    case kMul:
      binary_op_rows(a, b, top, [](float x, float y) { return x * y; });
      break;
    case kDiv:
      binary_op_rows(a, b, top, [](float x, float y) { return x / y; });
      break;
    case kMax:
      binary_op_rows(a, b, top, binary_op_max);
      break;
    case kMin:
      binary_op_rows(a, b, top, binary_op_min);
      break;
    case kPow:
      binary_op_rows(a, b, top, [](float x, float y) { return std::pow(x, y); });
      break;
    case kRSub:
      binary_op_rows(a, b, top, [](float x, float y) { return y - x; });
      break;
    case kRDiv:
      binary_op_rows(a, b, top, [](float x, float y) { return y / x; });
      break;
    case kRPow:
      binary_op_rows(a, b, top, [](float x, float y) { return std::pow(y, x); });
      break;
    case kAtan2:
      binary_op_rows(a, b, top, [](float x, float y) { return std::atan2(x, y); });
      break;
    case kRAtan2:
      binary_op_rows(a, b, top, [](float x, float y) { return std::atan2(y, x); });
      break;
    default:
      break;
  }
  return 0;
}

int BinaryOp::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  Mat& m = bottom_top_blob;
  // An empty blob is a success with nothing to do, unlike in the two-blob form, where prepare
  // refuses it.
  if (m.data == nullptr || m.c <= 0)
    return 0;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d * m.packing;
  const float s = scalar_value;
  for (int q = 0; q < m.c; q++) {
    // cstep counts elements, so it is scaled to floats: with cstep 8 and packing 4, channel 1
    // starts 32 floats in. n above carries the same factor, so packed lanes are handled as plain
    // values.
    float* p = static_cast<float*>(m.data) + q * m.cstep * m.packing;
    switch (op_type) {
      case kAdd:
        binary_op_each(p, n, [s](float x) { return x + s; });
        break;
      case kSub:
        binary_op_each(p, n, [s](float x) { return x - s; });
        break;
      case kMul:
        binary_op_each(p, n, [s](float x) { return x * s; });
        break;
      case kDiv: {
        // One division serves the whole channel. The reciprocal is rounded before the multiply, so
        // the last bits can differ from x / s in the two-blob form.
        const float r = 1.f / s;
        binary_op_each(p, n, [r](float x) { return x * r; });
        break;
      }
      case kMax:
        binary_op_each(p, n, [s](float x) { return x > s ? x : s; });
        break;
      case kMin:
        binary_op_each(p, n, [s](float x) { return x < s ? x : s; });
        break;
      case kPow:
        binary_op_each(p, n, [s](float x) { return std::pow(x, s); });
        break;
      case kRSub:
        binary_op_each(p, n, [s](float x) { return s - x; });
        break;
      case kRDiv: {
        // Groups of four: q = s·e from the estimate e of 1/x, then one
        // correction q + e·(s − x·q).
        const __m128 vs = _mm_set1_ps(s);
        // Declared outside the loop so that the tail resumes where the groups stop: n = 10 gives
        // groups at 0 and 4, then plain divisions for 8 and 9. As an example of the correction,
        // with s 1, x 3 and an estimate of 0.333, the first quotient is 0.333, its remainder
        // 0.001, and the corrected quotient 0.333333.
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
          const __m128 x = _mm_loadu_ps(p + i);
          const __m128 e = _mm_rcp_ps(x);
          const __m128 qv = _mm_mul_ps(vs, e);
          _mm_storeu_ps(p + i, _mm_add_ps(qv, _mm_mul_ps(e, _mm_sub_ps(vs, _mm_mul_ps(x, qv)))));
        }
        for (; i < n; i++)
          p[i] = s / p[i];
        break;
      }
      case kRPow:
        binary_op_each(p, n, [s](float x) { return std::pow(s, x); });
        break;
      case kAtan2:
        binary_op_each(p, n, [s](float x) { return std::atan2(x, s); });
        break;
      case kRAtan2:
        binary_op_each(p, n, [s](float x) { return std::atan2(s, x); });
        break;
      default:
        return 0;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
