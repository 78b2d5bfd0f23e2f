/*
 * Computes multi-head attention with plain float dot products, one head at a time. load_param
 * fixes the sizes, load_model turns them into weight counts, and forward relies on both having
 * succeeded. Within forward, select_inputs resolves and checks the bottoms, then each head fills
 * its own channel of the projected query, key and value, turns scores into softmax weights and
 * leaves its result in the context blob. The context is laid out by query row and then head, so
 * the final loop can read the heads of one row as a single vector of model_dim values for the
 * output projection.
 */
#include "nn_runtime/layer/multi_head_attention.h"

#include <xmmintrin.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// start + a·b over n values, in eight running sums over the largest multiple
// of 8 and the rest one by one.
float attention_dot(float start, const float* a, const float* b, int n) {
  // Only whole groups of eight go through the partial sums: with n = 19, 16 products land here and
  // the last 3 are added to start one by one. Regrouping the additions changes the rounding of the
  // result.
  float partial[8] = {};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; k++)
      partial[k] += a[i + k] * b[i + k];
  }
  float sum = start;
  for (; i < n; i++)
    sum += a[i] * b[i];
  return sum + ((partial[0] + partial[4]) + (partial[1] + partial[5])) +
         ((partial[2] + partial[6]) + (partial[3] + partial[7]));
}

// Rows are m.w values apart even when the caller reads fewer, so a blob wider than its projection
// needs is stepped correctly and its extra columns are ignored.
const float* attention_row(const Mat& m, int row) {
  return static_cast<const float*>(m.data) + static_cast<size_t>(row) * m.w;
}

// Channels start cstep values apart, which may be more than w·h, while the rows inside a channel
// follow each other without a gap.
float* attention_row(Mat& m, int channel, int row) {
  return static_cast<float*>(m.data) + channel * m.cstep + static_cast<size_t>(row) * m.w;
}

// Rows of a 2-D (or 1-D) input blob, counted through the packing.
int attention_rows(const Mat& m) {
  // A packed 2-D blob holds `packing` rows in each stored one, so h 3 with packing 4 counts as 12
  // rows.
  return m.dims == 1 ? 1 : m.h * m.packing;
}

}  // namespace

MultiHeadAttention::MultiHeadAttention()
    : model_dim(0), head_count(1), proj_weight_size(0), key_dim(0), value_dim(0), has_mask(0) {}

MultiHeadAttention::~MultiHeadAttention() = default;

int MultiHeadAttention::load_param(const ParamDict& pd) {
  model_dim = pd.get_int(0, 0);
  head_count = pd.get_int(1, 1);
  proj_weight_size = pd.get_int(2, 0);
  // Both widths fall back to model_dim, which therefore has to be read before them.
  key_dim = pd.get_int(3, model_dim);
  value_dim = pd.get_int(4, model_dim);
  has_mask = pd.get_int(5, 0);
  // The head_count test comes first so that the remainder never divides by zero, and a model_dim
  // of 0 or less fails the second test. 512 features with 8 heads pass and give 64 per head.
  if (head_count < 1 || model_dim < head_count || model_dim % head_count != 0) {
    vexa_log(kLogError, "MultiHeadAttention model_dim %d is not a positive multiple of %d heads",
             model_dim, head_count);
    return -1;
  }
  // The weight counts are these products; a key or value width below 1
  // makes a count the weight load refuses.
  if (1LL * key_dim * model_dim > INT_MAX || 1LL * value_dim * model_dim > INT_MAX) {
    vexa_log(kLogError,
             "MultiHeadAttention key_dim %d or value_dim %d x model_dim %d passes an int", key_dim,
             value_dim, model_dim);
    return -1;
  }
  // The projections read model_dim rows of model_dim values from the
  // start; a larger weight holds values no row reads.
  if (proj_weight_size < 1LL * model_dim * model_dim) {
    vexa_log(kLogError, "MultiHeadAttention proj_weight_size %d is below %d x %d", proj_weight_size,
             model_dim, model_dim);
    return -1;
  }
  return 0;
}

int MultiHeadAttention::load_model(ModelBin& mb) {
  // One weight to read: where it goes, how many floats it holds, and the ModelBin type (0 tagged,
  // 1 raw floats).
  struct Weight {
    Mat* mat;
    int count;
    int type;
  };
  // The entries stand in the order of the weights in the model file, so they must not be
  // rearranged. The int products cannot overflow here, since load_param has refused larger ones.
  const Weight weights[] = {
      {&query_weight, proj_weight_size, 0},      {&query_bias, model_dim, 1},
      {&key_weight, key_dim * model_dim, 0},     {&key_bias, model_dim, 1},
      {&value_weight, value_dim * model_dim, 0}, {&value_bias, model_dim, 1},
      {&output_weight, proj_weight_size, 0},     {&output_bias, model_dim, 1}};
  for (const Weight& weight : weights) {
    *weight.mat = mb.load(weight.count, weight.type);
    if (weight.mat->empty())
      return -100;
    // The tagged form may hold int8 values; the products read floats.
    if (weight.mat->elemsize != 4u) {
      vexa_log(kLogError, "MultiHeadAttention weights must be float32, got %zu-byte elements",
               weight.mat->elemsize);
      return -1;
    }
  }
  return 0;
}

