// InnerProduct, SSE2 (the baseline), and what every x86 class shares.
#include "nn_runtime/layer/x86/inner_product_x86.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

// Runs a fully connected layer: the output is weights times input plus bias, then an activation.
// The shared base class turns the loaded weights into a packed single, half or 8-bit form at
// pipeline creation and records which form and packing it made. A later forward relies on that
// record, so creation must come first. A vector input is flattened by an owned helper layer, while
// a batch is taken row by row. The SSE2 class at the end picks one of its four-lane kernels from
// the weight packing and the row packing. Failures return -1 for bad setup or input and -100 for a
// missing buffer.
InnerProduct_x86::InnerProduct_x86()
    : flatten_layer(nullptr), prepared_storage(Storage::kNone), prepared_packing(1) {
  supports_packing = true;
}

InnerProduct_x86::~InnerProduct_x86() {
  // The net calls destroy_pipeline first; this only covers a layer deleted
  // without it.
  delete flatten_layer;
}

// Can be called repeatedly: the pointer is nulled after the delete, so neither a second call nor
// the destructor frees the helper twice. The packed weights and the storage record stay as they
// are.
int InnerProduct_x86::destroy_pipeline(const NetOptions& opt) {
  if (flatten_layer) {
    flatten_layer->destroy_pipeline(opt);
    delete flatten_layer;
    flatten_layer = nullptr;
  }
  return 0;
}

int InnerProduct_x86::create_flatten_layer(const NetOptions& opt) {
  // Dropping the helper of an earlier creation first keeps a repeated create_pipeline from leaking
  // it.
  destroy_pipeline(opt);
  flatten_layer = new_cpu_layer(LayerType::Flatten);
  if (!flatten_layer)
    return -100;
  // The helper gets an empty parameter dictionary, so it runs with its defaults.
  ParamDict pd;
  flatten_layer->load_param(pd);
  flatten_layer->create_pipeline(opt);
  return 0;
}

// Gives the kernels one run of K scalars. A 1-D input is passed on as it is, without the helper;
// other shapes go through flatten_layer, which create_flatten_layer must have made.
int InnerProduct_x86::flatten_input(const Mat& bottom_blob,
                                    Mat& flat,
                                    const NetOptions& opt) const {
  if (bottom_blob.dims == 1) {
    flat = bottom_blob;
    return 0;
  }
  // The flattened blob is scratch of this forward, so it comes from the temporary allocator
  // instead of the one meant for outputs.
  NetOptions flatten_opt = opt;
  flatten_opt.blob_alloc = opt.temp_alloc;
  const int code = flatten_layer->forward(bottom_blob, flat, flatten_opt);
  if (code != 0)
    return code;
  return flat.empty() ? -100 : 0;
}

// Brings an input to the form the integer paths read. A batch keeps its row layout, which may
// still be packed, so the callers unpack it themselves; any other input is flattened first and
// quantised second.
int InnerProduct_x86::prepare_input(const Mat& bottom_blob,
                                    Mat& input,
                                    bool quantize,
                                    const NetOptions& opt) const {
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  const bool batch = is_batch(bottom_blob);
  input = bottom_blob;
  if (!batch) {
    const int code = flatten_input(bottom_blob, input, opt);
    if (code != 0)
      return code;
  }
  // The scalar width follows from element size and packing. Floats packed by 4 have 16 bytes for 4
  // scalars and are quantised; bytes packed by 8 have 8 for 8 and pass through unchanged.
  if (quantize && input.elemsize != static_cast<size_t>(input.packing)) {
    Mat quantized;
    quantize_mat(input, quantized, input_int8_scale, temp_opt);
    if (quantized.empty())
      return -100;
    input = quantized;
  }
  return 0;
}

int InnerProduct_x86::repack_output(const Mat& plain,
                                    Mat& top,
                                    int packing,
                                    const NetOptions& opt) {
  repack_mat(plain, top, packing, opt);
  return top.empty() ? -100 : 0;
}

namespace {

// Element (g, i) of a P-packed array holds outputs gP..gP+P-1 of input i.
template <typename T, typename From, typename Convert>
void inner_product_pack(const From* W, T* packed, int N, int K, int P, Convert convert) {
  // With K = 3 and P = 4, group 1, input 2, lane 1 lands at (1·3 + 2)·4 + 1 = 21 and comes from
  // W[5·3 + 2] = W[17], the weight of output 5. N / P drops a remainder, so P must divide N.
  for (int g = 0; g < N / P; g++)
    for (int i = 0; i < K; i++)
      for (int k = 0; k < P; k++)
        packed[(static_cast<size_t>(g) * K + i) * P + k] =
            convert(W[static_cast<size_t>(P * g + k) * K + i]);
}

}  // namespace

// Common last step of every preparation. On a failure code nothing changes, so the loaded weights
// are still there; on success the storage record is set and the loaded weights are released, which
// is why the packed copy must be complete before this call.
int InnerProduct_x86::finish_preparation(int code, Storage storage, int P) {
  if (code != 0)
    return code;
  prepared_storage = storage;
  prepared_packing = P;
  weight_data.release();
  return 0;
}

int InnerProduct_x86::prepare_fp32(int P, Mat& packed) {
  const int N = output_size;
  const int K = input_size();
  if (P == 1) {
    packed = weight_data;
  } else {
    // One row per group of P outputs and one element of P floats per input. The null allocator
    // keeps the caller's blob allocator out of it, since the weights outlive a single forward.
    packed.create(K, N / P, 4u * P, P, nullptr);
    if (packed.empty())
      return -100;
    inner_product_pack(static_cast<const float*>(weight_data.data),
                       static_cast<float*>(packed.data), N, K, P, [](float v) { return v; });
  }
  return finish_preparation(0, Storage::kFp32, P);
}

// Decides whether half precision can carry these weights. The two limits differ because the two
// conversions round differently: 65520 lies midway between 65504, the largest finite half, and
// 65536, and nearest rounding sends it upwards.
bool InnerProduct_x86::halves_hold_weights(int P) const {
  const float* W = static_cast<const float*>(weight_data.data);
  // Rounded to nearest (plain rows), 65520 and up would become infinite;
  // truncated (grouped weights), 65536 and up would saturate to 65504.
  const float limit = P == 1 ? 65520.f : 65536.f;
  for (int j = 0; j < weight_count; j++) {
    // Infinities and NaN are passed over, so they alone do not keep the layer in fp32.
    if (std::isfinite(W[j]) && std::fabs(W[j]) >= limit)
      return false;
  }
  return true;
}

