/*
 * Decodes each anchor at each map position into a clipped box, then filters, ranks and thins the
 * boxes into the tops. The constructor fixes the ratios and scales, load_param multiplies them out
 * into the anchor table, and forward only reads that table, so load_param has to run first. Within
 * forward the data moves from one channel of candidates per anchor into two parallel vectors,
 * boxes and scores, where an index means the same box in both. The sort and the cut keep that
 * pairing, and the overlap pass records indices instead of moving boxes.
 */
#include "nn_runtime/layer/proposal.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <utility>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// 1 / sqrt(r): the processor's estimate and one Newton step, so the anchor
// sides match those of models trained against that table.
float proposal_rsqrt(float r) {
#if defined(__SSE__)
  const float g = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(r)));
#else
  const float g = 1.f / std::sqrt(r);
#endif
  // The Newton step is g/2 · (3 − r·g²) with both signs turned. For r = 4 and an estimate of 0.49
  // it gives −0.245 · (0.9604 − 3), about 0.4997.
  return (g * -0.5f) * (r * g * g - 3.f);
}

// The member order matters: forward fills a box by position, from box[0] to box[3].
struct ProposalBox {
  float x1, y1, x2, y2;
};

// Descending by score, each box moving with its score. The partition fixes
// the order of equal scores, so it is kept as it is; the two parts are
// independent, so the smaller one recurses and the larger one loops, which
// bounds the stack depth by log2(n).
void sort_proposals_by_score(std::vector<ProposalBox>& boxes,
                             std::vector<float>& scores,
                             int left,
                             int right) {
  // Pairs are swapped until i and j cross; then left..j holds scores not below p and i..right
  // scores not above it. Scores 0.2, 0.9, 0.5 take p = 0.9 and become 0.9, 0.2, 0.5 with j = 0 and
  // i = 1, so the loop goes on with the last two.
  while (left < right) {
    int i = left;
    int j = right;
    const float p = scores[(left + right) / 2];
    while (i <= j) {
      // The strict comparisons stop a scan at a score equal to p, so p itself, or a score already
      // swapped, keeps both scans inside the range.
      while (scores[i] > p)
        i++;
      while (scores[j] < p)
        j--;
      if (i <= j) {
        std::swap(boxes[i], boxes[j]);
        std::swap(scores[i], scores[j]);
        i++;
        j--;
      }
    }
    if (j - left < right - i) {
      if (left < j)
        sort_proposals_by_score(boxes, scores, left, j);
      left = i;
    } else {
      if (i < right)
        sort_proposals_by_score(boxes, scores, i, right);
      right = j;
    }
  }
}

}  // namespace

Proposal::Proposal()
    : feature_stride(16),
      anchor_base_size(16),
      pre_nms_limit(6000),
      post_nms_limit(300),
      nms_threshold(0.7f),
      min_box_size(16) {
  anchor_ratios.create(3, 4u);
  anchor_scales.create(3, 4u);
  // If either array could not be allocated, neither is filled; load_param then counts 0 anchors
  // and reads neither.
  if (!anchor_ratios.empty() && !anchor_scales.empty()) {
    float* ratios = static_cast<float*>(anchor_ratios.data);
    float* scales = static_cast<float*>(anchor_scales.data);
    ratios[0] = 0.5f;
    ratios[1] = 1.f;
    ratios[2] = 2.f;
    scales[0] = 8.f;
    scales[1] = 16.f;
    scales[2] = 32.f;
  }
}

Proposal::~Proposal() = default;

int Proposal::load_param(const ParamDict& pd) {
  feature_stride = pd.get_int(0, 16);
  anchor_base_size = pd.get_int(1, 16);
  pre_nms_limit = pd.get_int(2, 6000);
  post_nms_limit = pd.get_int(3, 300);
  nms_threshold = pd.get_float(4, 0.7f);
  min_box_size = pd.get_int(5, 16);

  const int ratio_count = anchor_ratios.empty() ? 0 : anchor_ratios.w;
  const int scale_count = anchor_scales.empty() ? 0 : anchor_scales.w;
  anchors.create(4, ratio_count * scale_count, 4u);
  if (anchors.empty())
    return 0;
  const float base = static_cast<float>(anchor_base_size);
  const float centre = 0.5f * base;
  for (int i = 0; i < ratio_count; i++) {
    const float r = static_cast<const float*>(anchor_ratios.data)[i];
    // The height is taken from the already rounded width, so the order affects the result: with
    // base 16, ratio 0.5 gives 22.6 → 23 and then 11.5 → 12.
    const float ws = std::round(proposal_rsqrt(r) * base);
    const float hs = std::round(r * ws);
    for (int j = 0; j < scale_count; j++) {
      const float half = static_cast<const float*>(anchor_scales.data)[j] * 0.5f;
      // Rows run ratio by ratio with the scales inside, and the row number is the q that selects
      // delta and score channels in forward. Row 0 (ratio 0.5, scale 8) has half 4 and centre 8,
      // which gives −84, −40, 100, 56.
      float* row = static_cast<float*>(anchors.data) + (i * scale_count + j) * 4;
      row[0] = centre - half * ws;
      row[1] = centre - half * hs;
      row[2] = centre + half * ws;
      row[3] = centre + half * hs;
    }
  }
  return 0;
}

