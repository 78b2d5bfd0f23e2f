// The resize of Interp, written once over an arithmetic policy and shared by
// the generic class (scalar, unfused) and the x86 classes (their vector
// types, fused or not):
//
//   struct Ops {
//     static constexpr bool kFused = ...;    // a * b + c rounded once
//     static constexpr bool kFormV = ...;    // bicubic weights in the
//                                            // vector form for whole
//                                            // groups of 16 positions
//     template <int P> using Elem = ...;     // P floats: Load, Store, Set1,
//                                            // Mul, Add, MulAdd
//     using Wide = ...;                      // the widest type, for rows
//     using One = ...;                       // one float, same interface
//     static float fma(float a, float b, float c);
//     static double fma(double a, double b, double c);
//     // The level's named coefficient builders (interp_linear_coeffs and
//     // interp_cubic_coeffs, or the level's own), which the resize calls
//     // once per axis.
//     static void build_linear(int in, int out, int* index, float* weights,
//                              int align_corner);
//     static void build_cubic(int in, int out, int* index, float* weights,
//                             int align_corner);
//   };
//
// The policy type names the instantiation (an ISA namespace, or internal
// linkage in the generic file), so no instantiation leaks to another level.
// Every sample index is clamped into its row when the extent is below what
// the kernel folds at its borders (2 bilinear, 4 bicubic), and the row cache
// starts empty, so no read leaves the input or touches an unwritten buffer.
#ifndef NN_RUNTIME_LAYER_INTERNAL_INTERP_RESIZE_H_
#define NN_RUNTIME_LAYER_INTERNAL_INTERP_RESIZE_H_

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "nn_runtime/layer/interp.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace interp_resize {

// One float with the interface of the vector types; Tag names the level
// that instantiates it.
template <typename Tag, bool kFusedForm>
struct Scalar {
  using Vec = float;
  static constexpr int kLanes = 1;
  static Vec Load(const float* p) { return *p; }
  static void Store(float* p, Vec v) { *p = v; }
  static Vec Set1(float v) { return v; }
  static Vec Mul(Vec a, Vec b) { return a * b; }
  static Vec Add(Vec a, Vec b) { return a + b; }
  static Vec MulAdd(Vec a, Vec b, Vec c) {
    if constexpr (kFusedForm)
      return std::fma(a, b, c);
    else
      return a * b + c;
  }
};