// Plain rows go through the generic cast, grouped weights through the caller's packer, which
// receives the raw floats and a buffer of 2P-byte elements. The parameter weight_data hides the
// member of the same name, so the function works on what it is handed.
int InnerProduct_x86::pack_fp16(const Mat& weight_data,
                                Mat& packed,
                                int num_input,
                                int num_output,
                                int P,
                                HalfPacker pack,
                                const NetOptions& opt) {
  const int N = num_output;
  const int K = num_input;
  if (P == 1) {
    // The halves live as long as the layer: on the heap, not in the
    // options' blob allocator, which a caller may drop before the net.
    NetOptions heap_opt = opt;
    heap_opt.blob_alloc = nullptr;
    const Mat rows = weight_data.reshape(K, N);
    Mat halves;
    // The element size is checked as well as the code, because later readers take the buffer as
    // 2-byte values.
    if (rows.empty() || cast_mat_fp32_to_fp16(rows, halves, heap_opt) != 0 || halves.empty() ||
        halves.elemsize != 2u)
      return -100;
    packed = halves;
    return 0;
  }
  packed.create(K, N / P, 2u * P, P, nullptr);
  if (packed.empty())
    return -100;
  pack(static_cast<const float*>(weight_data.data), static_cast<uint16_t*>(packed.data), N, K, P);
  return 0;
}

// The result of pack_fp16 is passed straight in as the code, so the single-precision weights are
// released only once the halves exist.
int InnerProduct_x86::prepare_fp16(int P, HalfPacker pack, const NetOptions& opt, Mat& packed) {
  return finish_preparation(pack_fp16(weight_data, packed, input_size(), output_size, P, pack, opt),
                            Storage::kFp16, P);
}

// Packs the 8-bit weights by Q and computes one factor per output that turns an integer sum back
// into a float. Both buffers are checked before anything is written, so a failed allocation leaves
// the loaded weights in place.
int InnerProduct_x86::prepare_int8(int Q, Mat& packed, Mat& factors) {
  const int N = output_size;
  const int K = input_size();
  packed.create(K, N / Q, static_cast<size_t>(Q), Q, nullptr);
  factors.create(N, 4u, nullptr);
  if (packed.empty() || factors.empty())
    return -100;
  inner_product_pack(static_cast<const int8_t*>(weight_data.data),
                     static_cast<int8_t*>(packed.data), N, K, Q, [](int8_t v) { return v; });
  const float* ws = static_cast<const float*>(weight_int8_scales.data);
  // One input scale serves the whole layer, while each output has a weight scale of its own.
  const float is = static_cast<const float*>(input_int8_scale.data)[0];
  float* factor = static_cast<float*>(factors.data);
  for (int p = 0; p < N; p++)
    factor[p] = dequant_factor(ws[p], is);
  return finish_preparation(0, Storage::kInt8, Q);
}

// Takes the widest packing that divides the output count: 16 outputs give 8, 12 give 4 and 10 give
// 1. With packing off it is 1 whatever the count.
int InnerProduct_x86::out_packing(int num_output, const NetOptions& opt) {
  return !opt.packing_layout ? 1 : num_output % 8 == 0 ? 8 : num_output % 4 == 0 ? 4 : 1;
}

int InnerProduct_x86::innerproduct_transform_weights_int8(const NetOptions& opt,
                                                          Mat& packed_weights,
                                                          Mat& dequant_scales) {
  // Integer weights are grouped by 8 or not at all: 12 outputs stay as plain rows here, although
  // out_packing would give 4 for float weights.
  return prepare_int8(opt.packing_layout && output_size % 8 == 0 ? 8 : 1, packed_weights,
                      dequant_scales);
}

// Creation for classes that also work with groups of eight. It prepares the 8-bit and fp32 forms
// itself; for halves it only sets `half` and returns 0, leaving the packing to the caller, because
// prepare_fp16 needs that caller's packer.
int InnerProduct_x86::create_pipeline_by8(const NetOptions& opt,
                                          Mat& packed_weights,
                                          Mat& dequant_scales,
                                          bool& half) {
  half = false;
  // The weights must split evenly into one row per output: 12 weights for 5 outputs are refused.
  // Testing output_size first keeps the remainder from dividing by zero.
  if (output_size < 1 || weight_count % output_size != 0) {
    vexa_log(kLogError, "InnerProduct %s: %d weights for %d outputs", name.c_str(), weight_count,
             output_size);
    return -1;
  }
  if (check_int8_options(opt) != 0)
    return -1;
  // The flatten helper is made before the early return for weights already prepared. After
  // destroy_pipeline the packed weights survive but the helper does not, so a second creation has
  // to renew it.
  const int code = create_flatten_layer(opt);
  if (code != 0)
    return code;
  if (weight_data.empty() && prepared_storage != Storage::kNone)
    return 0;  // prepared before; the loaded weights are gone
  if (weight_data.elemsize == 1u)
    return innerproduct_transform_weights_int8(opt, packed_weights, dequant_scales);
  if (weight_data.elemsize != 4u || weight_data.total() != static_cast<size_t>(weight_count)) {
    vexa_log(kLogError, "InnerProduct %s: no single-precision weights to prepare", name.c_str());
    return -1;
  }
  const int P = out_packing(output_size, opt);
  // A finite weight past what its half form holds keeps the whole layer in
  // fp32.
  half = cpu_has_f16c() && opt.fp16_storage && halves_hold_weights(P);
  // When `half` is true, the storage record and the loaded weights are still untouched at this
  // point.
  return half ? 0 : prepare_fp32(P, packed_weights);
}

// Common entry check: refuses to run until a preparation has succeeded, then lets check_input
// judge the shape.
int InnerProduct_x86::check_forward_by8(const Mat& bottom_blob) const {
  if (prepared_storage == Storage::kNone) {
    vexa_log(kLogError, "InnerProduct %s: forward before create_pipeline", name.c_str());
    return -1;
  }
  return check_input(bottom_blob) != 0 ? -1 : 0;
}