int Proposal::forward(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& /*opt*/) const {
  if (bottom_blobs.size() < 3 || top_blobs.empty()) {
    vexa_log(kLogError, "Proposal needs scores, deltas and image info, and a top");
    return -1;
  }
  const Mat& score_blob = bottom_blobs[0];
  const Mat& delta_blob = bottom_blobs[1];
  const Mat& info_blob = bottom_blobs[2];
  const int anchor_count = anchors.empty() ? 0 : anchors.h;
  if (score_blob.packing != 1 || delta_blob.packing != 1 || info_blob.packing != 1) {
    vexa_log(kLogError, "Proposal takes unpacked blobs");
    return -1;
  }
  if (score_blob.dims > 3 || delta_blob.dims > 3 || delta_blob.w != score_blob.w ||
      delta_blob.h != score_blob.h) {
    vexa_log(kLogError, "Proposal deltas %dx%d do not match scores %dx%d", delta_blob.w,
             delta_blob.h, score_blob.w, score_blob.h);
    return -1;
  }
  if (score_blob.c < 2 * anchor_count || delta_blob.c < 4 * anchor_count) {
    vexa_log(kLogError, "Proposal needs %d score and %d delta channels, not %d and %d",
             2 * anchor_count, 4 * anchor_count, score_blob.c, delta_blob.c);
    return -1;
  }
  const size_t info_plane = static_cast<size_t>(info_blob.w) * info_blob.h * info_blob.d;
  // Three values or more also mean that info_plane is not 0, so the divisions by it below are
  // defined.
  if (info_blob.empty() || info_plane * info_blob.c < 3) {
    vexa_log(kLogError, "Proposal image info needs height, width and scale");
    return -1;
  }

  const int w = score_blob.w;
  const int h = score_blob.h;
  const size_t plane = static_cast<size_t>(w) * h;
  // Decoded and clipped boxes: channel q holds anchor q's box at every
  // position, row i * w + j.
  if (plane > static_cast<size_t>(INT_MAX))
    return -100;
  Mat candidates;
  candidates.create(4, static_cast<int>(plane), anchor_count, 4u);
  if (candidates.empty())
    return -100;

  // The image info's scalars in order, whatever the blob's shape (a 3-D
  // blob of one value per channel has gaps between them).
  float info[3];
  // A 1-D blob of three has info_plane 3 and reads elements 0, 1, 2; a 1 × 1 × 3 blob has
  // info_plane 1 and reads 0, cstep, 2 · cstep.
  for (size_t e = 0; e < 3; e++)
    info[e] = static_cast<const float*>(
        info_blob.data)[e / info_plane * info_blob.cstep + e % info_plane];
  const float image_h = info[0];
  const float image_w = info[1];
  const float stride = static_cast<float>(feature_stride);
  for (int q = 0; q < anchor_count; q++) {
    const float* anchor = static_cast<const float*>(anchors.data) + q * 4;
    const float aw = anchor[2] - anchor[0];
    const float ah = anchor[3] - anchor[1];
    const float hw = aw * 0.5f;
    const float hh = ah * 0.5f;
    const float* dxs = static_cast<const float*>(delta_blob.data) + (4 * q) * delta_blob.cstep;
    const float* dys = dxs + delta_blob.cstep;
    const float* dws = dys + delta_blob.cstep;
    const float* dhs = dws + delta_blob.cstep;
    float* box = static_cast<float*>(candidates.data) + q * candidates.cstep;
    // x and y follow the anchor's top-left corner, not its centre. With stride 16, a corner at −84
    // has moved to −36 at j = 3.
    float y = anchor[1];
    for (int i = 0; i < h; i++) {
      float x = anchor[0];
      for (int j = 0; j < w; j++) {
        const size_t k = static_cast<size_t>(i) * w + j;
        // The 0.5 leads from the corner to the anchor's centre, and the delta counts in anchor
        // widths: for x = −84 and aw = 184, a delta of 0 gives cx = 8 and one of 0.1 gives 26.4.
        const float dx_part = (dxs[k] + 0.5f) * aw;
        const float dy_part = (dys[k] + 0.5f) * ah;
        const float cx = x + dx_part;
        const float cy = y + dy_part;
        // Half sides, since they are laid off both ways from the centre; a size delta of 0 keeps
        // the anchor's size because exp(0) is 1.
        const float pw = std::exp(dws[k]) * hw;
        const float ph = std::exp(dhs[k]) * hh;
        // A box wholly outside the image collapses onto its border, with no extent in that
        // direction, and is left to the size test below.
        box[0] = std::max(std::min(cx - pw, image_w - 1.f), 0.f);
        box[1] = std::max(std::min(cy - ph, image_h - 1.f), 0.f);
        box[2] = std::max(std::min(cx + pw, image_w - 1.f), 0.f);
        box[3] = std::max(std::min(cy + ph, image_h - 1.f), 0.f);
        box += 4;
        x += stride;
      }
      y += stride;
    }
  }

  const float limit = static_cast<float>(min_box_size) * info[2];
  std::vector<ProposalBox> boxes;
  std::vector<float> scores;
  for (int q = 0; q < anchor_count; q++) {
    const float* box = static_cast<const float*>(candidates.data) + q * candidates.cstep;
    // The first anchor_count score channels are not read; with nine anchors, anchor 2 takes
    // channel 11.
    const float* score =
        static_cast<const float*>(score_blob.data) + (anchor_count + q) * score_blob.cstep;
    for (size_t k = 0; k < plane; k++, box += 4) {
      // The + 1 counts both end pixels, so x from 0 to 15 is 16 wide. A NaN coordinate makes a
      // comparison false, which drops the box here.
      if ((box[2] + 1.f) - box[0] >= limit && (box[3] + 1.f) - box[1] >= limit) {
        boxes.push_back({box[0], box[1], box[2], box[3]});
        scores.push_back(score[k]);
      }
    }
  }
  candidates.release();

  if (!boxes.empty())
    sort_proposals_by_score(boxes, scores, 0, static_cast<int>(boxes.size()) - 1);
  // The cut comes after the sort, so it removes the lowest scores, and it shortens both vectors
  // alike to keep them paired.
  if (pre_nms_limit > 0 && static_cast<size_t>(pre_nms_limit) < boxes.size()) {
    boxes.resize(pre_nms_limit);
    scores.resize(pre_nms_limit);
  }

  std::vector<float> areas(boxes.size());
  for (size_t m = 0; m < boxes.size(); m++)
    areas[m] = (boxes[m].x2 - boxes[m].x1) * (boxes[m].y2 - boxes[m].y1);
  // A box's fate depends only on the boxes kept before it, so once
  // post_nms_limit boxes are kept the rest cannot reach the output.
  const size_t wanted = post_nms_limit > 0 ? static_cast<size_t>(post_nms_limit) : 0;
  // Indices are added in descending score, which gives the tops their order.
  std::vector<int> kept;
  for (size_t m = 0; m < boxes.size() && kept.size() < wanted; m++) {
    const ProposalBox& a = boxes[m];
    bool survives = true;
    for (const int k : kept) {
      const ProposalBox& b = boxes[k];
      float inter = 0.f;
      // Boxes apart in both directions would give two negative factors, whose product would pass
      // for an overlap.
      if (!(a.x1 > b.x2 || a.x2 < b.x1 || a.y1 > b.y2 || a.y2 < b.y1))
        inter = (std::min(a.x2, b.x2) - std::max(a.x1, b.x1)) *
                (std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
      // Zero-area twins give 0 / 0: not above the threshold, both stay.
      const float overlap = inter / ((areas[m] - inter) + areas[k]);
      // Boxes 0, 0, 10, 10 and 5, 0, 15, 10 share 50 of a union of 150, so their overlap of 0.33
      // is under 0.7 and both stay.
      if (overlap > nms_threshold) {
        survives = false;
        break;
      }
    }
    if (survives)
      kept.push_back(static_cast<int>(m));
  }

  // At most post_nms_limit; none for a limit of 0 or below.
  const int count = static_cast<int>(kept.size());
  Mat& top = top_blobs[0];
  top.create(4, 1, count, 4u);
  if (top.empty())
    return -100;
  for (int r = 0; r < count; r++) {
    const ProposalBox& b = boxes[kept[r]];
    float* out = static_cast<float*>(top.data) + r * top.cstep;
    out[0] = b.x1;
    out[1] = b.y1;
    out[2] = b.x2;
    out[3] = b.y2;
  }
  if (top_blobs.size() >= 2) {
    // Top 0 is already filled here, so a failure of this allocation returns −100 with the boxes
    // written.
    Mat& score_top = top_blobs[1];
    score_top.create(1, 1, count, 4u);
    if (score_top.empty())
      return -100;
    for (int r = 0; r < count; r++)
      static_cast<float*>(score_top.data)[r * score_top.cstep] = scores[kept[r]];
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