static inline int clamp_index(int i, int n) {
  return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// Source coordinate of output position d (before the float rounding).
template <class Ops>
double source_position(int d, double scale, int align_corner) {
  if (align_corner)
    return d * scale;
  if constexpr (Ops::kFused)
    return Ops::fma(d + 0.5, scale, -0.5);
  else
    return (d + 0.5) * scale - 0.5;
}

template <class Ops>
double axis_scale(int in, int out, int align_corner) {
  if (align_corner)
    return out > 1 ? static_cast<double>(in - 1) / (out - 1) : 0.0;
  return static_cast<double>(in) / out;
}

template <class Ops>
void linear_coeffs(int in, int out, int* index, float* weights, int align_corner) {
  const double scale = axis_scale<Ops>(in, out, align_corner);
  for (int d = 0; d < out; d++) {
    float f = static_cast<float>(source_position<Ops>(d, scale, align_corner));
    int s = static_cast<int>(std::floor(f));
    if (s < 0) {
      s = 0;
      f = 0.f;
    } else {
      f = f - static_cast<float>(s);
    }
    if (s >= in - 1) {
      s = in - 2;
      f = 1.f;
    }
    index[d] = s;
    weights[2 * d] = 1.f - f;
    weights[2 * d + 1] = f;
  }
}

// The four cubic-convolution weights (coefficient -0.75) of fraction f.
template <class Ops>
void cubic_weights(float f, bool vector_form, float* w) {
  const float x0 = f + 1.f;
  const float x2 = 1.f - f;
  if constexpr (Ops::kFused) {
    const float p2 = (x2 * x2) * Ops::fma(x2, 1.25f, -2.25f);
    const float w2 = p2 + 1.f;
    float w0, w1, w3;
    if (vector_form) {
      w0 = Ops::fma(x0 * x0, Ops::fma(x0, -0.75f, 3.75f), Ops::fma(x0, -6.f, 3.f));
      w1 = Ops::fma(f * f, Ops::fma(f, 1.25f, -2.25f), 1.f);
      w3 = -((p2 + w1) + w0);
    } else {
      w0 = Ops::fma(x0 * x0, 3.75f - 0.75f * x0, Ops::fma(x0, -6.f, 3.f));
      w1 = Ops::fma(f * f, 1.25f * f - 2.25f, 1.f);
      w3 = -((p2 + w0) + w1);
    }
    w[0] = w0;
    w[1] = w1;
    w[2] = w2;
    w[3] = w3;
  } else {
    (void)vector_form;
    const float w0 = (3.75f - 0.75f * x0) * (x0 * x0) + (-6.f * x0 + 3.f);
    const float w1 = (1.25f * f - 2.25f) * (f * f) + 1.f;
    const float p = (1.25f * x2 - 2.25f) * (x2 * x2);
    w[0] = w0;
    w[1] = w1;
    w[2] = p + 1.f;
    w[3] = -((p + w0) + w1);
  }
}

template <class Ops>
void cubic_coeffs(int in, int out, int* index, float* weights, int align_corner) {
  const double scale = axis_scale<Ops>(in, out, align_corner);
  const int vector_positions = Ops::kFormV ? out / 16 * 16 : 0;
  for (int d = 0; d < out; d++) {
    float* w = weights + 4 * d;
    if (in == 1) {
      // Every tap is the single sample.
      index[d] = 0;
      w[0] = 0.f;
      w[1] = 1.f;
      w[2] = 0.f;
      w[3] = 0.f;
      continue;
    }
    float f = static_cast<float>(source_position<Ops>(d, scale, align_corner));
    const float fl = std::floor(f);
    int s = static_cast<int>(fl);
    f = f - fl;
    cubic_weights<Ops>(f, d < vector_positions, w);
    if (in >= 4) {
      // Taps outside the row fold onto the border samples.
      if (s < 0) {
        w[0] = 1.f - w[3];
        w[1] = w[3];
        w[2] = 0.f;
        w[3] = 0.f;
        s = 1;
      } else if (s == 0) {
        w[0] = w[0] + w[1];
        w[1] = w[2];
        w[2] = w[3];
        w[3] = 0.f;
        s = 1;
      }
      if (s == in - 2) {
        w[3] = w[2] + w[3];
        w[2] = w[1];
        w[1] = w[0];
        w[0] = 0.f;
        s = in - 3;
      } else if (s >= in - 1) {
        w[3] = 1.f - w[0];
        w[2] = w[0];
        w[1] = 0.f;
        w[0] = 0.f;
        s = in - 3;
      }
    }
    index[d] = s;
  }
}

// One weighted row along x: n input elements of P floats at src, outw out.
template <class Ops, int P, int K>
void horizontal(const float* src, int n, float* out, int outw, const int* index, const float* wt) {
  using V = typename Ops::template Elem<P>;
  const bool clamp = n < (K == 2 ? 2 : 4);
  for (int x = 0; x < outw; x++) {
    const int s = index[x];
    const float* w = wt + K * x;
    if constexpr (K == 2) {
      int i0 = s, i1 = s + 1;
      if (clamp) {
        i0 = clamp_index(i0, n);
        i1 = clamp_index(i1, n);
      }
      const auto a0 = V::Set1(w[0]);
      const auto a1 = V::Set1(w[1]);
      const auto s0 = V::Load(src + i0 * P);
      const auto s1 = V::Load(src + i1 * P);
      if constexpr (Ops::kFused)
        V::Store(out + x * P, V::MulAdd(s1, a1, V::Mul(a0, s0)));
      else
        V::Store(out + x * P, V::Add(V::Mul(s0, a0), V::Mul(s1, a1)));
    } else {
      int i0 = s - 1, i1 = s, i2 = s + 1, i3 = s + 2;
      if (clamp) {
        i0 = clamp_index(i0, n);
        i1 = clamp_index(i1, n);
        i2 = clamp_index(i2, n);
        i3 = clamp_index(i3, n);
      }
      const auto s0 = V::Load(src + i0 * P);
      const auto s1 = V::Load(src + i1 * P);
      const auto s2 = V::Load(src + i2 * P);
      const auto s3 = V::Load(src + i3 * P);
      const auto a0 = V::Set1(w[0]);
      const auto a1 = V::Set1(w[1]);
      const auto a2 = V::Set1(w[2]);
      const auto a3 = V::Set1(w[3]);
      if constexpr (Ops::kFused) {
        V::Store(out + x * P,
                 V::MulAdd(s3, a3, V::MulAdd(s2, a2, V::MulAdd(s1, a1, V::Mul(a0, s0)))));
      } else {
        V::Store(out + x * P, V::Add(V::Add(V::Mul(s3, a3), V::Mul(s2, a2)),
                                     V::Add(V::Mul(s1, a1), V::Mul(s0, a0))));
      }
    }
  }
}

// out = sum of rows r[k] weighted by b[k], over len floats.
template <class Ops, typename V, int K>
int blend_span(float* const* r, const float* b, float* out, int i, int len) {
  const auto b0 = V::Set1(b[0]);
  const auto b1 = V::Set1(b[1]);
  const auto b2 = V::Set1(K == 4 ? b[2] : 0.f);
  const auto b3 = V::Set1(K == 4 ? b[3] : 0.f);
  for (; i + V::kLanes <= len; i += V::kLanes) {
    const auto r0 = V::Load(r[0] + i);
    const auto r1 = V::Load(r[1] + i);
    if constexpr (K == 2) {
      if constexpr (Ops::kFused)
        V::Store(out + i, V::MulAdd(r1, b1, V::Mul(b0, r0)));
      else
        V::Store(out + i, V::Add(V::Mul(r0, b0), V::Mul(r1, b1)));
    } else {
      const auto r2 = V::Load(r[2] + i);
      const auto r3 = V::Load(r[3] + i);
      if constexpr (Ops::kFused) {
        V::Store(out + i, V::MulAdd(r3, b3, V::MulAdd(r2, b2, V::MulAdd(r1, b1, V::Mul(b0, r0)))));
      } else {
        V::Store(out + i, V::Add(V::Add(V::Mul(r3, b3), V::Mul(r2, b2)),
                                 V::Add(V::Mul(r1, b1), V::Mul(r0, b0))));
      }
    }
  }
  return i;
}

template <class Ops, int K>
void blend(float* const* r, const float* b, float* out, int len) {
  const int i = blend_span<Ops, typename Ops::Wide, K>(r, b, out, 0, len);
  blend_span<Ops, typename Ops::One, K>(r, b, out, i, len);
}

// Frees a hooked_malloc block at scope end.
template <class Ops>
struct TableBlock {
  explicit TableBlock(size_t words) : p(static_cast<int*>(hooked_malloc(words * sizeof(int)))) {}
  ~TableBlock() { hooked_free(p); }
  TableBlock(const TableBlock&) = delete;
  TableBlock& operator=(const TableBlock&) = delete;
  int* p;
};

template <class Ops, int P, int K>
int resize_planes(const Interp& layer, const Mat& bottom, Mat& top, int outw, int outh) {
  const int w = bottom.w;
  const int h = bottom.h;
  TableBlock<Ops> table(static_cast<size_t>(K + 1) * (outw + outh));
  if (!table.p)
    return -100;
  int* xidx = table.p;
  int* yidx = xidx + outw;
  float* xw = reinterpret_cast<float*>(yidx + outh);
  float* yw = xw + K * outw;
  if constexpr (K == 2) {
    Ops::build_linear(w, outw, xidx, xw, layer.align_corner);
    Ops::build_linear(h, outh, yidx, yw, layer.align_corner);
  } else {
    Ops::build_cubic(w, outw, xidx, xw, layer.align_corner);
    Ops::build_cubic(h, outh, yidx, yw, layer.align_corner);
  }
  const size_t in_row = static_cast<size_t>(w) * P;
  const size_t out_row = static_cast<size_t>(outw) * P;
  for (int q = 0; q < bottom.c; q++) {
    const float* plane = static_cast<const float*>(bottom.data) + q * bottom.cstep * P;
    float* out_plane = static_cast<float*>(top.data) + q * top.cstep * P;
    Mat rows[K];
    float* r[K];
    for (int k = 0; k < K; k++) {
      if (P == 1)
        rows[k].create(outw, 4u, nullptr);
      else
        rows[k].create(outw, 4u * P, P, nullptr);
      if (rows[k].empty())
        return -100;
      r[k] = static_cast<float*>(rows[k].data);
    }
    auto fill = [&](int row, float* dst) {
      horizontal<Ops, P, K>(plane + clamp_index(row, h) * in_row, w, dst, outw, xidx, xw);
    };
    // No source row is cached when a channel starts.
    int prev = INT_MIN / 2;
    for (int y = 0; y < outh; y++) {
      const int s = yidx[y];
      if constexpr (K == 2) {
        if (s == prev) {
        } else if (s == prev + 1) {
          float* t = r[0];
          r[0] = r[1];
          r[1] = t;
          fill(s + 1, r[1]);
        } else {
          fill(s, r[0]);
          fill(s + 1, r[1]);
        }
      } else {
        if (s == prev) {
        } else if (s == prev + 1) {
          float* t = r[0];
          r[0] = r[1];
          r[1] = r[2];
          r[2] = r[3];
          r[3] = t;
          fill(s + 2, r[3]);
        } else if (s == prev + 2) {
          float* t0 = r[0];
          float* t1 = r[1];
          r[0] = r[2];
          r[1] = r[3];
          r[2] = t0;
          r[3] = t1;
          fill(s + 1, r[2]);
          fill(s + 2, r[3]);
        } else if (s == prev + 3) {
          float* t = r[3];
          r[3] = r[2];
          r[2] = r[1];
          r[1] = r[0];
          r[0] = t;
          fill(s, r[1]);
          fill(s + 1, r[2]);
          fill(s + 2, r[3]);
        } else {
          fill(s - 1, r[0]);
          fill(s, r[1]);
          fill(s + 1, r[2]);
          fill(s + 2, r[3]);
        }
      }
      prev = s;
      blend<Ops, K>(r, yw + K * y, out_plane + y * out_row, static_cast<int>(out_row));
    }
  }
  return 0;
}

template <class Ops, int P, int K>
int resize_rows(const Interp& layer, const Mat& bottom, Mat& top, int outw) {
  TableBlock<Ops> table(static_cast<size_t>(K + 1) * outw);
  if (!table.p)
    return -100;
  int* xidx = table.p;
  float* xw = reinterpret_cast<float*>(xidx + outw);
  if constexpr (K == 2)
    Ops::build_linear(bottom.w, outw, xidx, xw, layer.align_corner);
  else
    Ops::build_cubic(bottom.w, outw, xidx, xw, layer.align_corner);
  const float* in = static_cast<const float*>(bottom.data);
  float* out = static_cast<float*>(top.data);
  for (int y = 0; y < bottom.h; y++) {
    horizontal<Ops, P, K>(in + static_cast<size_t>(y) * bottom.w * P, bottom.w,
                          out + static_cast<size_t>(y) * outw * P, outw, xidx, xw);
  }
  return 0;
}

// Nearest: whole elements copied, the row and column picked per element.
template <class Ops, int P>
void nearest(const Mat& bottom,
             Mat& top,
             int outw,
             int outh,
             int planes,
             float step_x,
             float step_y) {
  const int w = bottom.w;
  const int h = bottom.h;
  for (int q = 0; q < planes; q++) {
    const float* plane = static_cast<const float*>(bottom.data) + q * bottom.cstep * P;
    float* out = static_cast<float*>(top.data) + q * top.cstep * P;
    for (int y = 0; y < outh; y++) {
      // min(truncate(y · step), h − 1), the minimum taken in float: a product
      // past the int range (or NaN) has no int, and h − 1 is its answer.
      const float fy = static_cast<float>(y) * step_y;
      const int sy = fy < static_cast<float>(h - 1) ? static_cast<int>(fy) : h - 1;
      const float* row = plane + static_cast<size_t>(sy) * w * P;
      float* dst = out + static_cast<size_t>(y) * outw * P;
      for (int x = 0; x < outw; x++) {
        const float fx = static_cast<float>(x) * step_x;
        const int sx = fx < static_cast<float>(w - 1) ? static_cast<int>(fx) : w - 1;
        std::memcpy(dst + x * P, row + sx * P, P * sizeof(float));
      }
    }
  }
}

template <class Ops, int P>
int resize_packed(const Interp& layer,
                  const Mat& bottom,
                  Mat& top,
                  int outw,
                  int outh,
                  const NetOptions& opt) {
  const size_t elemsize = bottom.elemsize;
  if (bottom.dims == 1) {
    top.create(outw, outh, bottom.w, elemsize, P, opt.blob_alloc);
    if (top.empty() || top.c * top.cstep == 0)
      return -100;
    const float* in = static_cast<const float*>(bottom.data);
    for (int q = 0; q < top.c; q++) {
      float* out = static_cast<float*>(top.data) + q * top.cstep * P;
      for (size_t i = 0; i < top.cstep; i++)
        std::memcpy(out + i * P, in + q * P, P * sizeof(float));
    }
    return 0;
  }
  if (bottom.dims == 2) {
    if (outw == bottom.w) {
      top = bottom;
      return 0;
    }
    top.create(outw, bottom.h, elemsize, P, opt.blob_alloc);
  } else {
    if (outw == bottom.w && outh == bottom.h) {
      top = bottom;
      return 0;
    }
    top.create(outw, outh, bottom.c, elemsize, P, opt.blob_alloc);
  }
  if (top.empty() || top.c * top.cstep == 0)
    return -100;
  const bool rows_only = bottom.dims == 2;
  if (layer.resize_type == 1) {
    float step_x = 1.f, step_y = 1.f;
    if (!layer.nearest_steps(bottom.w, bottom.h, outw, outh, rows_only, step_x, step_y))
      return -1;
    // A 2-D blob is one plane of h rows, each kept in place.
    if (rows_only)
      nearest<Ops, P>(bottom, top, outw, bottom.h, 1, step_x, 1.f);
    else
      nearest<Ops, P>(bottom, top, outw, outh, bottom.c, step_x, step_y);
    return 0;
  }
  if (layer.resize_type == 2)
    return rows_only ? resize_rows<Ops, P, 2>(layer, bottom, top, outw)
                     : resize_planes<Ops, P, 2>(layer, bottom, top, outw, outh);
  return rows_only ? resize_rows<Ops, P, 4>(layer, bottom, top, outw)
                   : resize_planes<Ops, P, 4>(layer, bottom, top, outw, outh);
}

}  // namespace interp_resize
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_INTERP_RESIZE_H_
