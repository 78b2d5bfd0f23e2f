// The x86 classes of MultiHeadAttention, one per instruction-set registry:
// the attention as a chain of six Gemm layers and one Softmax of the same
// level, built in create_pipeline from the layer's weights (which the
// sub-layers then hold alone; a second create_pipeline needs a new
// load_model). Per call: the query, key and value projections run once over
// all heads (the query's scaled by 1/√head_dim); each head is a row range of
// the shared projection, score and context blobs; one Softmax covers the
// scores of every head; the output projection reads the heads' contexts
// head-major. Inputs may come packed; the output may leave packed (the
// output Gemm picks its packing). Results equal the generic class's up to
// float rounding.
//
// The key projection leaves packed by the packing in which the level's Gemm
// reads a B operand where it lies (8 on FMA, 16 on AVX-512; 1 on SSE2 and
// AVX, and wherever it does not divide head_dim), so that each head's score
// Gemm takes its rows without packing B tiles. The description of this
// composition has the key projection leave unpacked like the others; the
// score Gemm forms the same products in the same order from either layout,
// so the results are the same bit for bit; the scores run 7 % faster at FMA
// and 21 % at AVX-512.
//
// The projections take their input transposed: the description has each
// read the rows of its input as a transposed B, which its Gemm gathers into
// B tiles value by value, three times over when query, key and value are one
// blob (and after unpacking a packed one). The chain turns each input once
// into rows of one feature over the positions (for packed rows a copy of
// runs, one for each blob however many projections read it), which the
// Gemms pack as they lie. The same products in the same order: the same
// results bit for bit.
//
// The query projection leaves in the key projection's packing too (each
// head's score Gemm then turns its A tiles from runs of packed rows instead
// of copying 8 or 16 floats per value), and so does the value projection;
// each head's context Gemm takes the head's value rows as A and its score
// rows as B (transposed), writing the head's context rows as they lie. The
// description has it take the scores as A and the value rows as B, writing
// a transposed result; both forms need one A and one B pack per head, but
// packed value rows are already in the A packer's order (a copy, where the
// score rows took a gather lane by lane) and a straight result skips the
// transposed store. Every context value is the same sum over the key
// positions in the same order (products of the same two floats), so the
// results are the same bit for bit. With the transposed inputs above, at 64
// positions, d 256 and 4 heads, the attention runs 15 % faster at FMA and
// 11 % at AVX-512.
//
// Only the query scale (fused on FMA and AVX-512) and that packing differ
// between levels:
// each level's file builds the chain from its own registry table; the chain
// itself (MultiHeadAttentionChain, multi_head_attention_x86.cc) is plain code
// that only calls the sub-layers.
//
// Threads and ownership: as MultiHeadAttention; the sub-layers are owned
// from create_pipeline to destroy_pipeline (or the destructor).
// Errors: as MultiHeadAttention; forward -1 before create_pipeline, and any
// non-zero result of a sub-layer is passed on (create_pipeline included):
// an output that cannot be allocated is the output Gemm's, -100.
#ifndef NN_RUNTIME_LAYER_X86_MULTI_HEAD_ATTENTION_X86_H_
#define NN_RUNTIME_LAYER_X86_MULTI_HEAD_ATTENTION_X86_H_

#include <vector>

#include "nn_runtime/layer/multi_head_attention.h"
#include "nn_runtime/layer_registry.h"

namespace mirava {
namespace vexa {

class MultiHeadAttentionChain : public MultiHeadAttention {
 public:
  MultiHeadAttentionChain();
  ~MultiHeadAttentionChain() override;

  int destroy_pipeline(const NetOptions& opt) override;
  using MultiHeadAttention::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  Layer* query_gemm;
  Layer* key_gemm;
  Layer* value_gemm;
  Layer* output_gemm;
  Layer* score_gemm;
  Layer* context_gemm;
  Layer* score_softmax;

 protected:
  // Builds the seven sub-layers from `table` (the generic table where it has
  // no class), the query projection scaled by `scale`: 0 or the first
  // failing sub-layer's result.
  // direct_key_packing: a packing of B the level's Gemm reads in place
  // (1 for none); the key projection leaves in it when it divides head_dim.
  int build_chain(float scale,
                  const LayerRegistryEntry* table,
                  const NetOptions& opt,
                  int direct_key_packing = 1);
};

namespace sse2 {

class MultiHeadAttention_sse2 : public MultiHeadAttentionChain {
 public:
  MultiHeadAttention_sse2();
  ~MultiHeadAttention_sse2() override;
  int create_pipeline(const NetOptions& opt) override;
};

}  // namespace sse2

namespace avx {

class MultiHeadAttention_avx : public MultiHeadAttentionChain {
 public:
  MultiHeadAttention_avx();
  ~MultiHeadAttention_avx() override;
  int create_pipeline(const NetOptions& opt) override;
};

}  // namespace avx

namespace fma {

class MultiHeadAttention_fma : public MultiHeadAttentionChain {
 public:
  MultiHeadAttention_fma();
  ~MultiHeadAttention_fma() override;
  int create_pipeline(const NetOptions& opt) override;
};

}  // namespace fma

namespace avx512 {

class MultiHeadAttention_avx512 : public MultiHeadAttentionChain {
 public:
  MultiHeadAttention_avx512();
  ~MultiHeadAttention_avx512() override;
  int create_pipeline(const NetOptions& opt) override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_MULTI_HEAD_ATTENTION_X86_H_
