// The x86 classes of MultiHeadAttention, one per instruction-set registry:
// the attention as a chain of six Gemm layers and one Softmax of the same
// level, built in create_pipeline from the layer's weights (which the
// sub-layers then hold alone; a second create_pipeline needs a new
// load_model). Per call, in this order:
//   query_gemm, key_gemm  each input's rows (B, transposed) against the
//                         constant weights (A) from the bias (C per row):
//                         q_proj and k_proj, model_dim rows of one value per
//                         position, unpacked; the query's scaled by
//                         1/√head_dim after its bias
//   score_gemm            per head, rows h·head_dim … of q_proj (A,
//                         transposed) against those of k_proj (B), plus the
//                         mask (a full C), into rows h·query_len … of one
//                         blob of every head's scores
//   score_softmax         once, over every row of that blob
//   value_gemm            v_proj as q_proj, one value per value row
//   context_gemm          per head, the head's score rows (A) against its
//                         v_proj rows (B, transposed; the first key_len values
//                         of each), written transposed into rows h·head_dim …
//                         of context_t
//   output_gemm           context_t (A, transposed: the heads' contexts
//                         head-major) against the constant output weights
//                         (B, transposed) from the bias (C per column)
// Heads are row ranges of the shared blobs, never copies. Inputs may come
// packed (the Gemms read them as they lie); the output may leave packed (the
// output Gemm picks its packing). With no key positions every context value
// is 0 and each output row the output bias, as in the generic class. Results
// equal the generic class's up to float rounding. Only the query scale (fused
// on FMA and AVX-512) differs between the levels' files; the sub-layers come
// from new_cpu_layer, so in a net they are of the attention's own level.
// The chain itself
// (MultiHeadAttentionChain, multi_head_attention_x86.cc) is plain code that
// only calls the sub-layers.
//
// Departure: the score Gemms were to take the whole mask (or the whole of
// channel h) as their C. A mask of more rows than query_len or more values per
// row than key_len, which the generic class accepts and reads for its corner,
// then fits no broadcast type of C but the scalar one, and every score would
// get its first value. Here each head's C is the mask's first query_len rows,
// copied out at key_len values per row where the rows are wider.
//
// Departures that mend the described chain's unchecked cases:
// - projection weights were described as exactly model_dim² values; as in
//   the generic class (which accepts at least that many), the sub-layers
//   get a view of the first model_dim² values.
// - the destructor was described as leaving the sub-layers to
//   destroy_pipeline; it deletes those still there, which a layer destroyed
//   without destroy_pipeline leaked.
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
  // Builds the seven sub-layers with new_cpu_layer (the classes of the
  // processor's best level, as the net makes them), the query projection
  // scaled by `scale`: 0 or the first failing sub-layer's result.
  int build_chain(float scale, const NetOptions& opt);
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
