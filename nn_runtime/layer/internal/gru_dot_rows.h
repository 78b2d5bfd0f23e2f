// The GRU's weight sums: rows of a weight matrix against one or more
// vectors, once for every instruction-set level over a traits struct:
//   Vec, kLanes, kTileRows, kTileVectors, kSingleRows, Zero(), Load(p),
//   Keep(v), Add(a, b), Mul(a, b), Sum(v).
// Keep(v) holds a loaded value in its register: without it the compiler
// folds the load into each product that uses it, and loads, not multiplies,
// then bound the loops.
// Every product is rounded and then added, as the plain loop does; only the
// order of the additions within a dot product follows the vector width,
// which the layer leaves free. Include it only from the GRU's files, after
// the level's intrinsics header, and instantiate it with traits that live in
// the level's namespace, so that the linker never mixes levels.
#ifndef NN_RUNTIME_LAYER_INTERNAL_GRU_DOT_ROWS_H_
#define NN_RUNTIME_LAYER_INTERNAL_GRU_DOT_ROWS_H_

#include <cstddef>

namespace mirava {
namespace vexa {

// Rows [0, rows) of a (stride a_stride) against vectors [0, vectors) of b
// (stride b_stride), n values each; the result of row r and vector v lands
// in out[r + v * out_vector_stride].
using GruDotRowsFunction = void (*)(const float* a,
                                    size_t a_stride,
                                    int rows,
                                    const float* b,
                                    size_t b_stride,
                                    int vectors,
                                    int n,
                                    float* out,
                                    size_t out_vector_stride);

namespace sse2 {
void gru_dot_rows(const float* a, size_t a_stride, int rows, const float* b, size_t b_stride,
                  int vectors, int n, float* out, size_t out_vector_stride);
}  // namespace sse2
namespace avx {
void gru_dot_rows(const float* a, size_t a_stride, int rows, const float* b, size_t b_stride,
                  int vectors, int n, float* out, size_t out_vector_stride);
}  // namespace avx
namespace avx512 {
void gru_dot_rows(const float* a, size_t a_stride, int rows, const float* b, size_t b_stride,
                  int vectors, int n, float* out, size_t out_vector_stride);
}  // namespace avx512

// kRows rows of a against kVectors vectors of b, every pair at once: one
// running vector sum per pair over the whole vectors of values, its lanes
// summed, then the remaining values one by one. Each row and vector value
// is loaded once for all pairs.
template <typename T, int kRows, int kVectors>
__attribute__((always_inline)) inline void gru_dot_tile(const float* a,
                                                        size_t a_stride,
                                                        const float* b,
                                                        size_t b_stride,
                                                        int n,
                                                        float* out,
                                                        size_t out_vector_stride) {
  typename T::Vec sums[kRows][kVectors];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; r++)
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++)
      sums[r][v] = T::Zero();
  int i = 0;
  for (; i + T::kLanes <= n; i += T::kLanes) {
    typename T::Vec bv[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++)
      bv[v] = T::Keep(T::Load(b + v * b_stride + i));
#pragma GCC unroll 8
    for (int r = 0; r < kRows; r++) {
      const typename T::Vec av = T::Keep(T::Load(a + r * a_stride + i));
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++)
        sums[r][v] = T::Add(sums[r][v], T::Mul(av, bv[v]));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      float sum = T::Sum(sums[r][v]);
      const float* ar = a + r * a_stride;
      const float* bv = b + v * b_stride;
      for (int k = i; k < n; k++)
        sum += ar[k] * bv[k];
      out[r + v * out_vector_stride] = sum;
    }
  }
}

// kTileRows × kTileVectors pairs at a time, over rows in blocks that stay
// in the second-level cache while the vectors (in the first-level cache)
// pass over them; vectors past the last whole group go one at a time
// against kSingleRows rows (the recurrent step's state is such a vector).
template <typename T>
void gru_dot_rows_kernel(const float* a,
                         size_t a_stride,
                         int rows,
                         const float* b,
                         size_t b_stride,
                         int vectors,
                         int n,
                         float* out,
                         size_t out_vector_stride) {
  constexpr int kR = T::kTileRows;
  constexpr int kV = T::kTileVectors;
  constexpr int kSingleRows = T::kSingleRows;
  const int row_block = 64;
  const int grouped_vectors = vectors - vectors % kV;
  for (int first = 0; first < rows; first += row_block) {
    const int last = first + row_block < rows ? first + row_block : rows;
    for (int v = 0; v < grouped_vectors; v += kV) {
      const float* bv = b + v * b_stride;
      float* ov = out + v * out_vector_stride;
      int r = first;
      for (; r + kR <= last; r += kR)
        gru_dot_tile<T, kR, kV>(a + r * a_stride, a_stride, bv, b_stride, n, ov + r,
                                out_vector_stride);
      for (; r < last; r++)
        gru_dot_tile<T, 1, kV>(a + r * a_stride, a_stride, bv, b_stride, n, ov + r,
                               out_vector_stride);
    }
    for (int v = grouped_vectors; v < vectors; v++) {
      const float* bv = b + v * b_stride;
      float* ov = out + v * out_vector_stride;
      int r = first;
      for (; r + kSingleRows <= last; r += kSingleRows)
        gru_dot_tile<T, kSingleRows, 1>(a + r * a_stride, a_stride, bv, b_stride, n, ov + r,
                                        out_vector_stride);
      for (; r < last; r++)
        gru_dot_tile<T, 1, 1>(a + r * a_stride, a_stride, bv, b_stride, n, ov + r,
                              out_vector_stride);
    }
  }
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_GRU_DOT_ROWS_H_
