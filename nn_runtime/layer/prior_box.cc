/*
 * Generates a fixed set of boxes around each position of a feature map, as corner coordinates.
 * forward chooses between a layout that works in fractions of the map and one that works in image
 * pixels and scales at the end, adding a second row of variances. Both count the boxes first,
 * allocate exactly that many, and fill them through a running pointer, so the count formula and
 * the emit calls must be changed together.
 */
#include "nn_runtime/layer/prior_box.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Marks an image size or step that is to be computed from the inputs. The float steps can be
// compared with it exactly, since a float holds this whole number without rounding.
constexpr int kDerived = -233;

// The element count of an array parameter (0 when absent).
int prior_box_count(const Mat& array) {
  return array.data ? array.w : 0;
}

// 4 · w · h · boxes floats, or -1 when that is not an int.
int prior_box_floats(int w, int h, long long boxes) {
  const long long n = 4LL * w * h * boxes;
  return n >= 0 && n <= INT_MAX ? static_cast<int>(n) : -1;
}

void prior_box_clip(float* values, int n) {
  for (int i = 0; i < n; i++)
    values[i] = std::min(std::max(values[i], 0.f), 1.f);
}

}  // namespace

PriorBox::PriorBox()
    : variances{0.1f, 0.1f, 0.2f, 0.2f},
      flip_ratios(1),
      clip_to_unit(0),
      image_width(0),
      image_height(0),
      step_width(-233.f),
      step_height(-233.f),
      center_offset(0.f),
      round_up_steps(false),
      shift_centers(false) {
  // forward takes a list of inputs, because an image blob may follow the feature map.
  single_blob_io = false;
  supports_in_place = false;
}

PriorBox::~PriorBox() = default;

int PriorBox::load_param(const ParamDict& pd) {
  base_sizes = pd.get_array(0, Mat());
  upper_sizes = pd.get_array(1, Mat());
  aspect_ratios = pd.get_array(2, Mat());
  variances[0] = pd.get_float(3, 0.1f);
  variances[1] = pd.get_float(4, 0.1f);
  variances[2] = pd.get_float(5, 0.2f);
  variances[3] = pd.get_float(6, 0.2f);
  flip_ratios = pd.get_int(7, 1);
  clip_to_unit = pd.get_int(8, 0);
  image_width = pd.get_int(9, 0);
  image_height = pd.get_int(10, 0);
  step_width = pd.get_float(11, -233.f);
  step_height = pd.get_float(12, -233.f);
  center_offset = pd.get_float(13, 0.f);
  round_up_steps = pd.get_int(14, 0) != 0;
  shift_centers = pd.get_int(15, 0) != 0;
  return 0;
}

int PriorBox::forward(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty()) {
    vexa_log(kLogError, "PriorBox needs a feature map");
    return -1;
  }
  // The box count of every position follows from the array lengths; an
  // array that contradicts the others would make it disagree with the
  // allocation.
  if (prior_box_count(base_sizes) == 0) {
    vexa_log(kLogError, "PriorBox has no base sizes");
    return -1;
  }
  // All four conditions must hold. A single input with derived image sizes but with upper sizes
  // goes to forward_image_relative, which refuses it for want of an image.
  const bool normalised = bottom_blobs.size() == 1 && image_width == kDerived &&
                          image_height == kDerived && prior_box_count(upper_sizes) == 0;
  if (normalised)
    return forward_normalised(bottom_blobs[0].w, bottom_blobs[0].h, top_blobs[0], opt);
  return forward_image_relative(bottom_blobs, top_blobs[0], opt);
}

int PriorBox::forward_normalised(int w, int h, Mat& top, const NetOptions& opt) const {
  const int sizes = prior_box_count(base_sizes);
  const int ratios = prior_box_count(aspect_ratios);
  if (ratios == 0) {
    vexa_log(kLogError, "PriorBox has no aspect ratios");
    return -1;
  }
  // Each base size gives one box, and the first size gives one more for each ratio after the
  // first. Three sizes and three ratios make 5 boxes, or 20 floats per position.
  const int boxes = sizes + ratios - 1;
  const int floats = prior_box_floats(w, h, boxes);
  if (floats < 0) {
    vexa_log(kLogError, "PriorBox of %dx%d positions has too many boxes", w, h);
    return -1;
  }
  top.create(floats, 4u, opt.blob_alloc);
  if (top.empty())
    return -100;

  const float* size = static_cast<const float*>(base_sizes.data);
  const float* ratio = static_cast<const float*>(aspect_ratios.data);
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  // Steps are fractions of the map here: a width of 4 gives 0.25, and a center_offset of 0.5 puts
  // the first centres at 0.125 and 0.375.
  const float step_w = step_width == kDerived ? 1.f / fw : step_width;
  const float step_h = step_height == kDerived ? 1.f / fh : step_height;
  float* box = static_cast<float*>(top.data);
  auto emit = [&box](float cx, float cy, float half_w, float half_h) {
    box[0] = cx - half_w;
    box[1] = cy - half_h;
    box[2] = cx + half_w;
    box[3] = cy + half_h;
    box += 4;
  };
  for (int y = 0; y < h; y++) {
    const float cy = (static_cast<float>(y) + center_offset) * step_h;
    float cx = center_offset * step_w;
    for (int x = 0; x < w; x++) {
      for (int k = 0; k < sizes; k++) {
        const float half = size[k] * 0.5f;
        // Sizes are fractions of the map height, so the width is scaled by h / w to keep the box
        // square in cells. On a 4 x 2 map, size 0.5 gives half extents 0.125 and 0.25, each half a
        // cell.
        emit(cx, cy, half * fh / fw, half);
      }
      const float half0 = size[0] * 0.5f;
      // Starts at 1 to match the count above; the value of the first ratio is not used.
      // Multiplying the width and dividing the height by the root changes the shape but keeps the
      // area.
      for (int j = 1; j < ratios; j++) {
        const float root = std::sqrt(ratio[j]);
        emit(cx, cy, half0 * fh * root / fw, half0 / root);
      }
      cx += step_w;
    }
  }
  if (clip_to_unit)
    prior_box_clip(static_cast<float*>(top.data), floats);
  return 0;
}

