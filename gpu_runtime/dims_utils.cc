/*
 * Does the arithmetic on dim lists: products, larger extents, range comparison and the output dims
 * of a reshape. The functions share no state and leave their input lists unchanged. Reshape relies
 * on Count for the two element totals from which it infers a -1 entry.
 */
#include "gpu_runtime/dims_utils.h"

#include <algorithm>
#include <cstdint>

namespace mirava {
namespace dvx {

int DimsUtils::Count(const DimsVector& dims, int start, int end) {
  const int size = static_cast<int>(dims.size());
  end = end == -1 ? size : std::min(end, size);
  if (start >= end)
    return 1;
  // Unsigned multiplication wraps where signed overflow would be undefined, so {65536, 65536}
  // gives 0.
  uint32_t product = 1;
  for (int i = start; i < end; ++i)
    product *= static_cast<uint32_t>(dims[i]);
  return static_cast<int>(product);
}

DimsVector DimsUtils::Max(const DimsVector& dims0, const DimsVector& dims1, int start, int end) {
  const bool first_longer = dims0.size() >= dims1.size();
  DimsVector result = first_longer ? dims0 : dims1;
  const DimsVector& shorter = first_longer ? dims1 : dims0;
  // Only positions present in both lists are compared, so {1, 3, 4} with {2, 1} gives {2, 3, 4}.
  const int limit = static_cast<int>(shorter.size());
  if (end == -1 || end > limit)
    end = limit;
  if (start < limit && start < end) {
    for (int i = start; i < end; ++i)
      result[i] = std::max(result[i], shorter[i]);
  }
  return result;
}

bool DimsUtils::Equal(const DimsVector& dims0, const DimsVector& dims1, int start, int end) {
  // Two empty lists match whatever the range, so this must precede the start check, which would
  // return false for them.
  if (dims0.empty() && dims1.empty())
    return true;
  const int size = static_cast<int>(dims0.size());
  if (start >= size)
    return false;
  if (dims0.size() != dims1.size())
    return false;
  if (end == -1 || end > size)
    end = size;
  for (int i = start; i < end; ++i) {
    if (dims0[i] != dims1[i])
      return false;
  }
  return true;
}

int DimsUtils::GetDim(const DimsVector& dims, int index) {
  return index >= 0 && index < static_cast<int>(dims.size()) ? dims[index] : 1;
}

DimsVector DimsFunctionUtils::Reshape(const DimsVector& input_dims,
                                      const DimsVector& shape,
                                      int axis,
                                      int num_axes,
                                      Status* status) {
  auto fail = [status](int code, const char* message) {
    if (status)
      *status = Status(code, message);
    return DimsVector();
  };
  const int input_size = static_cast<int>(input_dims.size());
  if (axis < 0 || axis > input_size)
    return fail(kErrParam, "reshape axis out of range");
  if (num_axes < 0 || num_axes > static_cast<int>(shape.size()))
    return fail(kErrParam, "reshape num_axes out of range");

  // Entries from num_axes on keep the 1 set here, and so does a -1 entry until it is inferred,
  // which keeps it neutral in the product below.
  DimsVector output(axis + shape.size(), 1);
  std::copy(input_dims.begin(), input_dims.begin() + axis, output.begin());
  int inferred = -1;
  for (int i = 0; i < num_axes; ++i) {
    const int value = shape[i];
    const int position = axis + i;
    if (value == 0) {
      if (position >= input_size)
        return fail(kErrParam, "reshape param size error");
      output[position] = input_dims[position];
    } else if (value == -1) {
      if (inferred != -1)
        return fail(kErrParam, "reshape param size error");
      inferred = position;
    } else if (value < -1) {
      return fail(kErrParam, "reshape param size error");
    } else {
      output[position] = value;
    }
  }
  if (inferred == -1)
    return output;

  // For input {2, 3, 4}, axis 1 and shape {2, -1}, output is {2, 2, 1} here, so 24 / 4 infers 6.
  const int total = DimsUtils::Count(input_dims);
  const int known = DimsUtils::Count(output);
  if (known == 0)
    return fail(kErrCommon, "Error: blob count is zero");
  // The wrapped products of huge dims can make this -1 / -1 style division
  // overflow only for INT_MIN / -1, which a product of non-negative extents
  // never yields; guard it all the same.
  output[inferred] = (total == INT32_MIN && known == -1) ? total : total / known;
  // A total smaller than the known product divides to 0. The dims are still returned, so a caller
  // must check the status, which is written only on failure.
  if (output[inferred] < 1 && status)
    *status = Status(kErrCommon, "Error: blob shape is zero");
  return output;
}

}  // namespace dvx
}  // namespace mirava
