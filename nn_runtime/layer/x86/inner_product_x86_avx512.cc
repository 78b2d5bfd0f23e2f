// InnerProduct, AVX-512: fp32 and half weights packed by 16, 8 or 4, int8
// weights packed by 8; fused multiply-adds, every output row computed as raw
// sums first and then passed through the vector activation.
#include <immintrin.h>

#include <cstdint>

#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// The P weights of one input as floats.
inline __m512 inner_product_weights(const float* w, V16) {
  return _mm512_loadu_ps(w);
}
inline __m256 inner_product_weights(const float* w, V8) {
  return _mm256_loadu_ps(w);
}
inline __m128 inner_product_weights(const float* w, V4) {
  return _mm_loadu_ps(w);
}
inline __m512 inner_product_weights(const uint16_t* w, V16) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}
inline __m256 inner_product_weights(const uint16_t* w, V8) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}
inline __m128 inner_product_weights(const uint16_t* w, V4) {
  return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
}

inline float inner_product_weight(float w) {
  return w;
}
inline float inner_product_weight(uint16_t w) {
  return _cvtsh_ss(w);
}

// One vector x of K floats against weights packed by V's lane count: raw
// sums (bias included) of all N outputs to out.
template <typename V, typename T>
void inner_product_packed(const float* x,
                          const T* wp,
                          const float* bias,
                          int N,
                          int K,
                          float* out) {
  constexpr int P = V::kLanes;
  for (int g = 0; g < N / P; g++) {
    const T* w = wp + static_cast<size_t>(g) * K * P;
    typename V::Vec a0 = bias ? V::Load(bias + g * P) : V::Zero();
    typename V::Vec a1 = V::Zero(), a2 = V::Zero(), a3 = V::Zero();
    int i = 0;
    for (; i + 4 <= K; i += 4) {
      a0 = V::MulAdd(V::Set1(x[i]), inner_product_weights(w + P * i, V()), a0);
      a1 = V::MulAdd(V::Set1(x[i + 1]), inner_product_weights(w + P * (i + 1), V()), a1);
      a2 = V::MulAdd(V::Set1(x[i + 2]), inner_product_weights(w + P * (i + 2), V()), a2);
      a3 = V::MulAdd(V::Set1(x[i + 3]), inner_product_weights(w + P * (i + 3), V()), a3);
    }
    for (; i < K; i++)
      a0 = V::MulAdd(V::Set1(x[i]), inner_product_weights(w + P * i, V()), a0);
    V::Store(out + g * P, V::Add(V::Add(a0, a1), V::Add(a2, a3)));
  }
}

// One vector against plain weight rows: raw sums.
template <typename T>
void inner_product_plain(const float* x, const T* W, const float* bias, int N, int K, float* out) {
  for (int p = 0; p < N; p++) {
    const T* w = W + static_cast<size_t>(p) * K;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 32 <= K; i += 32) {
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), inner_product_weights(w + i, V16()), a0);
      a1 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i + 16), inner_product_weights(w + i + 16, V16()),
                           a1);
    }
    for (; i + 16 <= K; i += 16)
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), inner_product_weights(w + i, V16()), a0);
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
    for (; i < K; i++)
      sum += x[i] * inner_product_weight(w[i]);
    out[p] = (bias ? bias[p] : 0.f) + sum;
  }
}

int32_t inner_product_dot_int8(const int8_t* x, const int8_t* w, int K) {
  __m512i sum = _mm512_setzero_si512();
  int i = 0;
  for (; i + 16 <= K; i += 16) {
    const __m512i xv =
        _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    const __m512i wv =
        _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(xv, wv));
  }
  int32_t total = _mm512_reduce_add_epi32(sum);
  for (; i < K; i++)
    total += static_cast<int32_t>(x[i]) * w[i];
  return total;
}

// One int8 vector: float(sum) x factor (+ bias) for all N outputs.
void inner_product_int8(const int8_t* x,
                        const int8_t* wp,
                        int Q,
                        const float* factors,
                        const float* bias,
                        int N,
                        int K,
                        float* out) {
  if (Q == 8) {
    for (int g = 0; g < N / 8; g++) {
      const int8_t* w = wp + static_cast<size_t>(g) * K * 8;
      __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
      int i = 0;
      for (; i + 2 <= K; i += 2) {
        const __m256i w0 =
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * i)));
        const __m256i w1 =
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * i + 8)));
        a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(w0, _mm256_set1_epi32(x[i])));
        a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(w1, _mm256_set1_epi32(x[i + 1])));
      }
      for (; i < K; i++) {
        const __m256i w0 =
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * i)));
        a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(w0, _mm256_set1_epi32(x[i])));
      }
      __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(a0, a1)),
                               _mm256_loadu_ps(factors + 8 * g));
      if (bias)
        v = _mm256_add_ps(v, _mm256_loadu_ps(bias + 8 * g));
      _mm256_storeu_ps(out + 8 * g, v);
    }
    return;
  }
  for (int p = 0; p < N; p++) {
    float v = static_cast<float>(inner_product_dot_int8(x, wp + static_cast<size_t>(p) * K, K)) *
              factors[p];
    if (bias)
      v += bias[p];
    out[p] = v;
  }
}