int PriorBox::forward_image_relative(const std::vector<Mat>& bottom_blobs,
                                     Mat& top,
                                     const NetOptions& opt) const {
  const int w = bottom_blobs[0].w;
  const int h = bottom_blobs[0].h;
  const int sizes = prior_box_count(base_sizes);
  const int uppers = prior_box_count(upper_sizes);
  const int ratios = prior_box_count(aspect_ratios);
  if (uppers != 0 && uppers != sizes) {
    vexa_log(kLogError, "PriorBox has %d upper sizes for %d base sizes", uppers, sizes);
    return -1;
  }
  // Checked before bottom_blobs[1] is read; one derived side is enough to need the second input.
  if ((image_width == kDerived || image_height == kDerived) && bottom_blobs.size() < 2) {
    vexa_log(kLogError, "PriorBox takes its image size from an image input it does not have");
    return -1;
  }
  const int image_w = image_width == kDerived ? bottom_blobs[1].w : image_width;
  const int image_h = image_height == kDerived ? bottom_blobs[1].h : image_height;
  if (image_w <= 0 || image_h <= 0) {
    vexa_log(kLogError, "PriorBox image size %dx%d is not positive", image_w, image_h);
    return -1;
  }
  // Two sizes, two upper sizes and two flipped ratios give 2 · 2 · 2 + 2 + 2 = 12, which matches
  // the 6 emits for each size in the loop below.
  const long long boxes =
      static_cast<long long>(sizes) * ratios * (flip_ratios ? 2 : 1) + uppers + sizes;
  const int floats = prior_box_floats(w, h, boxes);
  if (floats < 0) {
    vexa_log(kLogError, "PriorBox of %dx%d positions has too many boxes", w, h);
    return -1;
  }
  top.create(floats, 2, 4u, opt.blob_alloc);
  if (top.empty())
    return -100;

  const float* size = static_cast<const float*>(base_sizes.data);
  const float* upper = static_cast<const float*>(upper_sizes.data);
  const float* ratio = static_cast<const float*>(aspect_ratios.data);
  float step_w = step_width;
  float step_h = step_height;
  // Steps are in image pixels here: an image 300 wide over 38 positions gives about 7.89, or 8
  // when rounded up. Steps given as parameters are not rounded.
  if (step_w == kDerived) {
    step_w = static_cast<float>(image_w) / static_cast<float>(w);
    if (round_up_steps)
      step_w = std::ceil(step_w);
  }
  if (step_h == kDerived) {
    step_h = static_cast<float>(image_h) / static_cast<float>(h);
    if (round_up_steps)
      step_h = std::ceil(step_h);
  }
  // The shift moves the first centre only, not the spacing. With step 8 and center_offset 0.5,
  // centres fall at 4 and 12, or at 3.5 and 11.5 when shifted.
  const float offset_w = shift_centers ? step_w - 1.f : step_w;
  const float offset_h = shift_centers ? step_h - 1.f : step_h;
  const float inv_w = 1.f / static_cast<float>(image_w);
  const float inv_h = 1.f / static_cast<float>(image_h);
  float* box = static_cast<float*>(top.data);
  // Boxes are built in pixels and turned into fractions of the image only here.
  auto emit = [&box, inv_w, inv_h](float cx, float cy, float half_w, float half_h) {
    box[0] = (cx - half_w) * inv_w;
    box[1] = (cy - half_h) * inv_h;
    box[2] = (cx + half_w) * inv_w;
    box[3] = (cy + half_h) * inv_h;
    box += 4;
  };
  for (int y = 0; y < h; y++) {
    const float cy = center_offset * offset_h + static_cast<float>(y) * step_h;
    float cx = center_offset * offset_w;
    for (int x = 0; x < w; x++) {
      for (int k = 0; k < sizes; k++) {
        const float half = size[k] * 0.5f;
        emit(cx, cy, half, half);
        if (uppers > 0) {
          // The side is the geometric mean of the two sizes: 30 and 60 give about 42.4. Reading
          // upper[k] relies on the earlier check that both arrays have equal length.
          const float upper_half = std::sqrt(size[k] * upper[k]) * 0.5f;
          emit(cx, cy, upper_half, upper_half);
        }
        // Unlike forward_normalised, this uses the first ratio too and applies the ratios to every
        // base size.
        for (int j = 0; j < ratios; j++) {
          const float root = std::sqrt(ratio[j]);
          emit(cx, cy, half * root, half / root);
          if (flip_ratios)
            emit(cx, cy, half / root, half * root);
        }
      }
      cx += step_w;
    }
  }
  float* row0 = static_cast<float*>(top.data);
  // The count covers the first row only, so the variances are never clipped.
  if (clip_to_unit)
    prior_box_clip(row0, floats);
  // Each box gets the same four variances, placed under its four coordinates.
  float* row1 = row0 + top.w;
  for (int i = 0; i < floats; i += 4) {
    row1[i] = variances[0];
    row1[i + 1] = variances[1];
    row1[i + 2] = variances[2];
    row1[i + 3] = variances[3];
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
