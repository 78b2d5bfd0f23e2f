// dvx::LayerAcc, the abstract layer accelerator of the GPU runtime: one
// GPU-capable layer, initialised once with its context, parameter, resource
// and bound blobs, reshaped whenever the blobs or their shapes change, and
// run by Forward, which only enqueues work. The data-format rule shared by
// every accelerator lives here.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLSigmoidLayerAcc();
//   acc->Init(context, param, resource, inputs, outputs);
//   acc->Reshape(inputs, outputs);
//   acc->Forward(inputs, outputs);
//
// Threads: one accelerator is driven by the thread that runs its net.
// Ownership: accelerators are held by shared pointers; they hold the
// context, parameter and resource without owning them, and own the device
// blobs of constant inputs (const_blob_map).
// Errors: dvx::Status (code 0 OK).
#ifndef GPU_RUNTIME_LAYER_ACC_H_
#define GPU_RUNTIME_LAYER_ACC_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/blob.h"
#include "gpu_runtime/context.h"
#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/raw_buffer.h"
#include "gpu_runtime/status.h"

namespace mirava {
namespace dvx {

// The role of a blob for an accelerator.
enum BlobRole : int { kBlobRoleInput = 0, kBlobRoleOutput = 1 };

// Constant data of input blobs, by blob name, and the names of the constant
// blobs to load again.
using ConstantResource = std::map<std::string, std::shared_ptr<RawBuffer>>;
using ConstantResourceFlags = std::map<std::string, int>;

class LayerAcc {
 public:
  virtual ~LayerAcc() = default;

  virtual Status Init(Context* context,
                      LayerParam* param,
                      LayerResource* resource,
                      const std::vector<Blob*>& inputs,
                      const std::vector<Blob*>& outputs) = 0;
  virtual Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) = 0;
  virtual Status Forward(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) = 0;
  virtual Status ReservedHookA() { return Status(); }
  // Device blobs of the constant inputs; none are attached in this system.
  virtual Status UploadConstantBlobs(const std::vector<Blob*>& inputs, bool only_flagged) {
    (void)inputs;
    (void)only_flagged;
    return Status();
  }
  virtual Status ReservedHookB() { return Status(); }
  // An unset format becomes the first supported one; a set format must be
  // supported. 0x9004 "unsupported data format for device acc" otherwise.
  virtual Status ResolveBlobDataFormat(Blob* blob, int role);
  virtual std::vector<int> SupportedDataFormats(int data_type, int dims_size, int role) = 0;

 protected:
  // Borrowed; nothing in this system attaches them, and absent means no
  // constant inputs.
  const ConstantResource* const_resource = nullptr;
  const ConstantResourceFlags* const_resource_flags = nullptr;
  std::map<std::string, std::shared_ptr<Blob>> const_blob_map;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_LAYER_ACC_H_
