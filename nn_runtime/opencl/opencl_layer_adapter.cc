/*
 * Runs a layer's dvx accelerator in two stages: a core that asks the owning layer for its parts,
 * and an executor that keeps the accelerator with blob wrappers around the mats' device memory. A
 * reshape goes from the core through parameter record, constants, wrapper preparation and Init to
 * the accelerator's Reshape. A forward then reuses the wrappers bound there, so memory must be
 * bound before the reshape, and new mats take effect through another reshape. The input shapes of
 * the last successful reshape decide whether the executor can be kept.
 */
#include "nn_runtime/opencl/opencl_layer_adapter.h"

#include <utility>

#include "nn_runtime/opencl/layer_param_translation.h"
#include "nn_runtime/opencl/opencl_graph.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// The slot holding the mat's cl_mem of its kind (image or buffer); null when
// the mat holds no memory of that kind.
void* MatHandle(const dvx::OpenCLMat& mat) {
  return mat.is_image() ? mat.image_handle() : mat.buffer_handle();
}

// Any precision other than 1 gives half, including the -1 that prepare_blobs passes when there is
// no context.
int DataTypeFor(int precision) {
  return precision == 1 ? dvx::kFloat : dvx::kHalf;
}

// The format follows the memory kind, so a mat that moves from buffer to image needs a new wrapper
// even if its shape stays the same.
int DataFormatFor(const dvx::OpenCLMat& mat) {
  return mat.is_image() ? dvx::kDataFormatNHC4W4 : dvx::kDataFormatNCHW;
}

// The descriptor's dims: those of the mat's shape header ({1, c, h, w},
// {1, 1, h, w}, {1, 1, 1, w}; zeros for other dims).
dvx::DimsVector DimsFor(const dvx::OpenCLMat& mat) {
  return mat_shape_to_dvx_dims(mat.shape_mat());
}

// An empty list passes, so a layer without inputs or outputs is accepted. A 4-D mat is refused
// here, before a descriptor is made from it.
bool DimsInRange(const std::vector<dvx::OpenCLMat>& mats) {
  for (const dvx::OpenCLMat& mat : mats) {
    if (mat.dims < 1 || mat.dims > 3)
      return false;
  }
  return true;
}

}  // namespace

OpenCLAccExecutor::OpenCLAccExecutor(std::shared_ptr<dvx::LayerAcc> acc, std::string name)
    : acc_(std::move(acc)), name_(std::move(name)) {}

OpenCLAccExecutor::~OpenCLAccExecutor() {
  DeleteBlobs();
}

void OpenCLAccExecutor::DeleteBlobs() {
  for (dvx::Blob* blob : input_blobs_)
    delete blob;
  input_blobs_.clear();
  for (dvx::Blob* blob : output_blobs_)
    delete blob;
  output_blobs_.clear();
}

int OpenCLAccExecutor::Init(dvx::Context* context,
                            dvx::LayerParam* param,
                            dvx::LayerResource* resource) {
  // The wrappers must already exist, because the accelerator receives both blob vectors here.
  if (!acc_) {
    vexa_log(kLogError, "OpenCLAccExecutor[%s] init accelerator failed, accelerator is null",
             name_.c_str());
    return -1;
  }
  const dvx::Status status = acc_->Init(context, param, resource, input_blobs_, output_blobs_);
  if (status.IsOk()) {
    initialized_ = true;
    return 0;
  }
  vexa_log(kLogError, "OpenCLAccExecutor[%s]: Init failed: %s", name_.c_str(),
           status.description().c_str());
  // Dropping the wrappers makes the next prepare_blobs see a size mismatch (say 1 mat against 0
  // blobs) and build fresh ones, while initialized_ stays false so that Init is tried again.
  DeleteBlobs();
  return -1;
}

bool OpenCLAccExecutor::prepare_blobs(const std::vector<dvx::OpenCLMat>& bottoms,
                                      const std::vector<dvx::OpenCLMat>& tops,
                                      dvx::Context* context) {
  // Both sides are checked before anything is deleted, so a refused call leaves the earlier
  // wrappers in place.
  if (!DimsInRange(bottoms)) {
    vexa_log(kLogError, "OpenCLAccExecutor[%s]: input blob dims out of supported range [1,3]",
             name_.c_str());
    return false;
  }
  if (!DimsInRange(tops)) {
    vexa_log(kLogError, "OpenCLAccExecutor[%s]: output blob dims out of supported range [1,3]",
             name_.c_str());
    return false;
  }
  const int precision = context != nullptr ? context->GetPrecision() : -1;
  // One stale side is enough to replace both: if only an output mat got new memory, the input
  // wrappers are deleted and rebuilt too. Pointers taken earlier from input_blobs() or
  // output_blobs() then dangle.
  if (!blobs_need_rebuild(bottoms, input_blobs_, precision) &&
      !blobs_need_rebuild(tops, output_blobs_, precision))
    return true;
  rebuild_blobs(bottoms, "in", &input_blobs_, precision);
  rebuild_blobs(tops, "out", &output_blobs_, precision);
  return true;
}