// Runs the whole integer path except the arithmetic, which the caller passes in as int8_rows. It
// quantises the input, widens it to 16 bits as plain rows, shapes the output and hands the kernel
// raw pointers along with both packing flags.
int InnerProduct_x86::forward_int8_by8(Int8Rows int8_rows,
                                       const Mat& packed_weights,
                                       const Mat& dequant_scales,
                                       const Mat& bottom_blob,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  const int N = output_size;
  const int K = input_size();
  const bool batch = is_batch(bottom_blob);
  Mat input;
  const int code = prepare_input(bottom_blob, input, true, opt);
  if (code != 0)
    return code;
  // The kernels take pairs of int16 inputs: the rows widened once, of an
  // even stride. A batch's rows may come E to an element (lane l of
  // element k of row group j is input k of row jE + l); they are
  // unpacked on the way.
  const int E = batch ? input.packing : 1;
  // A packed batch of h elements holds h·E real rows, so 2 elements packed by 4 are 8 rows. A
  // vector input counts as one row.
  const int rows = batch ? input.h * E : 1;
  // Rounds an odd K up to the next even number, so 5 inputs take 6 slots and the last pair is
  // complete.
  const size_t stride = static_cast<size_t>(K + (K & 1));
  Mat wide;
  wide.create(static_cast<int>(stride), rows, 2u, 1, opt.temp_alloc);
  if (wide.empty())
    return -100;
  const int8_t* src = static_cast<const int8_t*>(input.data);
  int16_t* dst = static_cast<int16_t*>(wide.data);
  for (int r = 0; r < rows; r++) {
    // With E = 4 and K = 3, row 5 is lane 1 of group 1: it starts at 1·3·4 + 1 = 13 and steps by 4
    // to 17 and 21.
    const int8_t* s = src + static_cast<size_t>(r / E) * K * E + r % E;
    int16_t* d = dst + r * stride;
    for (int k = 0; k < K; k++)
      d[k] = s[static_cast<size_t>(k) * E];
    // The padding slot must be written, as the loop above stops at K; a zero there adds nothing to
    // the sum of its pair.
    if (K & 1)
      d[K] = 0;
  }
  // The output's row packing depends on the unpacked row count, not on how the input came: 8 rows
  // go out by 4, while 6 go out plain.
  const bool packed4 = batch && opt.packing_layout && rows % 4 == 0;
  const bool packed8 = prepared_packing == 8;
  if (batch) {
    const int Q = packed4 ? 4 : 1;
    top_blob.create(N, rows / Q, 4u * Q, Q, opt.blob_alloc);
  } else {
    // Outputs are grouped only if the weights were prepared by 8 and this call's options still ask
    // for packing, which may differ from the options at creation.
    const int Q = packed8 && opt.packing_layout ? 8 : 1;
    top_blob.create(N / Q, 4u * Q, Q, opt.blob_alloc);
  }
  if (top_blob.empty())
    return -100;
  // The bias may be null, which tells the kernel that the layer has none.
  int8_rows(static_cast<const int16_t*>(wide.data), stride, rows, packed4,
            static_cast<const int8_t*>(packed_weights.data), packed8,
            static_cast<const float*>(dequant_scales.data),
            has_bias ? static_cast<const float*>(bias_data.data) : nullptr, N, K, activation_type,
            activation_args, static_cast<float*>(top_blob.data));
  return 0;
}

// Shared float path for vector and batch inputs. It validates the input and creates the output,
// then leaves the arithmetic to one of two callables and returns their code as its own.
int InnerProduct_x86::forward_float_by8(const Mat& bottom_blob,
                                        Mat& top_blob,
                                        const NetOptions& opt,
                                        const FloatPath& batch,
                                        const FloatPath& vector) const {
  if (bottom_blob.elemsize != 4u * static_cast<size_t>(bottom_blob.packing)) {
    vexa_log(kLogError, "InnerProduct %s: the input is not single precision", name.c_str());
    return -1;
  }
  const int N = output_size;
  if (is_batch(bottom_blob)) {
    const int E = bottom_blob.packing;
    if (E != 1 && E != 4 && E != 8) {
      vexa_log(kLogError, "InnerProduct %s: rows packed by %d", name.c_str(), E);
      return -1;
    }
    // A batch's output keeps the height and row packing of its input and only the width changes,
    // from K to N, so no repacking is needed.
    top_blob.create(N, bottom_blob.h, bottom_blob.elemsize, E, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    return batch(bottom_blob, top_blob);
  }
  Mat flat;
  const int code = flatten_input(bottom_blob, flat, opt);
  if (code != 0)
    return code;
  // A 1-D blob of any packing holds its scalars in order; so does the
  // output at its packing, which follows the weights' when packing is on.
  const int Q = opt.packing_layout ? prepared_packing : 1;
  // With 16 outputs prepared by 8, this makes 2 elements of 32 bytes; with packing off it makes 16
  // elements of 4 bytes. The scalars lie in the same places either way.
  top_blob.create(N / Q, 4u * Q, Q, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  return vector(flat, top_blob);
}

namespace sse2 {
namespace {

// ---------------------------------------------------------------- four-lane activation
// Every step separately rounded, ln 2 as one constant.

constexpr float kInnerProductExpLimit = 88.3762589f;

// Keeps the exponent built in inner_product_exp4 inside the float range: at the upper limit n is
// 127, and 128 would already give the bits of infinity. The operand order matters too, since the
// SSE maximum returns its second operand for a NaN, which turns a NaN into the lower limit.
__m128 inner_product_clamp4(__m128 v) {
  return _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-kInnerProductExpLimit)),
                    _mm_set1_ps(kInnerProductExpLimit));
}

// exp of t already clamped to the limits.
__m128 inner_product_exp4(__m128 t) {
  // Splits t into n·ln 2 + r, with n the integer nearest to t / ln 2, so that the polynomial only
  // sees a small r. For t = -1, f is about -0.943, n becomes -1 and r about -0.307.
  const __m128 f = _mm_add_ps(_mm_mul_ps(t, _mm_set1_ps(1.44269502f)), _mm_set1_ps(0.5f));
  __m128 n = _mm_cvtepi32_ps(_mm_cvttps_epi32(f));
  // The conversion truncates towards zero, which is one too high for negative fractions: -0.943
  // gives 0, and this step lowers it to the floor, -1.
  n = _mm_sub_ps(n, _mm_and_ps(_mm_cmpgt_ps(n, f), _mm_set1_ps(1.f)));
  const __m128 r = _mm_sub_ps(t, _mm_mul_ps(n, _mm_set1_ps(0.693147182f)));
  // Horner steps for the terms from r² upwards; y then adds 1 + r. For r = -0.307, y is about
  // 0.736.
  __m128 p = _mm_set1_ps(0.000198756912f);
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.00139819994f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.00833345205f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.0416657962f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.166666657f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.5f));
  const __m128 y = _mm_add_ps(_mm_add_ps(r, _mm_set1_ps(1.f)), _mm_mul_ps(_mm_mul_ps(p, r), r));
  // Adding n to the exponent field of 1.0 builds 2^n without a multiplication: n = -1 gives 0.5,
  // so the example ends at 0.736 · 0.5 = 0.368. At n = -127 the bits are all zero, so inputs near
  // the lower limit give exactly 0.
  const __m128i bits =
      _mm_add_epi32(_mm_slli_epi32(_mm_cvttps_epi32(n), 23), _mm_set1_epi32(0x3F800000));
  return _mm_mul_ps(y, _mm_castsi128_ps(bits));
}

