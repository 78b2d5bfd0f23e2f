/*
 * Applies one elementwise function, chosen by op_type, to a blob's float storage in place.
 * load_param checks the choice; forward_in_place measures the storage as a single run and picks a
 * pair of functions for it. Operations with a short SSE2 form go through unary_op_groups, four
 * values at a time with a scalar tail, and the others call the math library value by value through
 * unary_op_each. The only processor state touched on purpose is the rounding mode, which
 * unary_op_round_to_even sets and puts back for each value.
 */
#include "nn_runtime/layer/unary_op.h"

#include <emmintrin.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Every value of the run through `single`.
template <typename Single>
void unary_op_each(float* x, size_t n, Single single) {
  for (size_t i = 0; i < n; i++)
    x[i] = single(x[i]);
}

// Whole groups of four through `group`, the rest through `single`.
template <typename Group, typename Single>
void unary_op_groups(float* x, size_t n, Group group, Single single) {
  size_t i = 0;
  // With n = 10 two groups cover values 0 to 7 and single takes 8 and 9. The unaligned load and
  // store put no alignment demand on x.
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(x + i, group(_mm_loadu_ps(x + i)));
  for (; i < n; i++)
    x[i] = single(x[i]);
}

// One Newton–Raphson step on the reciprocal square root estimate r of x:
// (r·−0.5)·(x·r·r − 3).
__m128 unary_op_refined_rsqrt(__m128 x) {
  // The hardware estimate is coarse and one step roughly doubles its correct digits. For x = 4 and
  // r = 0.4998 the step gives -0.2499 · (0.99920016 - 3), about 0.49999988.
  const __m128 r = _mm_rsqrt_ps(x);
  return _mm_mul_ps(_mm_mul_ps(r, _mm_set1_ps(-0.5f)),
                    _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(x, r), r), _mm_set1_ps(3.f)));
}

}  // namespace

// nearbyint under round-to-nearest, the caller's mode restored. The empty
// asm statements keep the rounding between the two mode changes (without
// them the compiler may move a call it takes for pure across them).
float unary_op_round_to_even(float v) {
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  __asm__ volatile("" : "+x"(v));
  // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4, where std::round would give 3
  // and 4.
  float r = std::nearbyint(v);
  __asm__ volatile("" : "+x"(r));
  std::fesetround(saved);
  return r;
}

UnaryOp::UnaryOp() : op_type(kAbs) {
  single_blob_io = true;
  supports_in_place = true;
}

int UnaryOp::load_param(const ParamDict& pd) {
  op_type = pd.get_int(0, kAbs);
  // A wrong model would otherwise pass its input through as if computed.
  if (op_type < kAbs || op_type > kTrunc) {
    vexa_log(kLogError, "UnaryOp op_type %d is not 0..19", op_type);
    return -1;
  }
  return 0;
}