bool OpenCLAccExecutor::blobs_need_rebuild(const std::vector<dvx::OpenCLMat>& mats,
                                           const std::vector<dvx::Blob*>& blobs,
                                           int precision) const {
  if (mats.size() != blobs.size())
    return true;
  for (size_t i = 0; i < mats.size(); ++i) {
    const dvx::Blob* blob = blobs[i];
    // The handle is compared by address, not by content, so reallocated device memory counts as a
    // change even when shape and format are equal.
    if (blob == nullptr || blob->GetMemoryRef().base != MatHandle(mats[i]))
      return true;
    const dvx::BlobDescriptor& desc = blob->GetDescriptor();
    if (desc.data_format != DataFormatFor(mats[i]) || desc.data_type != DataTypeFor(precision) ||
        desc.dims != DimsFor(mats[i]))
      return true;
  }
  return false;
}

void OpenCLAccExecutor::rebuild_blobs(const std::vector<dvx::OpenCLMat>& mats,
                                      const char* prefix,
                                      std::vector<dvx::Blob*>* blobs,
                                      int precision) {
  for (dvx::Blob* blob : *blobs)
    delete blob;
  blobs->clear();
  for (size_t i = 0; i < mats.size(); ++i) {
    dvx::BlobDescriptor desc;
    desc.device_type = dvx::kDeviceOpenCL;
    desc.data_type = DataTypeFor(precision);
    desc.data_format = DataFormatFor(mats[i]);
    desc.dims = DimsFor(mats[i]);
    // For a layer described as "type=Sigmoid name=s1", the first input becomes "type=Sigmoid
    // name=s1::in[0]".
    desc.name = name_ + "::" + prefix + "[" + std::to_string(i) + "]";
    // The wrapper records the mat's memory handle and belongs to this vector, which frees it in
    // DeleteBlobs or at the next rebuild.
    blobs->push_back(new dvx::Blob(desc, MatHandle(mats[i])));
  }
}

int OpenCLAccExecutor::reshape_with_bound_blobs(dvx::Context* context,
                                                dvx::LayerParam* param,
                                                dvx::LayerResource* resource) {
  if (!acc_) {
    vexa_log(kLogError, "OpenCLAccExecutor[%s] reshape failed, accelerator is null", name_.c_str());
    return -1;
  }
  // Memory is checked before Init, so an unbound mat is reported with its index and the
  // accelerator is not touched.
  for (size_t i = 0; i < input_blobs_.size(); ++i) {
    if (input_blobs_[i]->GetMemoryRef().base == nullptr) {
      vexa_log(kLogError,
               "OpenCLAccExecutor::reshape_with_bound_blobs[%s]: input[%zu] cl_mem is null.",
               name_.c_str(), i);
      return -1;
    }
  }
  for (size_t i = 0; i < output_blobs_.size(); ++i) {
    if (output_blobs_[i]->GetMemoryRef().base == nullptr) {
      vexa_log(kLogError,
               "OpenCLAccExecutor::reshape_with_bound_blobs[%s]: output[%zu] cl_mem is null.",
               name_.c_str(), i);
      return -1;
    }
  }
  // Once initialised, the accelerator is not handed param and resource again; a later call with
  // the same executor reaches it through Reshape and the blobs alone.
  if (!initialized_ && Init(context, param, resource) != 0)
    return -1;
  const dvx::Status status = acc_->Reshape(input_blobs_, output_blobs_);
  if (status.IsOk()) {
    reshaped_ = true;
    return 0;
  }
  vexa_log(kLogError, "OpenCLAccExecutor[%s]: Reshape failed: %s", name_.c_str(),
           status.description().c_str());
  return -1;
}

