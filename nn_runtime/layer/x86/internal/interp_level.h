// The forward of the x86 Interp classes over a level's arithmetic policy
// (see nn_runtime/layer/internal/interp_resize.h), instantiated once per
// level:
//
//   int Interp_avx::forward(const std::vector<Mat>& b, std::vector<Mat>& t,
//                           const NetOptions& o) const {
//     return interp_x86::forward<InterpOps>(*this, b, t, o);
//   }
//
// Include only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_INTERP_LEVEL_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_INTERP_LEVEL_H_

#include <vector>

#include "nn_runtime/layer/internal/interp_resize.h"
#include "nn_runtime/layer/interp.h"
#include "nn_runtime/layer/x86/internal/scratch_options.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace interp_x86 {

template <class Ops>
int forward(const Interp& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt) {
  int outw = 0, outh = 0;
  const int code = layer.check_forward(bottom_blobs, outw, outh);
  if (code != 0)
    return code;
  const Mat& bottom = bottom_blobs[0];
  Mat& top = top_blobs[0];
  switch (bottom.packing) {
    case 1:
      return interp_resize::resize_packed<Ops, 1>(layer, bottom, top, outw, outh, opt);
    case 4:
      return interp_resize::resize_packed<Ops, 4>(layer, bottom, top, outw, outh, opt);
    case 8:
      if constexpr (Ops::kMaxPacking >= 8)
        return interp_resize::resize_packed<Ops, 8>(layer, bottom, top, outw, outh, opt);
      break;
    case 16:
      if constexpr (Ops::kMaxPacking >= 16)
        return interp_resize::resize_packed<Ops, 16>(layer, bottom, top, outw, outh, opt);
      break;
    default:
      break;
  }
  // A packing the level has no vector for: resized unpacked, as a copy at
  // packing 1 from temp_alloc.
  Mat unpacked;
  repack_mat(bottom, unpacked, 1, scratch_options(opt));
  if (unpacked.empty() || unpacked.packing != 1)
    return -100;
  return interp_resize::resize_packed<Ops, 1>(layer, unpacked, top, outw, outh, opt);
}

}  // namespace interp_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_INTERP_LEVEL_H_
