// The x86 classes of InnerProduct. They keep the generic loading and add a
// weight preparation (create_pipeline) and forwards over packed blobs.
//
// create_pipeline makes a Flatten sub-layer for inputs of more than one
// dimension and lays the weights out for the level's kernels; the layout it
// made is recorded (`prepared_*`) and every forward reads that record, not
// its own options, so a forward given other packing, half or int8 options
// still reads the weights right. Packed weights (each class's own field:
// `weight_packed` of the SSE2 and AVX-512 classes, `packed_weights` of the
// FMA and AVX classes): the weights of P consecutive outputs for one input
// lie together, element (p / P, i) holding outputs p..p+P-1 of input i.
//
// AVX-512 (`avx512::InnerProduct_avx512`): fp32 weights packed by 16, 8 or 4
// (the widest that divides N) when packing is on, else plain rows; with
// `fp16_storage` the same layouts in IEEE halves (grouped weights truncated
// by the processor's conversion, plain rows rounded to nearest even by
// cast_mat_fp32_to_fp16; see the half-weight departure below) widened in
// registers, the same steps in the same order as fp32. A batch
// of row packing E (1, 4, 8 or 16; others are repacked to 1) keeps it: each
// row group against each weight group is one E x P register tile over the
// whole input (innerproduct_batch_avx512, innerproduct_batch_half_avx512:
// the weight blocks outermost and the row groups inside, where the
// description has the row groups outermost, the 16 x 16 tile in halves of 8
// rows; each sum is still one chain from the bias over the inputs in order,
// so the bits are the same). int8 weights as the SSE2 class, the sums exact from 16-bit
// pair products; a batch whose height is a multiple of 4 comes out packed
// by 4 when packing is on, a vector over weights packed by 8 packed by 8.
//
// FMA (`fma::InnerProduct_fma`) and AVX (`avx::InnerProduct_avx`): one
// design built twice, fused multiply-adds or products rounded before the
// add. fp32 weights packed by 8 or 4 (8 when N allows) when packing is on,
// else plain rows; with `fp16_storage` on a processor with F16C the same
// layouts in IEEE halves as AVX-512 makes them (the AVX class's half code
// is built apart, with F16C and without FMA); int8 weights packed by 8 when
// packing is on and N is a multiple of 8, else plain rows. A batch of row
// packing 1, 4 or 8 keeps it (any other is refused with -1); a vector's
// output is packed as its weights. int8 outputs as the AVX-512 class's.
// Every sum is one chain of multiply-adds, but for the AVX class's fp32
// sums of one row (a vector's single outputs, a batch's 1 x 1 and 1 x 4
// tiles), which add four products (or four 8-input blocks of them) in one
// step, ((s + p0) + (p1 + p2)) + p3; its half-weight kernels keep one
// chain, so there a vector's outputs from half weights differ in the last
// bits from those of the same weights in fp32.
// The FMA class widens the half weights of a batch of several row groups of
// 8 against weights packed by 8 once per 24 outputs, into temporary storage
// (`temp_alloc`) that every row group reads, rather than in each register
// tile: the same floats in the same order.
// A second create_pipeline keeps the weights the first prepared.
// Their routines: create_pipeline runs innerproduct_transform_weights_int8
// (one body for both), each class's innerproduct_transform_weights_fp16
// (the AVX class's a free function in avx_f16c, `weight_data` released by
// its caller) or the fp32 packing; forward takes forward_int8,
// forward_fp16 (innerproduct_gemm_fp16 and innerproduct_gemv_fp16 of the
// class) or its innerproduct_gemm_fp32 and innerproduct_gemv_fp32; every
// vector activation is the class's apply_activation_vec8 or
// apply_activation_vec4.
//
// Where the FMA and AVX classes (and in its half weights the AVX-512 class)
// depart from their design, and why:
// - Half weights (the AVX-512 class's as well): described as truncated by
//   the processor's conversion in whole blocks of inputs (subnormal halves
//   kept, overflow saturated) and by fp32_to_fp16_bits in the last K mod P
//   inputs (K mod 8 at P = 16; subnormal halves flushed to zero, 65536 and
//   up infinity), so one weight became different halves by its input
//   position, and a weight past the half range an infinity that spreads to
//   every output. Every grouped weight takes the processor's truncating
//   conversion, the last inputs too; plain rows are cast_mat_fp32_to_fp16's
//   as described (nearest even, but for the matrix's last N·K mod 4
//   scalars, which take the generic Cast's truncation with subnormal halves
//   flushed to zero; layer/x86/cast_x86.h).
//   A finite weight past what its form holds (65536 and up truncated, 65520
//   and up rounded) keeps the whole layer in fp32 rather than saturating or
//   becoming infinite.
// - The plain rows' halves were to come from the options' blob allocator:
//   they are made on the heap, as the grouped ones, since they live as long
//   as the layer and a caller may drop its allocator before the net.
// - create_pipeline was to return 0 always: -1 (logged) for int8 weights with
//   int8_inference off (the fp32 branch would read their bytes as floats),
//   for an output count below 1 or a weight count not a multiple of it, and
//   for no weights at all; -100 for a failed allocation.
// - The forward did not compare the input with K: an input of another
//   scalar count is refused (-1, logged) before any read, a failing Flatten
//   or quantisation returns its code or -100 instead of reading an empty
//   blob, and a batch of another row packing than 1, 4 or 8 (which no
//   kernel matched, leaving the output unwritten) is refused with -1.
// - The record: described, each forward takes the output packing, the
//   weight grouping and the half and int8 paths from its own options, which
//   must agree with create_pipeline's. Here every forward reads the record
//   of create_pipeline (as the SSE2 and AVX-512 classes, below), and
//   innerproduct_gemm_fp32 and innerproduct_gemm_fp16 (the AVX class's
//   entry as well) take the recorded grouping as their last argument where
//   they were to take `packing_layout_enabled` (the entry the NetOptions)
//   and derive it again. Why: with options that differ, int8 bytes were
//   read as floats or grouped weights as rows; with options that agree the
//   bits are the same.
// - apply_activation_vec8 and apply_activation_vec4: described as taking
//   and returning 8 or 4 floats in a vector; here they work in place on 8
//   or 4 floats in memory. Why: the platform; this header is compiled for
//   the baseline processor too, whose code cannot pass 256-bit vectors, and
//   the forms are members of the classes it declares.
// - The destructor deletes a `flatten_layer` that destroy_pipeline has not
//   (described: not touched), as the SSE2 and AVX-512 classes below. Why:
//   a layer deleted without destroy_pipeline leaked its sub-layer.
// - The int8 vector input: described, quantised in its own shape and the
//   int8 blob then flattened. Here it is flattened, then quantised (the
//   shared prepare_input; the same values, each step element-wise). Why:
//   the quantisation converts blobs of 1 to 3 dims, so a 4-D input came
//   out empty and the forward had no input to read.
//
// Where the SSE2 and AVX-512 classes depart from their design, and why:
// - The record. Described: nothing records which preparation ran; the
//   forward decides the layout, the half path and the int8 path from its
//   own options (`use_int8_compute`, half storage, packing). Here every
//   forward reads the record of create_pipeline, and the AVX-512 batched
//   kernels take the recorded grouping as their last argument where they
//   were to derive it from the packing flag. Why: with options that differ
//   from the preparation's, int8 bytes were read as floats or packed
//   weights as rows.
// - create_pipeline was to return 0 always: -1 (logged) for int8 weights
//   with `int8_inference` off and for no fp32 weights (a second call
//   included, the weights having been released), -100 when the Flatten or
//   an array cannot be made. Why: a packing that read int8 bytes as floats
//   past the buffer, or a forward over weights never prepared.
// - The forward: -1 (logged) before create_pipeline, for an input of
//   another scalar count than K and for a non-fp32 input on the fp32 path;
//   a batch of a packing no loop matches (SSE2: other than 1 and 4; AVX-512:
//   other than 1, 4, 8 and 16) is repacked to 1 instead of leaving the top
//   unwritten under a 0.
// - The destructor deletes a `flatten_layer` that destroy_pipeline has not
//   (described: not touched); after destroy_pipeline nothing changes, and
//   without it the sub-layer does not leak.
//
// SSE2 (`sse2::InnerProduct_sse2`): fp32 weights packed by 4 when packing is
// on and N is a multiple of 4, else plain rows; int8 weights packed by 8 when
// packing is on and N is a multiple of 8, else plain rows, with one
// dequantisation factor per output. Inputs of packing 1 or 4 (others are
// repacked to 1); a batch keeps its packing, a vector gives packing 4 out when
// the weights are packed and packing is on.
//
// Threads, ownership and errors: as InnerProduct (layer/inner_product.h);
// create_pipeline returns -100 when a prepared array cannot be allocated,
// forward the code of a failing Flatten or -100 for an empty flattened,
// quantised or repacked input.
#ifndef NN_RUNTIME_LAYER_X86_INNER_PRODUCT_X86_H_
#define NN_RUNTIME_LAYER_X86_INNER_PRODUCT_X86_H_