// log of x >= 1.
__m128 inner_product_log4(__m128 x) {
  // The floor at the smallest normal float keeps the exponent bits meaningful for the split below.
  const __m128 m = _mm_max_ps(x, _mm_set1_ps(1.17549435e-38f));
  const __m128i bits = _mm_castps_si128(m);
  __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127)));
  // Replaces the exponent so that f lies in [0.5, 1), which makes x equal to f · 2^(e + 1).
  const __m128 f = _mm_castsi128_ps(
      _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(static_cast<int>(0x807FFFFFu))),
                   _mm_set1_epi32(0x3F000000)));
  // Centres the mantissa around 1 so that z stays small. For x = 3, f = 0.75 gives z = -0.25 and e
  // = 2; for x = 2.5, f = 0.625 is below the bound, so z = 0.25 and e stays 1.
  const __m128 small = _mm_cmplt_ps(f, _mm_set1_ps(0.707106769f));
  const __m128 one = _mm_set1_ps(1.f);
  // Below sqrt(1/2): z = 2f - 1 at the same exponent; else z = f - 1, e + 1.
  const __m128 z = _mm_add_ps(_mm_sub_ps(f, one), _mm_and_ps(small, f));
  e = _mm_add_ps(e, _mm_andnot_ps(small, one));
  __m128 q = _mm_set1_ps(0.0703768358f);
  q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(-0.115146101f));
  q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(0.116769984f));
  q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(-0.12420141f));
  q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(0.142493233f));
  q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(-0.166680574f));
  q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(0.200007141f));
  q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(-0.24999994f));
  q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(0.333333313f));
  q = _mm_mul_ps(q, z);
  // Joins e·ln 2 + z - z²/2 and the higher terms held in q. For x = 3 that is 1.3863 - 0.2877,
  // about 1.0986.
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(e, _mm_set1_ps(0.693147182f)), z),
                    _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(q, _mm_set1_ps(0.5f)), z), z));
}

// 1 / d: the reciprocal estimate and one refinement step.
__m128 inner_product_reciprocal4(__m128 d) {
  // The hardware estimate has only about 12 good bits; the Newton step c + c·(1 - d·c) roughly
  // doubles them and avoids a division.
  const __m128 c = _mm_rcp_ps(d);
  return _mm_add_ps(c, _mm_mul_ps(c, _mm_sub_ps(_mm_set1_ps(1.f), _mm_mul_ps(d, c))));
}

// The activation in four lanes, with its parameters broadcast once per forward so that the kernels
// do not reload them for every group. Applying it changes no member, so one object serves all
// rows.
struct InnerProductActivation4 {
  int type;
  __m128 a0;
  __m128 a1;

  InnerProductActivation4(int activation_type, const Mat& args) : type(activation_type) {
    const float* p = static_cast<const float*>(args.data);
    // Missing parameters read as 0 instead of going past the end of the array: a single argument
    // sets a0 and leaves a1 at 0.
    const size_t count = args.data ? args.total() : 0;
    a0 = _mm_set1_ps(count > 0 ? p[0] : 0.f);
    a1 = _mm_set1_ps(count > 1 ? p[1] : 0.f);
  }

  __m128 operator()(__m128 v) const {
    const __m128 zero = _mm_setzero_ps();
    switch (type) {
      case kActivationReLU:
        return _mm_max_ps(v, zero);
      case kActivationLeakyReLU:
        // One of the two terms is always zero, so no branch is needed: v = -2 with slope 0.1 gives
        // 0 + 0.1·(-2) = -0.2.
        return _mm_add_ps(_mm_max_ps(v, zero), _mm_mul_ps(a0, _mm_min_ps(v, zero)));
      case kActivationClip:
        // The lower bound comes first in the arguments and the upper bound second.
        return _mm_min_ps(_mm_max_ps(v, a0), a1);
      case kActivationSigmoid: {
        // Computes 1 / (1 + exp(-v)); the negated input is clamped because the exponential expects
        // a value within its limits.
        const __m128 t = inner_product_clamp4(_mm_sub_ps(zero, v));
        const __m128 d = _mm_add_ps(inner_product_exp4(t), _mm_set1_ps(1.f));
        return inner_product_reciprocal4(d);
      }
      case kActivationMish: {
        // Computes v·tanh(s) with s = ln(1 + exp(v)), taking tanh(s) as 2 / (1 + exp(-2s)) - 1.
        // For v = 1, s is about 1.313, the denominator 1.0723 and the result 0.865.
        const __m128 t = inner_product_clamp4(v);
        const __m128 s = inner_product_log4(_mm_add_ps(inner_product_exp4(t), _mm_set1_ps(1.f)));
        // A second clamp is needed because -2s can reach about -177, twice the limit.
        const __m128 u = inner_product_clamp4(_mm_mul_ps(s, _mm_set1_ps(-2.f)));
        const __m128 d = _mm_add_ps(inner_product_exp4(u), _mm_set1_ps(1.f));
        const __m128 c = _mm_rcp_ps(d);
        // Refines 2 / d instead of 1 / d: c2 + c·(2 - d·c2) is the same Newton step scaled by two,
        // with the -1 of the tanh formula folded in.
        const __m128 c2 = _mm_add_ps(c, c);
        const __m128 tanh =
            _mm_add_ps(_mm_sub_ps(c2, _mm_set1_ps(1.f)),
                       _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(2.f), _mm_mul_ps(d, c2)), c));
        return _mm_mul_ps(v, tanh);
      }
      case kActivationHardSwish: {
        // a0 is the slope and a1 the offset of a line limited to [0, 1]. With slope 1/6 and offset
        // 0.5, v = 3 reaches 1 and returns 3, while v = -3 reaches 0.
        const __m128 g = _mm_add_ps(_mm_mul_ps(a0, v), a1);
        return _mm_mul_ps(v, _mm_min_ps(_mm_max_ps(g, zero), _mm_set1_ps(1.f)));
      }
      // Any other type, including no activation, leaves the sum unchanged.
      default:
        return v;
    }
  }
};

