// The GridSample x86 kernels over one channel, written once over a lane
// type V whose width is the blob's packing (simd.h, or LaneOf1 for
// packing 1): every output point reads its record of the sampling table
// (grid_sample_table.h), loads each neighbour as one whole packed element
// (zeros for a negative offset) and stores one element. Included by the
// level files only, inside their namespaces.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_GRID_SAMPLE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_GRID_SAMPLE_KERNELS_H_

#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/x86/internal/grid_sample_table.h"

namespace mirava {
namespace vexa {
namespace {

// One float as a lane type (packing 1), unfused.
struct GridSampleLaneOf1 {
  using Vec = float;
  static constexpr int kLanes = 1;
  static Vec Load(const float* p) { return *p; }
  static void Store(float* p, Vec v) { *p = v; }
  static Vec Set1(float v) { return v; }
  static Vec Zero() { return 0.f; }
  static Vec Add(Vec a, Vec b) { return a + b; }
  static Vec Sub(Vec a, Vec b) { return a - b; }
  static Vec Mul(Vec a, Vec b) { return a * b; }
  static Vec MulAdd(Vec a, Vec b, Vec c) { return a * b + c; }
};

inline float grid_sample_word_float(int32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

template <typename V>
typename V::Vec grid_sample_load(const float* in, int32_t offset) {
  return offset < 0 ? V::Zero() : V::Load(in + offset);
}

// (r − t) · b + t of the four neighbours at o with fractions a, b.
template <typename V>
typename V::Vec grid_sample_bilinear(const float* in, const int32_t* o, float fa, float fb) {
  const auto a = V::Set1(fa);
  const auto not_a = V::Set1(1.f - fa);
  const auto t =
      V::MulAdd(grid_sample_load<V>(in, o[1]), a, V::Mul(grid_sample_load<V>(in, o[0]), not_a));
  const auto r =
      V::MulAdd(grid_sample_load<V>(in, o[2]), not_a, V::Mul(grid_sample_load<V>(in, o[3]), a));
  return V::MulAdd(V::Sub(r, t), V::Set1(fb), t);
}

inline void grid_sample_cubic(float f, float* w) {
  auto w1 = [](float t) { return (1.25f * t - 2.25f) * t * t + 1.f; };
  auto w2 = [](float t) { return 3.f - 6.f * t + (3.75f - 0.75f * t) * t * t; };
  w[0] = w2(f + 1.f);
  w[1] = w1(f);
  w[2] = w1(1.f - f);
  w[3] = 1.f - w[0] - w[1] - w[2];
}

template <typename V>
void grid_sample_kernel(const float* in,
                        float* out,
                        const int32_t* table,
                        size_t points,
                        grid_sample_x86::RecordKind kind) {
  constexpr int P = V::kLanes;
  using grid_sample_x86::RecordKind;
  switch (kind) {
    case RecordKind::kNearest:
      for (size_t i = 0; i < points; i++)
        V::Store(out + i * P, grid_sample_load<V>(in, table[i]));
      break;
    case RecordKind::kBilinear2d:
      for (size_t i = 0; i < points; i++) {
        const int32_t* r = table + i * 6;
        V::Store(out + i * P, grid_sample_bilinear<V>(in, r, grid_sample_word_float(r[4]),
                                                      grid_sample_word_float(r[5])));
      }
      break;
    case RecordKind::kTrilinear3d:
      for (size_t i = 0; i < points; i++) {
        const int32_t* r = table + i * 11;
        const float a = grid_sample_word_float(r[8]), b = grid_sample_word_float(r[9]);
        const auto q0 = grid_sample_bilinear<V>(in, r, a, b);
        const auto q1 = grid_sample_bilinear<V>(in, r + 4, a, b);
        V::Store(out + i * P,
                 V::MulAdd(V::Sub(q1, q0), V::Set1(grid_sample_word_float(r[10])), q0));
      }
      break;
    case RecordKind::kBicubic2d:
      for (size_t i = 0; i < points; i++) {
        const int32_t* r = table + i * 18;
        float wx[4], wy[4];
        grid_sample_cubic(grid_sample_word_float(r[0]), wx);
        grid_sample_cubic(grid_sample_word_float(r[1]), wy);
        auto acc = V::Zero();
        for (int row = 0; row < 4; row++) {
          const int32_t* o = r + 2 + 4 * row;
          auto sum = V::Mul(grid_sample_load<V>(in, o[0]), V::Set1(wx[0]));
          for (int k = 1; k < 4; k++)
            sum = V::MulAdd(grid_sample_load<V>(in, o[k]), V::Set1(wx[k]), sum);
          acc = V::MulAdd(sum, V::Set1(wy[row]), acc);
        }
        V::Store(out + i * P, acc);
      }
      break;
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_GRID_SAMPLE_KERNELS_H_