#include <cstddef>
#include <cstdint>

#include "nn_runtime/layer/inner_product.h"

namespace mirava {
namespace vexa {

// What every x86 class shares: the sub-layer, the record of the
// preparation, one destroy_pipeline, and the preparations and forwards
// over the prepared arrays each class holds under its own names.
class InnerProduct_x86 : public InnerProduct {
 public:
  InnerProduct_x86();
  ~InnerProduct_x86() override;

  int destroy_pipeline(const NetOptions& opt) override;

  // Creates `flatten_layer` (-100 when no Flatten class exists).
  int create_flatten_layer(const NetOptions& opt);
  // The flattened form of a multi-dimensional input (a 1-D one is shared):
  // 0, the Flatten's code, or -100 for an empty result.
  int flatten_input(const Mat& bottom_blob, Mat& flat, const NetOptions& opt) const;
  // The input as the kernels read it: a vector flattened, then quantised
  // when `quantize` is set and its scalars are not 8-bit; a batch
  // quantised likewise, in the packing the quantisation gives it. 0, a
  // Flatten code or -100.
  int prepare_input(const Mat& bottom_blob, Mat& input, bool quantize, const NetOptions& opt) const;
  // repack_mat into `top` with the options' blob allocator: 0 or -100.
  static int repack_output(const Mat& plain, Mat& top, int packing, const NetOptions& opt);