// Sum of the four lanes.
float inner_product_hsum4(__m128 v) {
  // For lanes 1, 2, 3, 4 the high half is added to the low half, giving 4 and 6 in the first two
  // lanes, and the last step adds those to 10.
  const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// An output taken on its own: `start` (its bias, or 0) plus the dot product
// of n floats. Four-lane partial sums over the inputs in steps of 16, then of
// 4; the last n mod 4 products are added one by one to `start`, and the
// partial sums, added across, join that at the end.
float inner_product_dot(float start, const float* x, const float* w, int n) {
  // Four separate sums let additions overlap instead of each waiting for the previous one. For n =
  // 23 there is one step of 16, one of 4 and three single products.
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  __m128 s3 = _mm_setzero_ps();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(w + i)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(x + i + 4), _mm_loadu_ps(w + i + 4)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(x + i + 8), _mm_loadu_ps(w + i + 8)));
    s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(x + i + 12), _mm_loadu_ps(w + i + 12)));
  }
  for (; i + 4 <= n; i += 4)
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(w + i)));
  float tail = start;
  for (; i < n; i++)
    tail += x[i] * w[i];
  return inner_product_hsum4(_mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3))) + tail;
}

// Reads four biases from p without needing alignment, so p + 4 must not exceed the output count. A
// layer without bias starts its sums from zero.
__m128 inner_product_bias4(const float* bias, int p) {
  return bias ? _mm_loadu_ps(bias + p) : _mm_setzero_ps();
}

// One row of a batch against packed weights: per group of four outputs one
// four-lane sum from the bias, every input added in order. G groups go
// through the inputs together, so that G sums are in flight (one sum alone
// waits for each addition).
template <int G>
void inner_product_row_groups4(const float* x,
                               const float* wp,
                               const float* bias,
                               int K,
                               int g0,
                               const InnerProductActivation4& act,
                               float* out) {
  // Unrolled, so that the sums and weight pointers stay in registers.
  const float* w[G];
  __m128 sum[G];
#pragma GCC unroll 4
  for (int q = 0; q < G; q++) {
    w[q] = wp + static_cast<size_t>(g0 + q) * K * 4;
    sum[q] = inner_product_bias4(bias, 4 * (g0 + q));
  }
  // Each input is broadcast once and used by all G groups, whose weights for that input sit 4
  // floats per group at the same offset.
  for (int i = 0; i < K; i++) {
    const __m128 xi = _mm_set1_ps(x[i]);
#pragma GCC unroll 4
    for (int q = 0; q < G; q++)
      sum[q] = _mm_add_ps(sum[q], _mm_mul_ps(xi, _mm_loadu_ps(w[q] + 4 * i)));
  }
#pragma GCC unroll 4
  for (int q = 0; q < G; q++)
    _mm_storeu_ps(out + 4 * (g0 + q), act(sum[q]));
}

void inner_product_row_packed4(const float* x,
                               const float* wp,
                               const float* bias,
                               int N,
                               int K,
                               const InnerProductActivation4& act,
                               float* out) {
  // With 24 outputs, the first four groups run together and the last two singly. Later groups read
  // x again after earlier ones have been stored, so out must not overlap x.
  int g = 0;
  for (; g + 4 <= N / 4; g += 4)
    inner_product_row_groups4<4>(x, wp, bias, K, g, act, out);
  for (; g < N / 4; g++)
    inner_product_row_groups4<1>(x, wp, bias, K, g, act, out);
}

// One flattened input vector x of K floats against packed weights (groups of
// four outputs): four partial sums over four consecutive inputs, the bias
// and the last K mod 4 inputs in the first; N outputs to out.
void inner_product_vector_packed4(const float* x,
                                  const float* wp,
                                  const float* bias,
                                  int N,
                                  int K,
                                  const InnerProductActivation4& act,
                                  float* out) {
  // Spreads the inputs over four sums where a batch row uses one per group, so the same input may
  // differ in its last bits between the two paths. With K = 6, inputs 4 and 5 go into a0 after one
  // full step.
  for (int g = 0; g < N / 4; g++) {
    const float* w = wp + static_cast<size_t>(g) * K * 4;
    __m128 a0 = inner_product_bias4(bias, 4 * g);
    __m128 a1 = _mm_setzero_ps();
    __m128 a2 = _mm_setzero_ps();
    __m128 a3 = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= K; i += 4) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(x[i]), _mm_loadu_ps(w + 4 * i)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_set1_ps(x[i + 1]), _mm_loadu_ps(w + 4 * i + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_set1_ps(x[i + 2]), _mm_loadu_ps(w + 4 * i + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_set1_ps(x[i + 3]), _mm_loadu_ps(w + 4 * i + 12)));
    }
    for (; i < K; i++)
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(x[i]), _mm_loadu_ps(w + 4 * i)));
    _mm_storeu_ps(out + 4 * g, act(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3))));
  }
}

