// The x86 classes of InnerProduct. They keep the generic loading and add a
// weight preparation (create_pipeline) and forwards over packed blobs.
//
// create_pipeline makes a Flatten sub-layer for inputs of more than one
// dimension and lays the weights out for the level's kernels; the layout it
// made is recorded (`prepared_*`) and every forward reads that record, not
// its own options, so a forward given other packing, half or int8 options
// still reads the weights right. Packed weights: the weights of P
// consecutive outputs for one input lie together, element (p / P, i) of
// `weight_packed` holding outputs p..p+P-1 of input i.
//
// AVX-512 (`avx512::InnerProduct_avx512`): fp32 weights packed by 16, 8 or 4
// (the widest that divides N) when packing is on, else plain rows; with
// `fp16_storage` the same layouts in IEEE halves, each weight rounded to
// nearest even (weights beyond the half range keep the layer in fp32) and
// widened in registers, the same steps in the same order as fp32. A batch
// of row packing E (1, 4, 8 or 16; others are repacked to 1) keeps it: each
// row group against each weight group is one E x P register tile over the
// whole input. int8 weights as the SSE2 class, the sums exact from 16-bit
// pair products; a batch whose height is a multiple of 4 comes out packed
// by 4 when packing is on, a vector over weights packed by 8 packed by 8.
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

#include "nn_runtime/layer/inner_product.h"

namespace mirava {
namespace vexa {

// What every x86 class shares: the sub-layer, the prepared arrays and the
// record of the preparation, and one destroy_pipeline.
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

  // The preparations, each recording itself and releasing `weight_data`;
  // 0 or -100. fp32 and half: P outputs per element (1: plain rows); a
  // half preparation of weights beyond the half range keeps fp32. int8: Q
  // outputs per element, and the dequantisation factors.
  int prepare_fp32(int P);
  int prepare_fp16(int P);
  int prepare_int8(int Q);

  Layer* flatten_layer;
  Mat weight_packed;
  Mat dequant_scales;

  // The preparation create_pipeline made.
  enum class Storage { kNone, kFp32, kFp16, kInt8 };
  Storage prepared_storage;
  // Outputs per element of `weight_packed` (1 for plain rows).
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

 private:
  // Inputs quantised to int8, exact int32 sums, dequantised: a batch gives
  // packing 4 when its height allows, a vector packing 8 over weights packed
  // by 8.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INNER_PRODUCT_X86_H_