  // N rows of K weights as halves grouped by P (16, 8 or 4), each weight
  // truncated by the processor's F16C conversion (code built with F16C).
  using HalfPacker = void (*)(const float* weights, uint16_t* packed, int N, int K, int P);

  // The preparations create_pipeline makes.
  enum class Storage { kNone, kFp32, kFp16, kInt8 };

  // The preparations, each filling the class's packed-weights Mat
  // (`packed`; int8 also its dequantisation factors, `factors`), recording
  // itself and releasing `weight_data`; 0 or -100. fp32 and half: P outputs
  // per element (1: plain rows); half weights as pack_fp16 makes them.
  // int8: Q outputs per element, and the dequantisation factors.
  int prepare_fp32(int P, Mat& packed);
  int prepare_fp16(int P, HalfPacker pack, const NetOptions& opt, Mat& packed);
  int prepare_int8(int Q, Mat& packed, Mat& factors);
  // The record of a preparation that gave `code` 0, and `weight_data`
  // released; `code` returned.
  int finish_preparation(int code, Storage storage, int P);
  // num_output rows of num_input fp32 weights (`weight_data`) as halves in
  // `packed`: grouped by P (8 or 4, 16 at AVX-512) with `pack`, plain rows
  // (P = 1) through cast_mat_fp32_to_fp16 on the heap, whatever `opt` says.
  // `weight_data` is left to the caller. 0 or -100.
  static int pack_fp16(const Mat& weight_data,
                       Mat& packed,
                       int num_input,
                       int num_output,
                       int P,
                       HalfPacker pack,
                       const NetOptions& opt);
  // Whether the half form of grouping P holds every finite weight (a layer
  // with one it does not hold keeps fp32).
  bool halves_hold_weights(int P) const;

  Layer* flatten_layer;

  // The int8 kernel of the FMA and AVX classes' levels: `rows` inputs
  // widened to int16, `stride` (even) apart, a zero after an odd K, against
  // weights packed by 8 (`packed8`) or plain rows; `packed4`: the outputs of
  // four rows packed together.
  using Int8Rows = void (*)(const int16_t* x,
                            size_t stride,
                            int rows,
                            bool packed4,
                            const int8_t* weights,
                            bool packed8,
                            const float* factors,
                            const float* bias,
                            int N,
                            int K,
                            int activation_type,
                            const Mat& activation_args,
                            float* out);
  // A float path of the FMA and AVX classes' forwards: the (flattened)
  // input into the top already made for it; 0 or an error code. It refers
  // to the caller's callable for the call only. Not std::function: its
  // out-of-line members, compiled at a vector level, would be shared with
  // the code of every other level.
  class FloatPath {
   public:
    template <typename F>
    FloatPath(const F& path) : call_(&invoke<F>), path_(&path) {}
    int operator()(const Mat& input, Mat& top) const { return call_(path_, input, top); }

