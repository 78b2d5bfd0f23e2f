/*
 * Works out how much memory a blob needs, first as extents and then as bytes. Image layouts pack
 * four channels into a pixel, so the channel count is divided by four, rounding up, and the byte
 * count multiplies by four again. An unsupported layout or dims count leaves the extents empty,
 * which then comes out as 0 bytes.
 */
#include "gpu_runtime/blob.h"

#include "gpu_runtime/raw_buffer.h"
#include "gpu_runtime/status.h"

namespace mirava {
namespace dvx {
namespace {

int Ceil4(int value) {
  return (value + 3) / 4;
}

}  // namespace

BlobHandleSize GetBufferBlobHandleSize(const BlobDescriptor& desc) {
  return {desc.data_type, {DimsUtils::Count(desc.dims)}};
}

BlobHandleSize GetImageBlobHandleSize(const BlobDescriptor& desc) {
  BlobHandleSize size{desc.data_type, {}};
  const DimsVector& d = desc.dims;
  auto dim = [&d](int index) { return DimsUtils::GetDim(d, index); };
  // An unset format is laid out as NHC4W4. Dims {1, 6, 8, 10} give width 10 * 2 = 20 and height 1
  // * 8 = 8, hence 640 elements.
  if (desc.data_format == kDataFormatNHC4W4 || desc.data_format == kDataFormatUnset) {
    const size_t count = d.size();
    if (count <= 4)
      size.extents = {dim(3) * Ceil4(dim(1)), dim(0) * dim(2)};
    else if (count == 5)
      size.extents = {dim(4) * Ceil4(dim(1)), dim(0) * dim(2) * dim(3)};
    else if (count == 6)
      size.extents = {dim(4) * dim(5) * Ceil4(dim(1)), dim(0) * dim(2) * dim(3)};
    else
      DVX_LOGE("DVX Blob not support dims(%d)\n", static_cast<int>(count));
  } else if (desc.data_format == kDataFormatCNH4) {
    size.extents = {Ceil4(dim(2)), dim(0) * dim(1)};
  } else {
    DVX_LOGE("DVX Blob format(%d) not support on CLImage\n", desc.data_format);
  }
  return size;
}

// The first factor is widened to 64 bits before multiplying, so a large width times height does
// not wrap at 32 bits.
uint64_t GetBlobHandleBytes(const BlobHandleSize& size) {
  uint64_t bytes = 0;
  if (size.extents.size() == 1)
    bytes = static_cast<uint64_t>(static_cast<uint32_t>(size.extents[0]));
  else if (size.extents.size() == 2)
    bytes = static_cast<uint64_t>(static_cast<uint32_t>(size.extents[0])) *
            static_cast<uint32_t>(size.extents[1]) * 4;
  const int element = GetBytes(size.data_type);
  return element > 0 ? bytes * element : 0;
}

std::string IntToString(int value) {
  return std::to_string(value);
}

std::string BoolToString(bool value) {
  return value ? "1" : "0";
}

}  // namespace dvx
}  // namespace mirava