int OpenCLAccExecutor::Forward() {
  if (!acc_) {
    vexa_log(kLogError, "OpenCLAccExecutor[%s] forward failed, accelerator is null", name_.c_str());
    return -1;
  }
  const dvx::Status status = acc_->Forward(input_blobs_, output_blobs_);
  if (status.IsOk())
    return 0;
  vexa_log(kLogError, "OpenCLAccExecutor[%s]: Forward failed: %s", name_.c_str(),
           status.description().c_str());
  return -1;
}

OpenCLLayerAdapterCore::~OpenCLLayerAdapterCore() {
  // The executor goes last, after the constants its accelerator was initialised with. This is also
  // the order in which the members would be destroyed implicitly.
  input_shapes.clear();
  resource.reset();
  executor.reset();
}

int OpenCLLayerAdapterCore::infer_output_shape_opencl(const std::vector<Mat>& bottom_shapes,
                                                      std::vector<Mat>* top_shapes) {
  // This refills the layer's own record, the same one reshape_opencl uses, but needs neither a
  // context nor an executor, so shapes can be inferred before memory exists.
  dvx::LayerParam* param = owner->build_layer_param(bottom_shapes);
  if (param == nullptr) {
    vexa_log(kLogError,
             "OpenCLLayerAdapterCore[%s] build_layer_param failed in infer_output_shape_opencl",
             describe_layer(owner->layer()).c_str());
    return -1;
  }
  DimsList input_dims;
  for (const Mat& shape : bottom_shapes)
    input_dims.push_back(mat_shape_to_dvx_dims(shape));
  DimsList output_dims;
  // The rule writes to a local list, which is what keeps the caller's shapes intact when it fails.
  const int result = owner->shape_infer(input_dims, &output_dims, param);
  if (result != 0)
    return result;
  top_shapes->clear();
  for (const dvx::DimsVector& dims : output_dims)
    top_shapes->push_back(dvx_dims_to_mat(dims));
  return 0;
}

OpenCLAccExecutor* OpenCLLayerAdapterCore::get_or_create_executor() {
  if (executor)
    return executor.get();
  std::string name = describe_layer(owner->layer());
  std::shared_ptr<dvx::LayerAcc> acc = owner->create_acc();
  if (!acc) {
    vexa_log(kLogError, "OpenCLLayerAdapterCore create acc failed for layer %s", name.c_str());
    return nullptr;
  }
  executor = std::make_unique<OpenCLAccExecutor>(std::move(acc), std::move(name));
  return executor.get();
}

int OpenCLLayerAdapterCore::reshape_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                                           const std::vector<dvx::OpenCLMat>& tops) {
  std::vector<Mat> shapes;
  for (const dvx::OpenCLMat& mat : bottoms)
    shapes.push_back(mat.shape_mat());
  // An accelerator set up for other input shapes is discarded instead of reshaped: going from
  // w=224 to w=320 creates a new one, which runs Init again. Since input_shapes is stored only
  // after success, an executor left by a failed first reshape is replaced as well if the layer has
  // inputs.
  if (executor && !mat_shapes_equal(shapes, input_shapes))
    executor.reset();
  OpenCLAccExecutor* current = get_or_create_executor();
  if (current == nullptr || context == nullptr)
    return -1;
  dvx::LayerParam* param = owner->build_layer_param(shapes);
  if (param == nullptr)
    return -1;
  // The flag, not the pointer, tells whether the layer was asked, because a layer without
  // constants returns null. The constants do not depend on the input shapes, so they survive a
  // replaced executor.
  if (!resource_ready) {
    resource.reset();
    resource = owner->create_layer_resource();
    resource_ready = true;
  }
  if (!current->prepare_blobs(bottoms, tops, context))
    return -1;
  if (current->reshape_with_bound_blobs(context, param, resource.get()) != 0)
    return -1;
  input_shapes = shapes;
  return 0;
}

int OpenCLLayerAdapterCore::forward_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                                           const std::vector<dvx::OpenCLMat>& tops) {
  OpenCLAccExecutor* current = get_or_create_executor();
  if (current == nullptr || context == nullptr)
    return -1;
  // On the usual path the mats passed in are not looked at; the accelerator runs on the wrappers
  // from the last reshape.
  if (!current->reshaped()) {
    vexa_log(kLogInfo, "forward_opencl called before reshape_opencl on layer %s",
             describe_layer(owner->layer()).c_str());
    if (reshape_opencl(bottoms, tops) != 0)
      return -1;
    // The pointer must be read again. On a first call with inputs, input_shapes is still empty, so
    // reshape_opencl destroys the executor obtained above and creates another.
    current = executor.get();
  }
  return current->Forward();
}

}  // namespace vexa
}  // namespace mirava