// The results point into bottom_blobs and are valid only as long as that vector is left alone. For
// example, three bottoms with a mask give inputs = 2: query from bottom 0, key from bottom 1,
// value shared with the key, and mask from bottom 2.
int MultiHeadAttention::select_inputs(const std::vector<Mat>& bottom_blobs, Inputs& in) const {
  const size_t n = bottom_blobs.size();
  if (n == 0) {
    vexa_log(kLogError, "MultiHeadAttention has no input");
    return -1;
  }
  // The mask is the last bottom, also when it is the only one.
  const size_t inputs = has_mask && n > 1 ? n - 1 : n;
  in.query = &bottom_blobs[0];
  in.key = inputs >= 2 ? &bottom_blobs[1] : in.query;
  in.value = inputs >= 3 ? &bottom_blobs[2] : in.key;
  in.mask = has_mask ? &bottom_blobs[n - 1] : nullptr;
  const Mat& q = *in.query;
  const Mat& k = *in.key;
  const Mat& v = *in.value;
  in.query_len = q.dims > 2 ? 0 : attention_rows(q);
  in.key_len = k.dims > 2 ? 0 : attention_rows(k);
  // A blob may be wider than the projection, but not narrower, and the element size must be that
  // of 32-bit values at the blob's own packing.
  auto fits = [](const Mat& m, int width) {
    return m.dims >= 1 && m.dims <= 2 && m.elemsize == 4u * m.packing && m.w >= width;
  };
  if (!fits(q, model_dim) || in.query_len < 1 || q.empty()) {
    vexa_log(kLogError, "MultiHeadAttention query must be float32 rows of %d values", model_dim);
    return -1;
  }
  // With key_len 0 neither blob is read by forward, so their widths are not checked. Otherwise the
  // value needs at least as many rows as the key, and surplus rows go unread.
  if (in.key_len > 0 && (!fits(k, key_dim) || !fits(v, value_dim) || k.empty() || v.empty() ||
                         attention_rows(v) < in.key_len)) {
    vexa_log(kLogError,
             "MultiHeadAttention key and value must be %d float32 rows of %d and %d values",
             in.key_len, key_dim, value_dim);
    return -1;
  }
  if (in.mask) {
    const Mat& m = *in.mask;
    const bool per_head = m.dims == 3;
    // Packing groups the channels of a 3-D blob but the rows of a 2-D one, so it multiplies a
    // different extent in each case: a 3-D mask with c 2 and packing 4 counts as 8 channels.
    const int rows = per_head ? m.h : m.h * m.packing;
    const int channels = per_head ? m.c * m.packing : 1;
    // With no key positions the mask has no values to add.
    if ((m.dims != 2 && m.dims != 3) || m.elemsize != 4u * m.packing ||
        (m.empty() && in.key_len > 0) || m.w < in.key_len || rows < in.query_len ||
        channels < (per_head ? head_count : 1)) {
      vexa_log(kLogError, "MultiHeadAttention mask must cover %d rows of %d values%s", in.query_len,
               in.key_len, per_head ? " per head" : "");
      return -1;
    }
  }
  return 0;
}

