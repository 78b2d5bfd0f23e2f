// MultiHeadAttention: the chain of sub-layers every level runs, and the SSE2
// class (the baseline).
#include "nn_runtime/layer/x86/multi_head_attention_x86.h"

#include <xmmintrin.h>

#include <cstddef>
#include <cstring>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// A 2-D header over `rows` rows from row `first` of a plain 2-D blob (of
// channel `channel` of a 3-D one), without a reference count: a sub-layer
// reads it without a copy, and one that creates its result in this shape
// writes into the blob.
Mat attention_rows_view(const Mat& m, int first, int rows, int channel = 0) {
  Mat view(m.w * rows,
           static_cast<float*>(m.data) + channel * m.cstep + static_cast<size_t>(first) * m.w,
           m.elemsize, m.allocator);
  view.dims = 2;
  view.h = rows;
  view.w = m.w;
  view.cstep = static_cast<size_t>(rows) * m.w;
  return view;
}

// Runs a multi-blob sub-layer whose top 0 is a view; should the sub-layer
// have made its own blob instead, its values are copied into the view.
int attention_run_into(const Layer& layer,
                       const std::vector<Mat>& bottoms,
                       const Mat& view,
                       const NetOptions& opt) {
  std::vector<Mat> tops(1, view);
  const int code = layer.forward(bottoms, tops, opt);
  if (code != 0)
    return code;
  const Mat& got = tops[0];
  if (got.data == view.data)
    return 0;
  if (got.dims != 2 || got.packing != 1 || got.w != view.w || got.h != view.h) {
    vexa_log(kLogError, "MultiHeadAttention sub-layer result (%d, %d) is not (%d, %d)", got.w,
             got.h, view.w, view.h);
    return -1;
  }
  std::memcpy(view.data, got.data, sizeof(float) * view.w * view.h);
  return 0;
}

// Marks a Gemm parameter the composition leaves at the Gemm's default.
constexpr int kUnset = -1;

// The Gemm parameters of one sub-layer: ids 0 and 1 (set only where
// `scaled`), 2 to 11, and 12 and 14 where not kUnset.
struct AttentionGemmParams {
  bool scaled;
  float alpha;
  int transA, transB, constantA, constantB, constantC, constantM, constantN, constantK;
  int broadcast_type_C;
  int output_packing;
  int output_transposed;
};

void attention_fill(ParamDict& pd, const AttentionGemmParams& p) {
  if (p.scaled) {
    pd.set_float(0, p.alpha);
    pd.set_float(1, 1.f);
  }
  pd.set_int(2, p.transA);
  pd.set_int(3, p.transB);
  pd.set_int(4, p.constantA);
  pd.set_int(5, p.constantB);
  pd.set_int(6, p.constantC);
  pd.set_int(7, p.constantM);
  pd.set_int(8, p.constantN);
  pd.set_int(9, p.constantK);
  pd.set_int(10, p.broadcast_type_C);
  pd.set_int(11, 0);
  if (p.output_packing != kUnset)
    pd.set_int(12, p.output_packing);
  if (p.output_transposed != kUnset)
    pd.set_int(14, p.output_transposed);
}

// The mask as the score Gemms take it: unpacked, and its first query_len
// rows of key_len values (per channel for a 3-D mask) copied out where its
// rows are wider, so that each head's view is a full query_len × key_len C.
// Empty when a blob cannot be made.
Mat attention_mask_for_scores(const Mat& given,
                              int query_len,
                              int key_len,
                              int channels,
                              const NetOptions& opt) {
  Mat mask = given;
  if (mask.packing != 1) {
    repack_mat(given, mask, 1, opt);
    if (mask.empty() || mask.packing != 1)
      return Mat();
  }
  if (mask.w == key_len)
    return mask;
  Mat cut;
  if (mask.dims == 3)
    cut.create(key_len, query_len, channels, 4u, opt.temp_alloc);
  else
    cut.create(key_len, query_len, 4u, opt.temp_alloc);
  if (cut.empty())
    return cut;
  for (int q = 0; q < (mask.dims == 3 ? channels : 1); q++) {
    for (int i = 0; i < query_len; i++)
      std::memcpy(
          static_cast<float*>(cut.data) + q * cut.cstep + static_cast<size_t>(i) * key_len,
          static_cast<const float*>(mask.data) + q * mask.cstep + static_cast<size_t>(i) * mask.w,
          sizeof(float) * key_len);
  }
  return cut;
}

}  // namespace

