// The Reshape accelerator: a reshape keeps the elements in their linear
// order and only reinterprets the dims, but an NHC4W4 image's pixel order
// depends on its dims. Unit 0 ("image_to_buffer") unpacks the input image
// into a linear buffer in NCHW (or NHWC) order by the input's dims; unit 1
// ("buffer_to_image") packs that buffer into the output image by the output's
// dims. An output that is itself an NCHW buffer (data format 0) is written by
// unit 0 alone, in the runtime's precision, and unit 1 is skipped.
//
//   std::shared_ptr<OpenCLReshapeLayerAcc> acc = CreateOpenCLReshapeLayerAcc();
//   acc->Init(context, &reshape_param, nullptr, {&in}, {&out});
//   acc->Reshape({&in}, {&out});
//   acc->Forward({&in}, {&out});
//
// Only 4-D kernels exist: a 5-D or 6-D blob fails at Init when its unit is
// built ("E/dvx: create execute unit failed!").
//
// Departures from the described behaviour:
// - Reshape indexed input 0, output 0 and the units Init made unchecked; it
//   returns 0x1000 without them (an index past an empty list).
// - A failed creation of the intermediate buffer gives 0xA007 "OpenCL malloc
//   memory failed" (logged "E/dvx: OpenCL ERROR CODE : %d ") instead of
//   handing a null buffer to the kernels.
// - Input and output dims of different element counts are refused at
//   Reshape (0x1000, logged): the kernels would read or write past one side.
//
// Threads, ownership and errors: as OpenCLLayerAcc; the intermediate buffer
// is shared and released with its last owner.
#ifndef GPU_RUNTIME_OPENCL_RESHAPE_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_RESHAPE_LAYER_ACC_H_

#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLReshapeLayerAcc : public OpenCLLayerAcc {
 public:
  ~OpenCLReshapeLayerAcc() override;

  // Reads reshape_type of a ReshapeLayerParam: 0 NCHW order, 1 NHWC order
  // (image output only); builds both units.
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // A new intermediate buffer (image output), work sizes and arguments.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  // int32: {8}; 2 to 6 dims: {8} for an input, {8, 0} for an output; else
  // none.
  std::vector<int> SupportedDataFormats(int data_type, int dims_size, int role) override;
  // {0, 1} for an output, {0, 1, 3} for an input.
  std::vector<int> SupportedDataTypes(int dims_size, int role) override;

 protected:
  std::shared_ptr<cl_mem> intermediate_buffer;
  int input_dims_size = 0;
  int output_dims_size = 0;
  bool precision_adjust = false;
  std::string unpack_kernel_name;
  std::string pack_kernel_name;
  std::string unpack_program_name;
  std::string pack_program_name;
};

std::shared_ptr<OpenCLReshapeLayerAcc> CreateOpenCLReshapeLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_RESHAPE_LAYER_ACC_H_