int MultiHeadAttention::forward(const std::vector<Mat>& bottom_blobs,
                                std::vector<Mat>& top_blobs,
                                const NetOptions& opt) const {
  Inputs in;
  if (top_blobs.empty() || select_inputs(bottom_blobs, in) != 0)
    return -1;
  const Mat& query = *in.query;
  const Mat& key = *in.key;
  const Mat& value = *in.value;
  const int query_len = in.query_len;
  const int key_len = in.key_len;
  // The division is exact, as load_param ensures, so the heads together cover all model_dim
  // features.
  const int head_dim = model_dim / head_count;

  Mat& top = top_blobs[0];
  top.create(model_dim, query_len, 4u, opt.blob_alloc);
  if (top.empty())
    return -1;
  Mat q_heads, k_heads, v_heads_t, scores, context;
  q_heads.create(head_dim, query_len, head_count, 4u, opt.temp_alloc);
  // One channel per query row with one row per head, unlike the other scratch blobs, which have a
  // channel per head.
  context.create(head_dim, head_count, query_len, 4u, opt.temp_alloc);
  if (q_heads.empty() || context.empty())
    return -100;
  if (key_len > 0) {
    k_heads.create(head_dim, key_len, head_count, 4u, opt.temp_alloc);
    v_heads_t.create(key_len, head_dim, head_count, 4u, opt.temp_alloc);
    scores.create(key_len, query_len, head_count, 4u, opt.temp_alloc);
    if (k_heads.empty() || v_heads_t.empty() || scores.empty())
      return -100;
  }

  // 1/√head_dim: one Newton–Raphson step on the 12-bit estimate.
  const float dim = static_cast<float>(head_dim);
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(dim)));
  // This is r·(3 − dim·r²)/2 with the signs moved around. For head_dim 64, r is about 0.125 and
  // dim·r² about 1, which gives −0.0625 · −2 = 0.125.
  const float scale = (-0.5f * r) * ((dim * r) * r - 3.f);

  const float* wq = static_cast<const float*>(query_weight.data);
  const float* bq = static_cast<const float*>(query_bias.data);
  const float* wk = static_cast<const float*>(key_weight.data);
  const float* bk = static_cast<const float*>(key_bias.data);
  const float* wv = static_cast<const float*>(value_weight.data);
  const float* bv = static_cast<const float*>(value_bias.data);
  for (int h = 0; h < head_count; h++) {
    for (int i = 0; i < query_len; i++) {
      float* out = attention_row(q_heads, h, i);
      for (int j = 0; j < head_dim; j++) {
        // o is the feature's index across all heads and selects the weight row and bias: with
        // head_dim 64, feature 5 of head 2 is row 133.
        const int o = h * head_dim + j;
        // The scale is applied to the projected query, bias included, so the scores formed from it
        // below are already scaled.
        out[j] = attention_dot(bq[o], wq + static_cast<size_t>(o) * model_dim,
                               attention_row(query, i), model_dim) *
                 scale;
      }
    }
    float* context_of_head = nullptr;
    if (key_len < 1) {
      for (int i = 0; i < query_len; i++) {
        context_of_head = attention_row(context, i, h);
        // Without key positions there is nothing to average, yet the output projection still reads
        // this row. Zeros there leave output_bias as the result.
        std::memset(context_of_head, 0, sizeof(float) * head_dim);
      }
      continue;
    }
    for (int i = 0; i < key_len; i++) {
      float* out = attention_row(k_heads, h, i);
      for (int j = 0; j < head_dim; j++) {
        const int o = h * head_dim + j;
        out[j] = attention_dot(bk[o], wk + static_cast<size_t>(o) * key_dim, attention_row(key, i),
                               key_dim);
      }
    }
    // The value projection is stored transposed, one row per feature with the key positions side
    // by side, so that the weighted sum over positions becomes a dot product of two contiguous
    // rows.
    for (int j = 0; j < head_dim; j++) {
      const int o = h * head_dim + j;
      float* out = attention_row(v_heads_t, h, j);
      for (int i = 0; i < key_len; i++)
        out[i] = attention_dot(bv[o], wv + static_cast<size_t>(o) * value_dim,
                               attention_row(value, i), value_dim);
    }
    const Mat* mask = in.mask;
    // A 3-D mask has a channel for each head; a 2-D one is shared, so its offset stays 0.
    const float* mask_data =
        mask ? static_cast<const float*>(mask->data) + (mask->dims == 3 ? h * mask->cstep : 0)
             : nullptr;
    for (int i = 0; i < query_len; i++) {
      float* row = attention_row(scores, h, i);
      for (int j = 0; j < key_len; j++)
        row[j] = attention_dot(0.f, attention_row(q_heads, h, i), attention_row(k_heads, h, j),
                               head_dim);
      if (mask_data) {
        // The mask may be wider than key_len, so its rows are stepped by its own width. It is
        // added before the softmax, where a large negative value drives a position's weight
        // towards 0.
        const float* m = mask_data + static_cast<size_t>(i) * mask->w;
        for (int j = 0; j < key_len; j++)
          row[j] += m[j];
      }
      // Subtracting the largest score leaves the weights unchanged but keeps exp from overflowing
      // on finite scores: 1000 and 999 become e^0 = 1 and e^−1 ≈ 0.368, with sum 1.368 and weights
      // of about 0.731 and 0.269.
      float max = -FLT_MAX;
      for (int j = 0; j < key_len; j++)
        max = std::fmax(max, row[j]);
      float sum = 0.f;
      for (int j = 0; j < key_len; j++) {
        row[j] = std::exp(row[j] - max);
        sum += row[j];
      }
      // 1/sum: the processor's reciprocal estimate and one Newton–Raphson
      // step, r·(2 − sum·r).
      const float estimate = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(sum)));
      const float inv = estimate * (2.f - sum * estimate);
      for (int j = 0; j < key_len; j++)
        row[j] *= inv;
      context_of_head = attention_row(context, i, h);
      for (int j = 0; j < head_dim; j++)
        context_of_head[j] = attention_dot(0.f, row, attention_row(v_heads_t, h, j), key_len);
    }
  }
  const float* wo = static_cast<const float*>(output_weight.data);
  const float* bo = static_cast<const float*>(output_bias.data);
  for (int i = 0; i < query_len; i++) {
    // The head_count rows of head_dim values lie back to back within the channel, so c can be read
    // as one run of model_dim values, head 0 first.
    const float* c = static_cast<const float*>(context.data) + i * context.cstep;
    float* out = static_cast<float*>(top.data) + static_cast<size_t>(i) * model_dim;
    for (int o = 0; o < model_dim; o++)
      out[o] = attention_dot(bo[o], wo + static_cast<size_t>(o) * model_dim, c, model_dim);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