// One input vector x against plain weight rows: blocks of four outputs
// (four-lane activation), then the rest one at a time (scalar activation).
void inner_product_vector_plain(const float* x,
                                const float* W,
                                const float* bias,
                                int N,
                                int K,
                                const InnerProductActivation4& act,
                                int activation_type,
                                const Mat& activation_args,
                                float* out) {
  int p = 0;
  for (; p + 4 <= N; p += 4) {
    const float* w0 = W + static_cast<size_t>(p) * K;
    const float* w1 = w0 + K;
    const float* w2 = w1 + K;
    const float* w3 = w2 + K;
    // Holds the bias and the last K mod 4 products, already one lane per output. It joins only
    // after the transposition, because until then each s vector belongs to a single output.
    __m128 tail = inner_product_bias4(bias, p);
    __m128 s0 = _mm_setzero_ps();
    __m128 s1 = _mm_setzero_ps();
    __m128 s2 = _mm_setzero_ps();
    __m128 s3 = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= K; i += 4) {
      const __m128 xi = _mm_loadu_ps(x + i);
      s0 = _mm_add_ps(s0, _mm_mul_ps(xi, _mm_loadu_ps(w0 + i)));
      s1 = _mm_add_ps(s1, _mm_mul_ps(xi, _mm_loadu_ps(w1 + i)));
      s2 = _mm_add_ps(s2, _mm_mul_ps(xi, _mm_loadu_ps(w2 + i)));
      s3 = _mm_add_ps(s3, _mm_mul_ps(xi, _mm_loadu_ps(w3 + i)));
    }
    for (; i < K; i++)
      tail =
          _mm_add_ps(tail, _mm_mul_ps(_mm_set1_ps(x[i]), _mm_setr_ps(w0[i], w1[i], w2[i], w3[i])));
    // After the transposition lane k of each vector belongs to output p + k.
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
    // Each vector now holds one partial sum of each of the four outputs, so adding them lane by
    // lane finishes four horizontal sums at once.
    const __m128 sums = _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3));
    _mm_storeu_ps(out + p, act(_mm_add_ps(sums, tail)));
  }
  // With N = 6, outputs 4 and 5 come here. They use the scalar activation, as there is no full
  // vector to fill.
  for (; p < N; p++) {
    const float sum = inner_product_dot(bias ? bias[p] : 0.f, x, W + static_cast<size_t>(p) * K, K);
    out[p] = apply_activation_scalar(sum, activation_type, activation_args);
  }
}

// Rows packed by four (element i: column i of four rows) against packed
// weights: output element (p) of the four rows at out + 4p.
void inner_product_rows4_packed4(const float* x,
                                 const float* wp,
                                 const float* bias,
                                 int N,
                                 int K,
                                 const InnerProductActivation4& act,
                                 float* out) {
  for (int g = 0; g < N / 4; g++) {
    const float* w = wp + static_cast<size_t>(g) * K * 4;
    // The four rows share the same weights and bias, so each starts from the same vector and one
    // weight load serves all of them.
    const __m128 b = inner_product_bias4(bias, 4 * g);
    __m128 r0 = b, r1 = b, r2 = b, r3 = b;
    for (int i = 0; i < K; i++) {
      const __m128 wi = _mm_loadu_ps(w + 4 * i);
      const float* xi = x + 4 * i;
      r0 = _mm_add_ps(r0, _mm_mul_ps(_mm_set1_ps(xi[0]), wi));
      r1 = _mm_add_ps(r1, _mm_mul_ps(_mm_set1_ps(xi[1]), wi));
      r2 = _mm_add_ps(r2, _mm_mul_ps(_mm_set1_ps(xi[2]), wi));
      r3 = _mm_add_ps(r3, _mm_mul_ps(_mm_set1_ps(xi[3]), wi));
    }
    r0 = act(r0);
    r1 = act(r1);
    r2 = act(r2);
    r3 = act(r3);
    // Lane k of row r's vector is output 4g + k; the top wants the four rows
    // of one output together.
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    // Each group fills 16 floats: output 4g + k of row r ends up at 16g + 4k + r.
    float* o = out + static_cast<size_t>(4 * g) * 4;
    _mm_storeu_ps(o, r0);
    _mm_storeu_ps(o + 4, r1);
    _mm_storeu_ps(o + 8, r2);
    _mm_storeu_ps(o + 12, r3);
  }
}

// Rows packed by four against plain weight rows.
void inner_product_rows4_plain(const float* x,
                               const float* W,
                               const float* bias,
                               int N,
                               int K,
                               const InnerProductActivation4& act,
                               float* out) {
  // The lanes here are the four rows, not four outputs: a single weight is broadcast against one
  // packed input element. The result already has the output's layout, so no transposition is
  // needed.
  for (int p = 0; p < N; p++) {
    const float* w = W + static_cast<size_t>(p) * K;
    __m128 a0 = _mm_set1_ps(bias ? bias[p] : 0.f);
    __m128 a1 = _mm_setzero_ps();
    __m128 a2 = _mm_setzero_ps();
    __m128 a3 = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= K; i += 4) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(w[i]), _mm_loadu_ps(x + 4 * i)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_set1_ps(w[i + 1]), _mm_loadu_ps(x + 4 * i + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_set1_ps(w[i + 2]), _mm_loadu_ps(x + 4 * i + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_set1_ps(w[i + 3]), _mm_loadu_ps(x + 4 * i + 12)));
    }
    for (; i < K; i++)
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(w[i]), _mm_loadu_ps(x + 4 * i)));
    _mm_storeu_ps(out + 4 * p, act(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3))));
  }
}

// ---------------------------------------------------------------- int8
// No 8-bit multiply: values are sign-extended to 16 bits and each product is
// formed in full (low and high halves interleaved into 32-bit lanes), so
// every sum is exact.

__m128i inner_product_widen8(__m128i bytes_low) {
  // Doubling each byte puts it in the upper half of a 16-bit lane, and the arithmetic shift brings
  // it down with its sign: 0xFE becomes 0xFEFE, then 0xFFFE, which is -2. SSE2 has no single
  // instruction for this.
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes_low, bytes_low), 8);
}

// Sums 16 inputs per step and the rest one by one. A product is at most 16384 in size, so a pair
// fits easily in a 32-bit lane, and the total holds 131071 inputs whatever their values.
int32_t inner_product_dot_int8(const int8_t* x, const int8_t* w, int n) {
  __m128i sum = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(inner_product_widen8(xv), inner_product_widen8(wv)));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(inner_product_widen8(_mm_srli_si128(xv, 8)),
                                            inner_product_widen8(_mm_srli_si128(wv, 8))));
  }
  int32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum);
  int32_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; i++)
    total += static_cast<int32_t>(x[i]) * w[i];
  return total;
}

// Adds x times the eight weights w8 (already 16-bit) to outputs 0..3 (low)
// and 4..7 (high).
void inner_product_madd8(__m128i w8, int8_t x, __m128i& low, __m128i& high) {
  // Neither multiply alone keeps the full product: for 100 · (-100) the low half is 0xD8F0 and the
  // high half 0xFFFF, which interleave to 0xFFFFD8F0, or -10000.
  const __m128i xv = _mm_set1_epi16(x);
  const __m128i lo = _mm_mullo_epi16(w8, xv);
  const __m128i hi = _mm_mulhi_epi16(w8, xv);
  low = _mm_add_epi32(low, _mm_unpacklo_epi16(lo, hi));
  high = _mm_add_epi32(high, _mm_unpackhi_epi16(lo, hi));
}

