// Functions over tensor dims (lists of i32: N, C, H, W and up to two more
// extents) shared by the GPU runtime, and the reshape rule of its Reshape
// output shapes.
//
//   int channels_and_more = DimsUtils::Count(dims, 1);     // C * H * W
//   DimsVector out = DimsFunctionUtils::Reshape(in, shape, 0, 2, &status);
//
// Threads: pure functions. Errors: Reshape returns empty dims and writes the
// status on failure (see below); the others cannot fail.
//
// Departure from the described rule (Reshape): a 0 entry at a position the
// input dims do not have has no input value to copy; it fails with 0x1000
// "reshape param size error" instead of reading past the input. Entries
// below -1 fail the same way rather than becoming negative extents.
#ifndef GPU_RUNTIME_DIMS_UTILS_H_
#define GPU_RUNTIME_DIMS_UTILS_H_

#include <vector>

#include "gpu_runtime/status.h"

namespace mirava {
namespace dvx {

using DimsVector = std::vector<int>;

class DimsUtils {
 public:
  // Product of dims[start, end), wrapping in 32 bits; end -1 means the size,
  // a larger end is cut to it; 1 for an empty range.
  static int Count(const DimsVector& dims, int start = 0, int end = -1);
  // A copy of the longer list (dims0 on a tie) whose entries in
  // [start, end) that both have hold the larger value.
  static DimsVector Max(const DimsVector& dims0,
                        const DimsVector& dims1,
                        int start = 0,
                        int end = -1);
  static bool Equal(const DimsVector& dims0, const DimsVector& dims1, int start = 0, int end = -1);
  // dims[index] when 0 <= index < size, else 1.
  static int GetDim(const DimsVector& dims, int index);
};

class DimsFunctionUtils {
 public:
  // Output dims: input[0, axis) followed by the first num_axes shape
  // entries (0 copies the input's entry, one -1 is inferred from the element
  // count), other positions 1. Failures (empty result): axis outside
  // [0, size of input] or num_axes outside [0, size of shape]: 0x1000
  // "reshape axis out of range" / "reshape num_axes out of range"; two -1
  // entries, an entry below -1 or a 0 past the input's end: 0x1000 "reshape
  // param size error"; one -1 with a zero product of the others: 0x6000
  // "Error: blob count is zero". An inferred entry below 1 returns the dims
  // with 0x6000 "Error: blob shape is zero". `status` may be null.
  static DimsVector Reshape(const DimsVector& input_dims,
                            const DimsVector& shape,
                            int axis,
                            int num_axes,
                            Status* status);
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_DIMS_UTILS_H_