MultiHeadAttentionChain::MultiHeadAttentionChain()
    : query_gemm(nullptr),
      key_gemm(nullptr),
      value_gemm(nullptr),
      output_gemm(nullptr),
      score_gemm(nullptr),
      context_gemm(nullptr),
      score_softmax(nullptr) {
  supports_packing = true;
}

// The net runs destroy_pipeline first; sub-layers still held (a layer
// deleted without it) are deleted here rather than leaked.
MultiHeadAttentionChain::~MultiHeadAttentionChain() {
  for (Layer* layer :
       {query_gemm, key_gemm, value_gemm, score_gemm, context_gemm, score_softmax, output_gemm})
    delete layer;
}

int MultiHeadAttentionChain::build_chain(float scale, const NetOptions& opt) {
  NetOptions one_thread = opt;
  one_thread.num_threads = 1;
  const int m = model_dim;
  // The projections' model_dim² values, from the start of a weight that
  // may hold more.
  auto square = [m](const Mat& weight) {
    Mat leading = weight;
    if (leading.dims == 1 && leading.w > m * m) {
      leading.w = m * m;
      leading.cstep = static_cast<size_t>(m) * m;
    }
    return leading;
  };
  // Builds one sub-layer into `slot` from the two-Mat array `weights` (null
  // for none); `own` are this layer's two Mats in that array, released once
  // the sub-layer holds them.
  auto build = [&](Layer*& slot, int type, const ParamDict& pd, Mat* weights, Mat* own[2],
                   const NetOptions& o) {
    slot = new_cpu_layer(type);
    if (!slot)
      return -1;
    int code = slot->load_param(pd);
    if (code != 0)
      return code;
    MatArrayModelBin mb(weights);
    code = slot->load_model(mb);
    if (code != 0)
      return code;
    code = slot->create_pipeline(o);
    if (code != 0)
      return code;
    if (weights) {
      own[0]->release();
      own[1]->release();
      weights[0].release();
      weights[1].release();
    }
    return 0;
  };
  auto gemm = [&](Layer*& slot, const AttentionGemmParams& p, Mat* weights, Mat* own[2],
                  const NetOptions& o) {
    ParamDict pd;
    attention_fill(pd, p);
    return build(slot, LayerType::Gemm, pd, weights, own, o);
  };
  Mat query_weights[2] = {square(query_weight), query_bias};
  Mat key_weights[2] = {key_weight, key_bias};
  Mat value_weights[2] = {value_weight, value_bias};
  Mat output_weights[2] = {square(output_weight), output_bias};
  Mat* query_own[2] = {&query_weight, &query_bias};
  Mat* key_own[2] = {&key_weight, &key_bias};
  Mat* value_own[2] = {&value_weight, &value_bias};
  Mat* output_own[2] = {&output_weight, &output_bias};
  Mat* none[2] = {nullptr, nullptr};

  // Columns: scaled, alpha, transA, transB, constantA, constantB,
  // constantC, constantM, constantN, constantK, broadcast type of C,
  // output_packing, output_transposed.
  int code = gemm(query_gemm, {true, scale, 0, 1, 1, 0, 1, m, 0, m, 1, 1, 0}, query_weights,
                  query_own, opt);
  if (code == 0) {
    code = gemm(key_gemm, {false, 1.f, 0, 1, 1, 0, 1, m, 0, key_dim, 1, 1, 0}, key_weights, key_own,
                opt);
  }
  if (code == 0) {
    code = gemm(value_gemm, {false, 1.f, 0, 1, 1, 0, 1, m, 0, value_dim, 1, 1, 0}, value_weights,
                value_own, opt);
  }
  if (code == 0) {
    code = gemm(score_gemm,
                {false, 1.f, 1, 0, 0, 0, has_mask ? 0 : 1, 0, 0, 0, has_mask ? 3 : -1, 1, kUnset},
                nullptr, none, one_thread);
  }
  if (code == 0) {
    code = gemm(context_gemm, {false, 1.f, 0, 1, 0, 0, 1, 0, 0, 0, -1, 1, 1}, nullptr, none,
                one_thread);
  }
  if (code == 0) {
    ParamDict pd;
    pd.set_int(0, -1);
    pd.set_int(1, 1);
    code = build(score_softmax, LayerType::Softmax, pd, nullptr, none, opt);
  }
  if (code == 0) {
    code = gemm(output_gemm, {false, 1.f, 1, 1, 0, 1, 1, 0, m, m, 4, kUnset, kUnset},
                output_weights, output_own, opt);
  }
  return code;
}

