/*
 * Settles a blob's data format against the list the concrete accelerator supports for its data
 * type, rank and role.
 */
#include "gpu_runtime/layer_acc.h"

#include <algorithm>

namespace mirava {
namespace dvx {

Status LayerAcc::ResolveBlobDataFormat(Blob* blob, int role) {
  BlobDescriptor desc = blob->GetDescriptor();
  const std::vector<int> formats =
      SupportedDataFormats(desc.data_type, static_cast<int>(desc.dims.size()), role);
  if (formats.empty())
    return Status(kErrDeviceAcc, "unsupported data format for device acc");
  if (desc.data_format == kDataFormatUnset) {
    // The order of the list sets the default, and desc is a local copy, so SetDescriptor must
    // write it back.
    desc.data_format = formats[0];
    blob->SetDescriptor(desc);
    return Status();
  }
  if (std::find(formats.begin(), formats.end(), desc.data_format) != formats.end())
    return Status();
  return Status(kErrDeviceAcc, "unsupported data format for device acc");
}

}  // namespace dvx
}  // namespace mirava
