// Reshape, SSE2 (the baseline): packing 4 out.
#include "nn_runtime/layer/x86/reshape_x86.h"

#include <cstring>

#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/layer/x86/internal/reshape_kernels.h"

namespace mirava {
namespace vexa {
namespace reshape_x86 {

int forward(const Reshape& layer,
            const Mat& bottom_blob,
            Mat& top_blob,
            const NetOptions& opt,
            const int* ladder,
            const LaneMoves& moves) {
  NetOptions scratch_opt = opt;
  scratch_opt.blob_alloc = opt.temp_alloc;
  const Mat bottom = bottom_blob;  // kept alive if the top is the bottom
  if (layer.permute == 1) {
    Mat plain = bottom;
    if (bottom.packing != 1)
      repack_mat(bottom, plain, 1, scratch_opt);
    if (plain.empty() || plain.packing != 1)
      return -100;
    Mat generic;
    const int code = layer.Reshape::forward(plain, generic, scratch_opt);
    if (code != 0)
      return code;
    const int extent = generic.dims == 1 ? generic.w : generic.dims == 2 ? generic.h : generic.c;
    const int out_ep = ladder_packing(extent, opt.packing_layout, ladder);
    Mat out;
    repack_mat(generic, out, out_ep, opt);
    if (out.empty() || out.packing != out_ep)
      return -100;
    top_blob = out;
    return 0;
  }
  if (layer.ndim == 0)
    return 0;
  // Also for a 1-D output: its w must hold the input's scalars, as in the
  // generic class (reshape_x86.h).
  Reshape::OutShape s;
  if (!layer.resolve_shape(bottom, s))
    return -100;
  const int ep = bottom.packing;
  const size_t scalar = bottom.elemsize / ep;
  if (layer.ndim == 1) {
    flatten_mat(bottom, top_blob, opt);
    return top_blob.empty() ? -100 : 0;
  }
  const int extent = layer.ndim == 2 ? s.h : s.c;
  const int out_ep = ladder_packing(extent, opt.packing_layout, ladder);
  if (ep == out_ep && ((layer.ndim == 2 && bottom.dims == 2 && bottom.h * ep == s.h) ||
                       (layer.ndim >= 3 && bottom.dims >= 3 && bottom.c * ep == s.c))) {
    top_blob = bottom;
    if (layer.ndim >= 3) {
      // Same channels and element count: the plane fits the channel stride.
      top_blob.dims = layer.ndim;
      top_blob.w = s.w;
      top_blob.h = s.h;
      top_blob.d = s.d;
    }
    return 0;
  }
  if (layer.ndim == 2 && out_ep == 1) {
    Mat flat;
    flatten_mat(bottom, flat, opt);
    if (flat.empty())
      return -100;
    flat.dims = 2;
    flat.w = s.w;
    flat.h = s.h;
    flat.d = 1;
    flat.c = 1;
    flat.cstep = static_cast<size_t>(s.w) * s.h;
    flat.elemsize = scalar;
    flat.packing = 1;
    top_blob = flat;
    return 0;
  }
  Mat flat;
  flatten_mat(bottom, flat, scratch_opt);
  if (flat.empty())
    return -100;
  Mat out;
  if (layer.ndim == 2)
    out.create(s.w, s.h / out_ep, scalar * out_ep, out_ep, opt.blob_alloc);
  else if (layer.ndim == 3)
    out.create(s.w, s.h, s.c / out_ep, scalar * out_ep, out_ep, opt.blob_alloc);
  else
    out.create(s.w, s.h, s.d, s.c / out_ep, scalar * out_ep, out_ep, opt.blob_alloc);
  if (out.empty())
    return -100;
  // Plain row (2-D) or channel (3-D, 4-D) i of the flat scalars goes to lane
  // i mod out_ep of the top's row or channel i / out_ep.
  const size_t positions =
      layer.ndim == 2 ? static_cast<size_t>(s.w) : static_cast<size_t>(s.w) * s.h * s.d;
  const size_t dst_stride = (layer.ndim == 2 ? positions : out.cstep) * out.elemsize;
  moves.merge(static_cast<const unsigned char*>(flat.data), positions * scalar, out_ep,
              static_cast<unsigned char*>(out.data), dst_stride, layer.ndim == 2 ? out.h : out.c,
              positions, scalar);
  top_blob = out;
  return 0;
}

}  // namespace reshape_x86

namespace sse2 {
namespace {

constexpr int kReshapeLadder[] = {4, 1};

}  // namespace

Reshape_sse2::Reshape_sse2() {
  supports_packing = true;
}

Reshape_sse2::~Reshape_sse2() = default;

int Reshape_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return reshape_x86::forward(*this, bottom_blob, top_blob, opt, kReshapeLadder,
                              lanes::moves_of<Reshape_sse2>());
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
