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

// A 2-D header over `rows` rows of a 2-D blob from row `first` (of channel
// `channel` of a 3-D blob), without a reference count: a sub-layer that
// creates its result in this shape writes into the blob. In a blob packed by
// p (`first` and `rows` multiples of p) it covers the packed rows that hold
// them.
Mat attention_rows_view(const Mat& m, int first, int rows, int channel = 0) {
  const int p = m.packing;
  Mat view(
      m.w * (rows / p),
      static_cast<float*>(m.data) + channel * m.cstep + static_cast<size_t>(first / p) * m.w * p,
      m.elemsize, m.allocator);
  view.dims = 2;
  view.packing = p;
  view.h = rows / p;
  view.w = m.w;
  view.cstep = static_cast<size_t>(rows / p) * m.w;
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

// attention_transposed's rows packed by p (P, or 0 for a p given at run
// time): value k of rows pj .. pj + p − 1 is one run of p floats, which is
// row k's columns pj .. pj + p − 1. Row by row, so that each result row is
// written in order while the packed rows are read as parallel streams.
template <int P>
void attention_turn_runs(const float* in, size_t w, int width, int count, float* out, int p = P) {
  const int whole = count / p;
  for (int k = 0; k < width; k++) {
    float* row = out + static_cast<size_t>(k) * count;
    const float* run = in + static_cast<size_t>(k) * p;
    for (int j = 0; j < whole; j++) {
      // A fixed size where P is known: no library call per run.
      if constexpr (P > 0)
        std::memcpy(row + j * P, run + j * w * P, sizeof(float) * P);
      else
        std::memcpy(row + j * p, run + j * w * p, sizeof(float) * p);
    }
    if (whole * p < count)
      std::memcpy(row + whole * p, run + whole * w * p, sizeof(float) * (count - whole * p));
  }
}

// The first `width` values of the first `count` rows of a 1-D or 2-D input,
// transposed: `width` rows of `count` values, unpacked. The projections take
// their input as K rows of one value per position, which their B packer
// copies run by run; rows packed by p give runs of p positions per value
// (copies), plain rows are turned value by value. Empty when a blob cannot
// be made.
Mat attention_transposed(const Mat& input, int width, int count, const NetOptions& opt) {
  Mat source = input;
  if (input.dims != 2 && input.packing != 1) {
    repack_mat(input, source, 1, opt);
    if (source.empty() || source.packing != 1)
      return Mat();
  }
  Mat turned;
  turned.create(count, width, 4u, opt.temp_alloc);
  if (turned.empty())
    return turned;
  const int p = source.packing;
  const size_t w = static_cast<size_t>(source.w);
  const float* in = static_cast<const float*>(source.data);
  float* out = static_cast<float*>(turned.data);
  if (p == 1) {
    for (int r0 = 0; r0 < count; r0 += 8) {
      const int r1 = count - r0 < 8 ? count : r0 + 8;
      for (int k = 0; k < width; k++)
        for (int r = r0; r < r1; r++)
          out[static_cast<size_t>(k) * count + r] = in[r * w + k];
    }
    return turned;
  }
  switch (p) {
    case 4:
      attention_turn_runs<4>(in, w, width, count, out);
      break;
    case 8:
      attention_turn_runs<8>(in, w, width, count, out);
      break;
    case 16:
      attention_turn_runs<16>(in, w, width, count, out);
      break;
    default:
      attention_turn_runs<0>(in, w, width, count, out, p);
      break;
  }
  return turned;
}

Layer* attention_new_layer(const LayerRegistryEntry* table, int type) {
  LayerCreator creator = table[type].creator;
  if (!creator)
    creator = layer_registry[type].creator;
  if (!creator)
    return nullptr;
  Layer* layer = creator(nullptr);
  layer->typeindex = type;
  return layer;
}

// The Gemm parameters of one sub-layer (ids 0 to 12 and 14).
struct AttentionGemmParams {
  float alpha;
  int transA, transB, constantA, constantB, constantC, constantM, constantN, constantK;
  int broadcast_type_C;
  int output_packing;
  int output_transposed;
};

void attention_fill(ParamDict& pd, const AttentionGemmParams& p) {
  pd.set_float(0, p.alpha);
  pd.set_float(1, 1.f);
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
  pd.set_int(12, p.output_packing);
  pd.set_int(14, p.output_transposed);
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

int MultiHeadAttentionChain::build_chain(float scale,
                                         const LayerRegistryEntry* table,
                                         const NetOptions& opt,
                                         int direct_key_packing) {
  NetOptions one_thread = opt;
  one_thread.num_threads = 1;
  // Builds one sub-layer into `slot`; `weights` is the two-Mat array it
  // loads (null for none), released from this layer once the sub-layer
  // holds it.
  auto build = [&](Layer*& slot, int type, const ParamDict& pd, Mat* weights, const NetOptions& o) {
    slot = attention_new_layer(table, type);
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
      weights[0].release();
      weights[1].release();
    }
    return 0;
  };
  const int m = model_dim;
  const int head_dim = head_count > 0 ? model_dim / head_count : 0;
  const int key_packing =
      direct_key_packing > 1 && head_dim > 0 && head_dim % direct_key_packing == 0
          ? direct_key_packing
          : 1;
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
  Mat query_weights[2] = {square(query_weight), query_bias};
  Mat key_weights[2] = {key_weight, key_bias};
  Mat value_weights[2] = {value_weight, value_bias};
  Mat output_weights[2] = {square(output_weight), output_bias};
  // The chain holds the shared copies above; drop the layer's own.
  query_weight.release();
  query_bias.release();
  key_weight.release();
  key_bias.release();
  value_weight.release();
  value_bias.release();
  output_weight.release();
  output_bias.release();

  // Parameters by the columns: alpha, transA, transB, constantA,
  // constantB, constantC, constantM, constantN, constantK, broadcast type of
  // C, output_packing, output_transposed.
  auto gemm = [&](Layer*& slot, const AttentionGemmParams& p, Mat* weights, const NetOptions& o) {
    ParamDict pd;
    attention_fill(pd, p);
    return build(slot, LayerType::Gemm, pd, weights, o);
  };
  int code =
      gemm(query_gemm, {scale, 0, 0, 1, 0, 1, m, 0, m, 1, key_packing, 0}, query_weights, opt);
  if (code == 0)
    code = gemm(key_gemm, {1.f, 0, 0, 1, 0, 1, m, 0, key_dim, 1, key_packing, 0}, key_weights, opt);
  if (code == 0) {
    code = gemm(value_gemm, {1.f, 0, 0, 1, 0, 1, m, 0, value_dim, 1, key_packing, 0}, value_weights,
                opt);
  }
  if (code == 0) {
    code = gemm(score_gemm, {1.f, 1, 0, 0, 0, has_mask ? 0 : 1, 0, 0, 0, has_mask ? 3 : -1, 1, 0},
                nullptr, one_thread);
  }
  if (code == 0)
    code = gemm(context_gemm, {1.f, 0, 1, 0, 0, 1, 0, 0, 0, -1, 1, 0}, nullptr, one_thread);
  if (code == 0) {
    ParamDict pd;
    pd.set_int(0, -1);
    pd.set_int(1, 1);
    code = build(score_softmax, LayerType::Softmax, pd, nullptr, opt);
  }
  if (code == 0)
    code = gemm(output_gemm, {1.f, 1, 1, 0, 1, 1, 0, m, m, 4, 0, 0}, output_weights, opt);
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

  Mat context_t;
  context_t.create(query_len, model_dim, 4u, opt.blob_alloc);
  if (context_t.empty())
    return -100;
  if (key_len < 1) {
    // No key positions: every context value is 0 and each output row is
    // the output bias.
    std::memset(context_t.data, 0, sizeof(float) * query_len * model_dim);
    return output_gemm->forward(context_t, top, opt);
  }

  // The mask unpacked, and cut to key_len values per row where it is wider
  // (a row-range view cannot narrow the rows).
  Mat mask;
  if (in.mask) {
    mask = *in.mask;
    if (mask.packing != 1) {
      repack_mat(*in.mask, mask, 1, opt);
      if (mask.empty() || mask.packing != 1)
        return -100;
    }
    if (mask.w != key_len) {
      Mat cut;
      const int channels = mask.dims == 3 ? head_count : 1;
      if (mask.dims == 3)
        cut.create(key_len, query_len, channels, 4u, opt.temp_alloc);
      else
        cut.create(key_len, query_len, 4u, opt.temp_alloc);
      if (cut.empty())
        return -100;
      for (int q = 0; q < channels; q++) {
        for (int i = 0; i < query_len; i++)
          std::memcpy(static_cast<float*>(cut.data) + q * cut.cstep + i * key_len,
                      static_cast<const float*>(mask.data) + q * mask.cstep +
                          static_cast<size_t>(i) * mask.w,
                      sizeof(float) * key_len);
      }
      mask = cut;
    }
  }
  // Each input transposed once (its first query_len or key_len rows, of the
  // widths the projections take), and shared by the projections that read
  // the same blob alike: one blob for query, key and value is turned once.
  Mat turned[3];
  const Mat* const given[3] = {in.query, in.key, in.value};
  const int widths[3] = {model_dim, key_dim, value_dim};
  const int counts[3] = {query_len, key_len, key_len};
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < i && turned[i].empty(); j++)
      if (given[j] == given[i] && widths[j] == widths[i] && counts[j] == counts[i])
        turned[i] = turned[j];
    if (turned[i].empty())
      turned[i] = attention_transposed(*given[i], widths[i], counts[i], opt);
    if (turned[i].empty())
      return -100;
  }
  const Mat& query = turned[0];
  const Mat& key = turned[1];
  const Mat& value = turned[2];

  Mat scores_all;
  {
    Mat q_proj, k_proj;
    int code = query_gemm->forward(query, q_proj, opt);
    if (code != 0)
      return code;
    code = key_gemm->forward(key, k_proj, opt);
    if (code != 0)
      return code;
    scores_all.create(key_len, head_count * query_len, 4u, opt.blob_alloc);
    if (scores_all.empty())
      return -100;
    std::vector<Mat> bottoms(2);
    for (int h = 0; h < head_count; h++) {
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
  {
    Mat v_proj;
    code = value_gemm->forward(value, v_proj, opt);
    if (code != 0)
      return code;
    std::vector<Mat> bottoms(2);
    for (int h = 0; h < head_count; h++) {
      // The head's context rows straight: its value rows (A) against its
      // score rows (B, transposed).
      bottoms[0] = attention_rows_view(v_proj, h * head_dim, head_dim);
      bottoms[1] = attention_rows_view(scores_all, h * query_len, query_len);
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
  return build_chain((-0.5f * r) * ((dim * r) * r - 3.f), layer_registry_sse2, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