// Loads exactly eight bytes, so the last element of the packed weights is read without passing the
// end of the buffer.
__m128i inner_product_load8(const int8_t* w) {
  return inner_product_widen8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
}

// float(sum) x factor (+ bias), four outputs from p.
__m128 inner_product_dequant4(__m128i sum, const float* factors, const float* bias, int p) {
  // The integer sum becomes a float once, after all inputs are added, so rounding enters only here
  // and not in the accumulation.
  const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(sum), _mm_loadu_ps(factors + p));
  return bias ? _mm_add_ps(v, _mm_loadu_ps(bias + p)) : v;
}

// One int8 vector against weights packed by eight: N floats to out.
void inner_product_int8_vector_packed8(const int8_t* x,
                                       const int8_t* wp,
                                       const float* factors,
                                       const float* bias,
                                       int N,
                                       int K,
                                       const InnerProductActivation4& act,
                                       float* out) {
  // Each group yields eight integer sums in two vectors, which are scaled and activated as two
  // blocks of four outputs. N must be a multiple of 8, as a remainder would stay unwritten.
  for (int g = 0; g < N / 8; g++) {
    const int8_t* w = wp + static_cast<size_t>(g) * K * 8;
    __m128i low = _mm_setzero_si128();
    __m128i high = _mm_setzero_si128();
    for (int i = 0; i < K; i++)
      inner_product_madd8(inner_product_load8(w + 8 * i), x[i], low, high);
    _mm_storeu_ps(out + 8 * g, act(inner_product_dequant4(low, factors, bias, 8 * g)));
    _mm_storeu_ps(out + 8 * g + 4, act(inner_product_dequant4(high, factors, bias, 8 * g + 4)));
  }
}

// Four int8 rows (each K values) against weights packed by eight: output
// element (p) of the four rows at out + 4p.
void inner_product_int8_rows4_packed8(const int8_t* const rows[4],
                                      const int8_t* wp,
                                      const float* factors,
                                      const float* bias,
                                      int N,
                                      int K,
                                      const InnerProductActivation4& act,
                                      float* out) {
  for (int g = 0; g < N / 8; g++) {
    const int8_t* w = wp + static_cast<size_t>(g) * K * 8;
    __m128i low[4], high[4];
    for (int r = 0; r < 4; r++)
      low[r] = high[r] = _mm_setzero_si128();
    for (int i = 0; i < K; i++) {
      // The weights are widened once per input and reused for the four rows, which saves three of
      // four conversions compared with running the rows separately.
      const __m128i w8 = inner_product_load8(w + 8 * i);
      for (int r = 0; r < 4; r++)
        inner_product_madd8(w8, rows[r][i], low[r], high[r]);
    }
    __m128 lo[4], hi[4];
    for (int r = 0; r < 4; r++) {
      lo[r] = act(inner_product_dequant4(low[r], factors, bias, 8 * g));
      hi[r] = act(inner_product_dequant4(high[r], factors, bias, 8 * g + 4));
    }
    // Lane o of row r is output 8g + o (+4); the top holds the four rows of
    // one output together.
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    // A group of eight outputs for four rows takes 32 floats: the low half fills the first 16, and
    // the high half follows at offset 16.
    float* o = out + static_cast<size_t>(8 * g) * 4;
    for (int k = 0; k < 4; k++) {
      _mm_storeu_ps(o + 4 * k, lo[k]);
      _mm_storeu_ps(o + 16 + 4 * k, hi[k]);
    }
  }
}

}  // namespace

InnerProduct_sse2::InnerProduct_sse2() = default;

InnerProduct_sse2::~InnerProduct_sse2() = default;

// Checks the options, renews the flatten helper and then lets the weights' element size choose
// between the integer and the float preparation. This class makes no half-precision form.
int InnerProduct_sse2::create_pipeline(const NetOptions& opt) {
  if (check_int8_options(opt) != 0)
    return -1;
  const int code = create_flatten_layer(opt);
  if (code != 0)
    return code;
  if (weight_data.elemsize == 1u)
    return create_pipeline_int8(opt);

  const int N = output_size;
  if (weight_data.elemsize != 4u || weight_data.total() != static_cast<size_t>(weight_count)) {
    vexa_log(kLogError, "InnerProduct %s: no single-precision weights to prepare", name.c_str());
    return -1;
  }
  // Float weights are grouped by 4 here, the width of one SSE2 vector; 10 outputs, or packing
  // switched off, leave plain rows.
  return prepare_fp32(opt.packing_layout && N % 4 == 0 ? 4 : 1, weight_packed);
}

// Integer weights are grouped by 8, unlike the float ones, so prepared_packing has a meaning only
// together with prepared_storage.
int InnerProduct_sse2::create_pipeline_int8(const NetOptions& opt) {
  return prepare_int8(opt.packing_layout && output_size % 8 == 0 ? 8 : 1, weight_packed,
                      dequant_scales);
}

// The storage recorded at creation chooses the path, not the element type of the input: a float
// input to a layer with 8-bit weights is quantised on the way.
int InnerProduct_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (prepared_storage == Storage::kInt8)
    return forward_int8(bottom_blob, top_blob, opt);
  if (prepared_storage != Storage::kFp32) {
    vexa_log(kLogError, "InnerProduct %s: forward before create_pipeline", name.c_str());
    return -1;
  }
  return forward_fp32(bottom_blob, top_blob, opt);
}