   private:
    template <typename F>
    static int invoke(const void* path, const Mat& input, Mat& top) {
      return (*static_cast<const F*>(path))(input, top);
    }
    int (*call_)(const void* path, const Mat& input, Mat& top);
    const void* path_;
  };
  // The outputs whose half weights the FMA kernel widens at a time for a
  // batch packed by 8 (three groups of 8, its widest register tile).
  static constexpr int kHalfWidenedOutputs = 24;

  // The FMA and AVX classes' `out_packing`: 8 or 4 (the widest dividing
  // num_output) when the options' packing is on, else 1.
  static int out_packing(int num_output, const NetOptions& opt);
  // The FMA and AVX classes' int8 weight transform (one body serving both):
  // weights packed by 8 when packing is on and num_output allows, else
  // plain rows, and one dequantisation factor per output. 0 or -100.
  int innerproduct_transform_weights_int8(const NetOptions& opt,
                                          Mat& packed_weights,
                                          Mat& dequant_scales);
  // create_pipeline of the FMA and AVX classes, into their `packed_weights`
  // and `dequant_scales`: int8 weights through
  // innerproduct_transform_weights_int8, fp32 ones packed by out_packing;
  // 0, -1 or -100. `half` set (and 0 returned, the weights untouched) where
  // the class's half-precision transform is to run instead.
  int create_pipeline_by8(const NetOptions& opt,
                          Mat& packed_weights,
                          Mat& dequant_scales,
                          bool& half);
  // The FMA and AVX classes' forward, before its paths: -1 (logged) before
  // create_pipeline or for an input of another scalar count, else 0.
  int check_forward_by8(const Mat& bottom_blob) const;
  // Their forward_int8 over `int8_rows` and their `packed_weights` and
  // `dequant_scales`: the input flattened (a vector) and quantised, a batch
  // out packed by 4 when its height allows and packing is on, a vector
  // packed by 8 over weights packed by 8. 0, a Flatten code or -100.
  int forward_int8_by8(Int8Rows int8_rows,
                       const Mat& packed_weights,
                       const Mat& dequant_scales,
                       const Mat& bottom_blob,
                       Mat& top_blob,
                       const NetOptions& opt) const;
  // Their fp32 and half forwards: a 2-D input of K columns (rows packed by
  // 1, 4 or 8; another packing is refused with -1) into a top of its rows
  // and packing through `batch`, any other input flattened into a vector top
  // (packed as the weights when packing is on) through `vector`. -1 for an
  // input that is not fp32; a Flatten code, -100, or the path's code.
  int forward_float_by8(const Mat& bottom_blob,
                        Mat& top_blob,
                        const NetOptions& opt,
                        const FloatPath& batch,
                        const FloatPath& vector) const;

  // The preparation create_pipeline made.
  Storage prepared_storage;
  // Outputs per element of the prepared weights (1 for plain rows).
  int prepared_packing;
};

namespace sse2 {

class InnerProduct_sse2 : public InnerProduct_x86 {
 public:
  InnerProduct_sse2();
  ~InnerProduct_sse2() override;