int MultiHeadAttentionChain::destroy_pipeline(const NetOptions& opt) {
  for (Layer** slot : {&query_gemm, &key_gemm, &value_gemm, &score_gemm, &context_gemm,
                       &score_softmax, &output_gemm}) {
    if (*slot) {
      (*slot)->destroy_pipeline(opt);
      delete *slot;
      *slot = nullptr;
    }
  }
  return 0;
}

int MultiHeadAttentionChain::forward(const std::vector<Mat>& bottom_blobs,
                                     std::vector<Mat>& top_blobs,
                                     const NetOptions& opt) const {
  Inputs in;
  if (top_blobs.empty() || select_inputs(bottom_blobs, in) != 0)
    return -1;
  if (!output_gemm) {
    vexa_log(kLogError, "MultiHeadAttention forward before create_pipeline");
    return -1;
  }
  const int query_len = in.query_len;
  const int key_len = in.key_len;
  const int head_dim = model_dim / head_count;
  NetOptions one_thread = opt;
  one_thread.num_threads = 1;
  Mat& top = top_blobs[0];

  if (key_len < 1) {
    // No key positions: every context value is 0 and each output row is
    // the output bias, as in the generic class.
    Mat context_t;
    context_t.create(query_len, model_dim, 4u, opt.blob_alloc);
    if (context_t.empty())
      return -100;
    std::memset(context_t.data, 0, sizeof(float) * query_len * model_dim);
    return output_gemm->forward(context_t, top, opt);
  }
  Mat mask;
  if (in.mask) {
    mask = attention_mask_for_scores(*in.mask, query_len, key_len, head_count, opt);
    if (mask.empty())
      return -100;
  }

  Mat scores_all;
  {
    Mat q_proj, k_proj;
    int code = query_gemm->forward(*in.query, q_proj, opt);
    if (code != 0)
      return code;
    code = key_gemm->forward(*in.key, k_proj, opt);
    if (code != 0)
      return code;
    scores_all.create(key_len, head_count * query_len, 4u, opt.blob_alloc);
    if (scores_all.empty())
      return -100;
    std::vector<Mat> bottoms(2);
    for (int h = 0; h < head_count; h++) {
      // score[i][j] = Σ_k q_proj[h·head_dim + k][i] · k_proj[h·head_dim + k][j]
      // (A transposed), plus the mask as a full C.
      bottoms.resize(2);
      bottoms[0] = attention_rows_view(q_proj, h * head_dim, head_dim);
      bottoms[1] = attention_rows_view(k_proj, h * head_dim, head_dim);
      if (in.mask) {
        bottoms.push_back(mask.dims == 3 ? attention_rows_view(mask, 0, query_len, h)
                                         : attention_rows_view(mask, 0, query_len));
      }
      code =
          attention_run_into(*score_gemm, bottoms,
                             attention_rows_view(scores_all, h * query_len, query_len), one_thread);
      if (code != 0)
        return code;
    }
  }
  int code = score_softmax->forward_in_place(scores_all, opt);
  if (code != 0)
    return code;

  Mat context_t;
  {
    Mat v_proj;
    code = value_gemm->forward(*in.value, v_proj, opt);
    if (code != 0)
      return code;
    context_t.create(query_len, head_count * head_dim, 4u, opt.blob_alloc);
    if (context_t.empty())
      return -100;
    std::vector<Mat> bottoms(2);
    for (int h = 0; h < head_count; h++) {
      // The head's weights (A) against its value rows (B, transposed; the
      // first key_len values of each), written transposed: head_dim rows of
      // query_len values.
      bottoms[0] = attention_rows_view(scores_all, h * query_len, query_len);
      bottoms[1] = attention_rows_view(v_proj, h * head_dim, head_dim);
      code = attention_run_into(*context_gemm, bottoms,
                                attention_rows_view(context_t, h * head_dim, head_dim), one_thread);
      if (code != 0)
        return code;
    }
  }
  scores_all.release();
  return output_gemm->forward(context_t, top, opt);
}

namespace sse2 {

MultiHeadAttention_sse2::MultiHeadAttention_sse2() = default;

MultiHeadAttention_sse2::~MultiHeadAttention_sse2() = default;

int MultiHeadAttention_sse2::create_pipeline(const NetOptions& opt) {
  const float dim = static_cast<float>(model_dim / head_count);
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(dim)));
  return build_chain((-0.5f * r) * ((dim * r) * r - 3.f), opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