// Quantises the input, takes exact integer sums, then scales, adds the bias and activates in
// float. Vectors and batches share the kernels, and the top blob is always single precision.
int InnerProduct_sse2::forward_int8(const Mat& bottom_blob,
                                    Mat& top_blob,
                                    const NetOptions& opt) const {
  if (check_input(bottom_blob) != 0)
    return -1;
  const int N = output_size;
  const int K = input_size();
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  const bool batch = is_batch(bottom_blob);

  // A vector input is flattened first (the quantisation keeps at most three
  // dimensions), then quantised unless its scalars are already 8-bit; a
  // 1-D blob of any packing holds its scalars in order, so only a batch's
  // rows are repacked.
  Mat x8;
  const int code = prepare_input(bottom_blob, x8, true, opt);
  if (code != 0)
    return code;
  // Both the four-row and the single-row kernels address row r at r·K, so packed batch rows are
  // brought to plain rows in scratch memory first.
  if (batch && x8.packing != 1) {
    Mat plain;
    repack_mat(x8, plain, 1, temp_opt);
    if (plain.empty())
      return -100;
    x8 = plain;
  }

  const int8_t* weights = static_cast<const int8_t*>(weight_packed.data);
  const float* factors = static_cast<const float*>(dequant_scales.data);
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  const InnerProductActivation4 act(activation_type, activation_args);
  const bool packed_weights = prepared_packing == 8;
  // Scalar counterpart of inner_product_dequant4 followed by the activation, for weights kept as
  // plain rows.
  auto finish = [&](int32_t sum, int p) {
    float v = static_cast<float>(sum) * factors[p];
    if (bias)
      v += bias[p];
    return apply_activation_scalar(v, activation_type, activation_args);
  };
  // The stride lets one routine fill both layouts: 1 writes a plain row, while 4, with the start
  // shifted by r, writes lane r of a row group packed by 4.
  auto plain_row = [&](const int8_t* x, float* out, size_t stride) {
    for (int p = 0; p < N; p++)
      out[p * stride] =
          finish(inner_product_dot_int8(x, weights + static_cast<size_t>(p) * K, K), p);
  };

  if (batch) {
    const int R = x8.h;
    // Eight rows go out as two elements packed by 4; six rows stay plain, since a packed height
    // must cover whole groups.
    const int Q = opt.packing_layout && R % 4 == 0 ? 4 : 1;
    top_blob.create(N, R / Q, 4u * Q, Q, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    const int8_t* x = static_cast<const int8_t*>(x8.data);
    float* out = static_cast<float*>(top_blob.data);
    for (int j = 0; j < R / Q; j++) {
      float* out_row = out + static_cast<size_t>(j) * N * Q;
      if (Q == 4) {
        const int8_t* rows[4];
        for (int r = 0; r < 4; r++)
          rows[r] = x + static_cast<size_t>(4 * j + r) * K;
        if (packed_weights) {
          inner_product_int8_rows4_packed8(rows, weights, factors, bias, N, K, act, out_row);
        } else {
          for (int r = 0; r < 4; r++)
            plain_row(rows[r], out_row + r, 4);
        }
      } else if (packed_weights) {
        inner_product_int8_vector_packed8(x + static_cast<size_t>(j) * K, weights, factors, bias, N,
                                          K, act, out_row);
      } else {
        plain_row(x + static_cast<size_t>(j) * K, out_row, 1);
      }
    }
    return 0;
  }

  // The vector output's storage is the same at packing 1 and 8.
  const int Q = packed_weights && opt.packing_layout ? 8 : 1;
  top_blob.create(N / Q, 4u * Q, Q, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const int8_t* x = static_cast<const int8_t*>(x8.data);
  float* out = static_cast<float*>(top_blob.data);
  if (packed_weights)
    inner_product_int8_vector_packed8(x, weights, factors, bias, N, K, act, out);
  else
    plain_row(x, out, 1);
  return 0;
}

// Float path: batch rows are handled plain or packed by 4, and any other input is flattened to one
// vector. The options may change the header of a vector output, but the kernel always follows the
// packing recorded at creation.
int InnerProduct_sse2::forward_fp32(const Mat& bottom_blob,
                                    Mat& top_blob,
                                    const NetOptions& opt) const {
  if (check_input(bottom_blob) != 0)
    return -1;
  if (bottom_blob.elemsize != 4u * static_cast<size_t>(bottom_blob.packing)) {
    vexa_log(kLogError, "InnerProduct %s: the input is not single precision", name.c_str());
    return -1;
  }
  const int N = output_size;
  const int K = input_size();
  const float* weights = static_cast<const float*>(weight_packed.data);
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  const InnerProductActivation4 act(activation_type, activation_args);
  const bool packed_weights = prepared_packing == 4;

  if (is_batch(bottom_blob)) {
    Mat rows_blob = bottom_blob;
    // Kernels exist for rows that are plain or packed by 4. Other packings are unpacked into
    // scratch memory, and the output then comes out plain as well.
    if (rows_blob.packing != 1 && rows_blob.packing != 4) {
      NetOptions repack_opt = opt;
      repack_opt.blob_alloc = opt.temp_alloc;
      repack_mat(bottom_blob, rows_blob, 1, repack_opt);
      if (rows_blob.empty())
        return -100;
    }
    // Packing and height are read after the repacking, because unpacking changes both: 2 elements
    // packed by 8 become 16 plain rows.
    const int P = rows_blob.packing;
    const int h = rows_blob.h;
    top_blob.create(N, h, 4u * P, P, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    for (int j = 0; j < h; j++) {
      const float* x = static_cast<const float*>(rows_blob.data) + static_cast<size_t>(j) * K * P;
      float* out = static_cast<float*>(top_blob.data) + static_cast<size_t>(j) * N * P;
      // Four combinations of row packing and weight packing each have their own kernel; choosing
      // one that does not match the weights would read them in the wrong order.
      if (P == 4 && packed_weights) {
        inner_product_rows4_packed4(x, weights, bias, N, K, act, out);
      } else if (P == 4) {
        inner_product_rows4_plain(x, weights, bias, N, K, act, out);
      } else if (packed_weights) {
        inner_product_row_packed4(x, weights, bias, N, K, act, out);
      } else {
        for (int p = 0; p < N; p++) {
          const float sum =
              inner_product_dot(bias ? bias[p] : 0.f, x, weights + static_cast<size_t>(p) * K, K);
          out[p] = apply_activation_scalar(sum, activation_type, activation_args);
        }
      }
    }
    return 0;
  }

  Mat flat;
  const int code = flatten_input(bottom_blob, flat, opt);
  if (code != 0)
    return code;
  // A 1-D blob of any packing holds its scalars in order without gaps.
  const float* x = static_cast<const float*>(flat.data);
  // The vector output's storage is the same at packing 1 and 4; the header
  // follows the caller's packing option.
  const int Q = packed_weights && opt.packing_layout ? 4 : 1;
  top_blob.create(N / Q, 4u * Q, Q, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  float* out = static_cast<float*>(top_blob.data);
  // Both kernels write the N outputs in plain order, so the header chosen above does not affect
  // where they store.
  if (packed_weights)
    inner_product_vector_packed4(x, weights, bias, N, K, act, out);
  else
    inner_product_vector_plain(x, weights, bias, N, K, act, activation_type, activation_args, out);
  return 0;
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