  int create_pipeline(const NetOptions& opt) override;
  using InnerProduct::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The prepared weights (a second reference to `weight_data` for plain
  // fp32 rows) and, for int8 weights, one dequantisation factor per output.
  Mat weight_packed;
  Mat dequant_scales;

 private:
  int create_pipeline_int8(const NetOptions& opt);
  int forward_fp32(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace sse2

namespace avx512 {

class InnerProduct_avx512 : public InnerProduct_x86 {
 public:
  InnerProduct_avx512();
  ~InnerProduct_avx512() override;

  int create_pipeline(const NetOptions& opt) override;
  using InnerProduct::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // As the SSE2 class's.
  Mat weight_packed;
  Mat dequant_scales;

 private:
  // The half and int8 preparations: halves grouped as the fp32 weights
  // (a weight no half holds keeps the layer in fp32), int8 weights packed by
  // 8 when packing is on and N allows. 0 or -100.
  int create_pipeline_fp16(const NetOptions& opt);
  int create_pipeline_int8(const NetOptions& opt);
  // Inputs quantised to int8, exact int32 sums, dequantised: a batch gives
  // packing 4 when its height allows, a vector packing 8 over weights packed
  // by 8.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
  // The batched and vector paths of forward over half weights, each widened
  // to fp32 just before its multiply (the same nests and orders).
  int forward_fp16(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace avx512

namespace fma {

class InnerProduct_fma : public InnerProduct_x86 {
 public:
  InnerProduct_fma();
  ~InnerProduct_fma() override;

  int create_pipeline(const NetOptions& opt) override;
  using InnerProduct::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // The paths of forward by the weights create_pipeline prepared: int8
  // (the input quantised, exact int32 sums dequantised per output) and
  // half weights (widened to fp32 just before each multiply). 0, -1, a
  // Flatten code or -100.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
  int forward_fp16(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;

  // The fused activation (types 1 to 6; any other leaves the values) of 8
  // or 4 floats in place, this class's member of the vector forms: every
  // multiply followed by an add fused into one rounding. The parameters are
  // the first floats of `activation_params`. Code built for this class's
  // level only; any thread.
  static void apply_activation_vec8(float* x, int activation_type, const Mat& activation_params);
  static void apply_activation_vec4(float* x, int activation_type, const Mat& activation_params);

  // The weights in the layout the kernels read (a second reference to
  // `weight_data` for plain fp32 rows) and, for int8 weights, one
  // dequantisation factor per output.
  Mat packed_weights;
  Mat dequant_scales;

 private:
  // The half-precision weight transform: halves grouped by out_packing, each
  // truncated by the processor's conversion, or plain rows through
  // cast_mat_fp32_to_fp16; releases `weight_data`. 0 or -100.
  int innerproduct_transform_weights_fp16(const NetOptions& opt);
};

}  // namespace fma

namespace avx {

class InnerProduct_avx : public InnerProduct_x86 {
 public:
  InnerProduct_avx();
  ~InnerProduct_avx() override;

  int create_pipeline(const NetOptions& opt) override;
  using InnerProduct::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // The paths of forward by the weights create_pipeline prepared: int8
  // (the input quantised, exact int32 sums dequantised per output) and
  // half weights (widened to fp32 just before each multiply). 0, -1, a
  // Flatten code or -100.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
  int forward_fp16(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;

  // The fused activation (types 1 to 6; any other leaves the values) of 8
  // or 4 floats in place, this class's member of the vector forms: every
  // product and sum rounded on its own. The parameters are the first floats
  // of `activation_params`. Code built for this class's level only; any
  // thread.
  static void apply_activation_vec8(float* x, int activation_type, const Mat& activation_params);
  static void apply_activation_vec4(float* x, int activation_type, const Mat& activation_params);

  // The weights in the layout the kernels read (a second reference to
  // `weight_data` for plain fp32 rows) and, for int8 weights, one
  // dequantisation factor per output.
  Mat packed_weights;
  Mat dequant_scales;
};

}  // namespace avx

// The AVX class's half-weight kernels: AVX with F16C, no FMA
// (inner_product_x86_avx_f16c.cc). Call only when cpu_has_f16c().
namespace avx_f16c {

// innerproduct_gemm_fp16 of the AVX class: the entry that takes the bias
// as `bias_data` (none when it is empty) for innerproduct_gemm_fp16_avx.
// A 2-D input of K columns (rows packed by 1, 4 or 8) into `top`, made with
// its rows and packing, against half weights grouped by P.
void innerproduct_gemm_fp16(const Mat& bottom,
                            Mat& top,
                            const Mat& packed_weights,
                            const Mat& bias_data,
                            int activation_type,
                            const Mat& activation_params,
                            int P);
// innerproduct_gemv_fp16 of the AVX class: the flattened input `x` into the
// 1-D `top` against half weights grouped by P.
void innerproduct_gemv_fp16(const Mat& x,
                            Mat& top,
                            const Mat& packed_weights,
                            const Mat& bias_data,
                            int activation_type,
                            const Mat& activation_params,
                            int P);
// The AVX class's half-precision weight transform: num_output rows of
// num_input weights (`weight_data`) as halves grouped by out_packing, each
// truncated by the processor's conversion, or plain rows through
// cast_mat_fp32_to_fp16, into `packed_weights`; the caller releases
// `weight_data`. 0 or -100.
int innerproduct_transform_weights_fp16(const Mat& weight_data,
                                        Mat& packed_weights,
                                        int num_input,
                                        int num_output,
                                        const NetOptions& opt);

}  // namespace avx_f16c

// The FMA class's int8 kernels where the processor has AVX2
// (inner_product_x86_avx2.cc): the InnerProduct_x86::Int8Rows contract, the
// same results.
namespace avx2 {

void inner_product_int8_rows(const int16_t* x,
                             size_t stride,
                             int rows,
                             bool packed4,
                             const int8_t* weights,
                             bool packed8,
                             const float* factors,
                             const float* bias,
                             int N,
                             int K,
                             int activation_type,
                             const Mat& activation_args,
                             float* out);

}  // namespace avx2

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INNER_PRODUCT_X86_H_