// The fused activation over n floats in place.
void inner_product_activate(float* v, int n, int type, const Mat& args) {
  if (type < kActivationReLU || type > kActivationHardSwish)
    return;
  const float* a = static_cast<const float*>(args.data);
  const size_t count = args.data ? args.total() : 0;
  const float a0 = count > 0 ? a[0] : 0.f;
  const float a1 = count > 1 ? a[1] : 0.f;
  int i = 0;
  for (; i + 16 <= n; i += 16)
    V16::Store(v + i, vector_math::apply_activation_vector<V16>(V16::Load(v + i), type,
                                                                V16::Set1(a0), V16::Set1(a1)));
  for (; i + 4 <= n; i += 4)
    V4::Store(v + i, vector_math::apply_activation_vector<V4>(V4::Load(v + i), type, V4::Set1(a0),
                                                              V4::Set1(a1)));
  for (; i < n; i++)
    v[i] = apply_activation_scalar(v[i], type, args);
}

int inner_product_widest_packing(int N) {
  return N % 16 == 0 ? 16 : N % 8 == 0 ? 8 : N % 4 == 0 ? 4 : 1;
}

}  // namespace

InnerProduct_avx512::InnerProduct_avx512() = default;

InnerProduct_avx512::~InnerProduct_avx512() = default;

int InnerProduct_avx512::create_pipeline(const NetOptions& opt) {
  if (check_int8_options(opt) != 0)
    return -1;
  const int code = create_flatten_layer(opt);
  if (code != 0)
    return code;
  const int N = output_size;
  if (weight_data.elemsize == 1u)
    return prepare_int8(opt.packing_layout && N % 8 == 0 ? 8 : 1);
  if (weight_data.elemsize != 4u || weight_data.total() != static_cast<size_t>(weight_count)) {
    vexa_log(kLogError, "InnerProduct %s: no single-precision weights to prepare", name.c_str());
    return -1;
  }
  const int P = opt.packing_layout ? inner_product_widest_packing(N) : 1;
  return opt.fp16_storage ? prepare_fp16(P) : prepare_fp32(P);
}

void InnerProduct_avx512::compute_rows(const void* x, int rows, size_t row_step, float* out) const {
  const int N = output_size;
  const int K = input_size();
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  const int P = prepared_packing;
  for (int j = 0; j < rows; j++) {
    float* o = out + static_cast<size_t>(j) * N;
    if (prepared_storage == Storage::kInt8) {
      inner_product_int8(static_cast<const int8_t*>(x) + j * row_step,
                         static_cast<const int8_t*>(weight_packed.data), P,
                         static_cast<const float*>(dequant_scales.data), bias, N, K, o);
    } else {
      const float* xj = static_cast<const float*>(x) + j * row_step;
      auto run = [&](const auto* w) {
        switch (P) {
          case 16:
            inner_product_packed<V16>(xj, w, bias, N, K, o);
            break;
          case 8:
            inner_product_packed<V8>(xj, w, bias, N, K, o);
            break;
          case 4:
            inner_product_packed<V4>(xj, w, bias, N, K, o);
            break;
          default:
            inner_product_plain(xj, w, bias, N, K, o);
            break;
        }
      };
      if (prepared_storage == Storage::kFp16)
        run(static_cast<const uint16_t*>(weight_packed.data));
      else
        run(static_cast<const float*>(weight_packed.data));
    }
    inner_product_activate(o, N, activation_type, activation_args);
  }
}

int InnerProduct_avx512::forward(const Mat& bottom_blob,
                                 Mat& top_blob,
                                 const NetOptions& opt) const {
  if (prepared_storage == Storage::kNone) {
    vexa_log(kLogError, "InnerProduct %s: forward before create_pipeline", name.c_str());
    return -1;
  }
  if (check_input(bottom_blob) != 0)
    return -1;
  const bool int8 = prepared_storage == Storage::kInt8;
  if (!int8 && bottom_blob.elemsize != 4u * static_cast<size_t>(bottom_blob.packing)) {
    vexa_log(kLogError, "InnerProduct %s: the input is not single precision", name.c_str());
    return -1;
  }
  const int N = output_size;
  const int K = input_size();
  const bool batch = is_batch(bottom_blob);
  Mat input;
  const int code = prepare_input(bottom_blob, input, int8, opt);
  if (code != 0)
    return code;

  if (batch) {
    // The output keeps the input's rows and packing.
    const int E = bottom_blob.packing;
    const int rows = input.h;
    Mat plain_top;
    Mat& target = E == 1 ? top_blob : plain_top;
    target.create(N, rows, 4u, 1, E == 1 ? opt.blob_alloc : opt.temp_alloc);
    if (target.empty())
      return -100;
    compute_rows(input.data, rows, static_cast<size_t>(K), static_cast<float*>(target.data));
    return E == 1 ? 0 : repack_output(plain_top, top_blob, E, opt);
  }

  // A 1-D blob of any packing holds its scalars in order; so does the
  // vector output at any packing.
  const int Q = opt.packing_layout ? inner_product_widest_packing(N) : 1;
  top_blob.create(N / Q, 4u * Q, Q, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  compute_rows(input.data, 1, static_cast<size_t>(K), static_cast<float*>(top_blob.data));
  return 0;
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