int UnaryOp::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  // The cast turns a negative op_type into a huge unsigned one, so a single comparison covers both
  // ends. load_param stores the value before refusing it; a layer used regardless leaves the blob
  // unchanged and returns 0.
  if (static_cast<unsigned>(op_type) > kTrunc || m.data == nullptr || m.c <= 0 || m.packing <= 0)
    return 0;
  // The whole storage, gaps included: one flat run, so no per-channel loop.
  const size_t n = static_cast<size_t>(m.c) * m.cstep * static_cast<size_t>(m.packing);
  float* x = static_cast<float*>(m.data);
  const __m128 kOne = _mm_set1_ps(1.f);
  switch (op_type) {
    case kAbs:
      unary_op_groups(
          x, n,
          [](__m128 v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); },
          [](float v) {
            // memcpy reads the float's bits without breaking the aliasing rules. Clearing only the
            // sign bit also turns -0 into +0.
            uint32_t b;
            std::memcpy(&b, &v, 4);
            b &= 0x7FFFFFFFu;
            std::memcpy(&v, &b, 4);
            return v;
          });
      break;
    case kNeg:
      unary_op_groups(
          x, n,
          [](__m128 v) {
            // Flipping the sign bit maps 0 to -0, which a subtraction from 0 would not do.
            return _mm_xor_ps(v, _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u))));
          },
          [](float v) {
            uint32_t b;
            std::memcpy(&b, &v, 4);
            b ^= 0x80000000u;
            std::memcpy(&v, &b, 4);
            return v;
          });
      break;
    case kFloor:
      unary_op_each(x, n, [](float v) { return std::floor(v); });
      break;
    case kCeil:
      unary_op_each(x, n, [](float v) { return std::ceil(v); });
      break;
    case kSquare:
      unary_op_groups(
          x, n, [](__m128 v) { return _mm_mul_ps(v, v); }, [](float v) { return v * v; });
      break;
    case kSqrt:
      // (t·−0.5)·(t·r − 3) with t = x·r; below the smallest normal, +0.
      unary_op_groups(
          x, n,
          [](__m128 v) {
            const __m128 r = _mm_rsqrt_ps(v);
            // t = v · r already approximates the root, and the same step refines it: for v = 4 and
            // r = 0.4998, t is 1.9992 and the result about 1.9999995.
            const __m128 t = _mm_mul_ps(v, r);
            const __m128 root = _mm_mul_ps(_mm_mul_ps(t, _mm_set1_ps(-0.5f)),
                                           _mm_sub_ps(_mm_mul_ps(t, r), _mm_set1_ps(3.f)));
            const __m128 magnitude = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
            // For v = 0 the estimate is infinite and 0 times infinity is NaN; the mask clears that
            // lane to +0. The test uses the magnitude so that a negative normal value keeps its
            // NaN.
            const __m128 normal =
                _mm_cmple_ps(_mm_castsi128_ps(_mm_set1_epi32(0x00800000)), magnitude);
            return _mm_and_ps(root, normal);
          },
          [](float v) { return std::sqrt(v); });
      break;
    case kRsqrt:
      unary_op_groups(x, n, unary_op_refined_rsqrt,
                      [](float v) { return _mm_cvtss_f32(unary_op_refined_rsqrt(_mm_set_ss(v))); });
      break;
    case kExp:
      unary_op_each(x, n, [](float v) { return std::exp(v); });
      break;
    case kLog:
      unary_op_each(x, n, [](float v) { return std::log(v); });
      break;
    case kSin:
      unary_op_each(x, n, [](float v) { return std::sin(v); });
      break;
    case kCosine:
      unary_op_each(x, n, [](float v) { return std::cos(v); });
      break;
    case kTan:
      unary_op_each(x, n, [](float v) { return std::tan(v); });
      break;
    case kAsin:
      unary_op_each(x, n, [](float v) { return std::asin(v); });
      break;
    case kAcos:
      unary_op_each(x, n, [](float v) { return std::acos(v); });
      break;
    case kAtan:
      unary_op_each(x, n, [](float v) { return std::atan(v); });
      break;
    case kReciprocal:
      // ((1 − x·r)·r) + r.
      unary_op_groups(
          x, n,
          [kOne](__m128 v) {
            // One Newton step corrects the estimate: for v = 4 and r = 0.2499 the error term is
            // 0.0004, and 0.0004 · 0.2499 + 0.2499 is about 0.24999996. The tail divides directly,
            // so its last bits can differ from a group's.
            const __m128 r = _mm_rcp_ps(v);
            return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(kOne, _mm_mul_ps(v, r)), r), r);
          },
          [](float v) { return 1.f / v; });
      break;
    case kTanh:
      unary_op_each(x, n, [](float v) { return std::tanh(v); });
      break;
    case kLog10:
      unary_op_each(x, n, [](float v) { return std::log10(v); });
      break;
    case kRound:
      unary_op_each(x, n, unary_op_round_to_even);
      break;
    case kTrunc:
      unary_op_each(x, n, [](float v) { return std::trunc(v); });
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
