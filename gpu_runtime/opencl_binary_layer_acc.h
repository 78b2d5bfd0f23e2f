// The binary accelerators: Add, Sub, Mul, Div, Max and Min of two NHC4W4
// operands with broadcasting, one kernel of program "binary" chosen from the
// operands' broadcast kinds (BroadcastLayerParam). The second operand is a
// second input blob, or a constant (BroadcastLayerResource) uploaded into an
// image once at Init. The operand of full shape is always bound to the
// kernel's first image; Sub and Div build the exchanged expression when that
// is operand 1, so the result is operand 0 - (/) operand 1 either way.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLSubLayerAcc();
//   acc->Init(context, &broadcast_param, nullptr, {&a, &b}, {&out});
//
// Threads and ownership: as OpenCLLayerAcc; the constant's image is owned.
// Errors: 0x1000 no parameter ("Error: param is nil"), a wrong input count,
// two broadcast operands below 5 dims ("input dims is illegal"), or a
// constant that cannot be described (below); 0xA003 a constant that is not
// float or half; 0xA004 "BinaryBroadcast" with an operand above 4 dims; the
// upload's, the build's and the base's statuses otherwise.
//
// Departures from the described behaviour:
// - Reshape indexed input 0, output 0 and the units Init made unchecked; it
//   returns 0x1000 without them (an index past an empty list).
// - A constant whose buffer holds fewer values than its dims count was
//   copied past the buffer's end; Init refuses it (0x1000 "raw buffer holds
//   fewer values than its dims", from the constant upload).
// - A constant with both broadcast kinds non-zero left the image order of
//   the kernel undefined; Init refuses it (0x1000 "input dims is illegal")
//   as it does for two such input blobs.
// - The constant goes to the device through the accelerator base's constant
//   upload (CreateConstantBlob) rather than a copy of it: same staging, same
//   conversion, same image.
#ifndef GPU_RUNTIME_OPENCL_BINARY_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_BINARY_LAYER_ACC_H_

#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLBinaryLayerAcc : public OpenCLLayerAcc {
 public:
  // The part every operation shares: operand roles, the constant's upload,
  // the kernel choice. The operations' Init run it first.
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Work size of output 0; both images in kernel order, the kernel's shape
  // arguments, output 0. May run any number of times.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

  const std::string& chosen_kernel() const { return kernel_name; }

  // The base's upload, but every constant goes, 32-bit integers too (they
  // fail the upload), and dims of another rank than output 0's get leading
  // 1s first.
  Status UploadConstantBlobs(const std::vector<Blob*>& inputs, bool only_flagged) override;

 protected:
  // Builds the execute unit with `expression`, or with `exchanged` when the
  // first image holds operand 1 (empty for the commutative operations).
  Status BuildOperation(const char* name, const char* expression, const char* exchanged);
  std::string ChooseKernelName() const;
  // True when the kernel's first image holds operand 0.
  bool Operand0First() const;
  // Constant path: true when the constant goes to the kernel's first image.
  bool ConstantFirst() const;
  Status UploadConstantOperand(const RawBuffer& values, const DimsVector& dims);

  std::string kernel_name;
  BroadcastLayerParam broadcast_param;
  int arg_index = 0;
  std::shared_ptr<Blob> constant_blob;
  DimsVector param_dims;
  int input_index = 0;
  int param_index = 1;
  int output_rank = 0;
};

#define DVX_BINARY_OPERATION_ACC(Class)                      \
  class Class : public OpenCLBinaryLayerAcc {                \
   public:                                                   \
    Status Init(Context* context,                            \
                LayerParam* param,                           \
                LayerResource* resource,                     \
                const std::vector<Blob*>& inputs,            \
                const std::vector<Blob*>& outputs) override; \
  };

DVX_BINARY_OPERATION_ACC(OpenCLAddLayerAcc)
DVX_BINARY_OPERATION_ACC(OpenCLSubLayerAcc)
DVX_BINARY_OPERATION_ACC(OpenCLMulLayerAcc)
DVX_BINARY_OPERATION_ACC(OpenCLDivLayerAcc)
DVX_BINARY_OPERATION_ACC(OpenCLMaxLayerAcc)
DVX_BINARY_OPERATION_ACC(OpenCLMinLayerAcc)

#undef DVX_BINARY_OPERATION_ACC

std::shared_ptr<LayerAcc> CreateOpenCLAddLayerAcc();
std::shared_ptr<LayerAcc> CreateOpenCLSubLayerAcc();
std::shared_ptr<LayerAcc> CreateOpenCLMulLayerAcc();
std::shared_ptr<LayerAcc> CreateOpenCLDivLayerAcc();
std::shared_ptr<LayerAcc> CreateOpenCLMaxLayerAcc();
std::shared_ptr<LayerAcc> CreateOpenCLMinLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_BINARY_LAYER_ACC_H_
