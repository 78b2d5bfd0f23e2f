/*
 * Every transfer runs against the blob wrapped by the last successful Build, so Create has to come
 * first and Bind then decides whether that wrapping can be kept. Host transfers all pass through
 * HostConvert, which checks the Mat against the recorded extents, picks the Mat's own memory or
 * the staging buffer as the host pointer, and hands it to the dvx converter. GPU transfers pass
 * through GpuConvert, which takes a plain image copy when layout and parameters allow and
 * otherwise goes through GpuDvx. The Sync forms add a clFinish on the same queue; the other forms
 * do not call it.
 */
#include "gpu_runtime/opencl_mat_converter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/raw_buffer.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace dvx {
namespace {

// The format must be a string literal, because the prefix is joined to it by literal
// concatenation. The ## drops the comma when a call has no further arguments.
#define MAT_LOGE(format, ...) \
  vexa::vexa_log(vexa::kLogError, "[OpenCLMatConverter] " format, ##__VA_ARGS__)

// The dvx mat type of a host-path mat type; -1 when there is none.
int HostDvxType(int mat_type) {
  // Indexed directly by the OpenCLMatType value, so the order here must follow that enum. Value 7,
  // the external float image, has no host layout and falls outside the range check.
  static const int kTypes[] = {kMatN8UC4, kMatN8UC3,     kMatNGray,  kMatNNV21,
                               kMatNNV12, kMatNCHWFloat, kMatNCInt32};
  return mat_type >= 0 && mat_type <= 6 ? kTypes[mat_type] : -1;
}

// Tensor types are stored plane by plane with 4-byte elements; only they depend on the channel
// count and can need channel padding removed.
bool IsTensorType(int dvx_type) {
  return dvx_type == kMatNCHWFloat || dvx_type == kMatNCInt32;
}

// Neutral means that applying scale and bias would change no value. Empty lists count as neutral,
// and swap_rb is not looked at, so a caller that cares about it has to test it separately.
bool Neutral(const MatConvertParam& param) {
  for (float scale : param.scale) {
    if (scale != 1.f)
      return false;
  }
  for (float bias : param.bias) {
    if (bias != 0.f)
      return false;
  }
  return true;
}

// Packs the Mat's padded channels into `out` (channel k at k * w * h * 4).
bool CopyVexaToDvx(const vexa::Mat& src, int dvx_type, uint8_t* out) {
  if (!src.data || !out) {
    MAT_LOGE("CopyVEXA->DVX: bad args data=%p buf=%p", src.data, static_cast<void*>(out));
    return false;
  }
  if (IsTensorType(dvx_type)) {
    // Bytes of one channel without padding; the 4 is the element size of both tensor types. The
    // cast comes first so that the product is formed in size_t rather than int.
    const size_t plane = static_cast<size_t>(src.w) * src.h * 4;
    if (src.c < 1 || plane == 0) {
      MAT_LOGE("CopyVEXA->DVX: bad args data=%p out=%p c=%d bytes=%zu", src.data,
               static_cast<void*>(out), src.c, plane);
      return false;
    }
    // cstep counts elements from one channel to the next, so it differs from w * h when channels
    // are padded. With w=3, h=5 and cstep=16, channel 1 starts at source byte 64 but goes to byte
    // 60 of the packed output. With a single channel there is no gap to skip, and one copy is
    // enough.
    if (src.c >= 2 && src.cstep != static_cast<size_t>(src.w) * src.h) {
      if (src.elemsize == 0 || src.cstep == 0) {
        MAT_LOGE("CopyVEXA->DVX: bad stride elemsize=%zu cstep=%zu", src.elemsize, src.cstep);
        return false;
      }
      for (int k = 0; k < src.c; ++k) {
        std::memcpy(out + k * plane,
                    static_cast<const uint8_t*>(src.data) + k * src.cstep * src.elemsize, plane);
      }
    } else {
      std::memcpy(out, src.data, plane * src.c);
    }
    return true;
  }
  const size_t bytes = OpenCLMatConverter::StagingBytes(src.w, src.h, 1, dvx_type);
  if (bytes == 0) {
    MAT_LOGE("CopyVEXA->DVX: bytes=0 type=%d h=%d w=%d", dvx_type, src.h, src.w);
    return false;
  }
  std::memcpy(out, src.data, bytes);
  return true;
}

// Spreads packed channels from `in` into the Mat's padded channels.
bool CopyDvxToVexa(const uint8_t* in, int dvx_type, vexa::Mat& dst) {
  if (!in || !dst.data) {
    MAT_LOGE("CopyDVX->VEXA: bad args dvx=%p vexa=%p", static_cast<const void*>(in), dst.data);
    return false;
  }
  if (IsTensorType(dvx_type)) {
    const size_t plane = static_cast<size_t>(dst.w) * dst.h * 4;
    if (dst.c < 1 || plane == 0) {
      MAT_LOGE("CopyDVX->VEXA: bad args src=%p data=%p c=%d bytes=%zu",
               static_cast<const void*>(in), dst.data, dst.c, plane);
      return false;
    }
    // The reverse of the packing in CopyVexaToDvx: reads advance by the tight plane size, writes
    // by the padded stride. The padding bytes between the Mat's channels are left as they were.
    if (dst.c >= 2 && dst.cstep != static_cast<size_t>(dst.w) * dst.h) {
      if (dst.elemsize == 0 || dst.cstep == 0) {
        MAT_LOGE("CopyDVX->VEXA: bad stride elemsize=%zu cstep=%zu", dst.elemsize, dst.cstep);
        return false;
      }
      for (int k = 0; k < dst.c; ++k) {
        std::memcpy(static_cast<uint8_t*>(dst.data) + k * dst.cstep * dst.elemsize, in + k * plane,
                    plane);
      }
    } else {
      std::memcpy(dst.data, in, plane * dst.c);
    }
    return true;
  }
  const size_t bytes = OpenCLMatConverter::StagingBytes(dst.w, dst.h, 1, dvx_type);
  if (bytes == 0) {
    MAT_LOGE("CopyDVX->VEXA: bytes=0 type=%d h=%d w=%d", dvx_type, dst.h, dst.w);
    return false;
  }
  std::memcpy(dst.data, in, bytes);
  return true;
}

}  // namespace

// The blob, the converter and the bound_ values describe one build and change together. Reset
// leaves blob_mat and staging alone, which is why Build may set blob_mat before calling it.
struct OpenCLMatConverter::Impl {
  // Not owned. The GPU paths read extents, type and image slot through this pointer at transfer
  // time, so the mat has to outlive its use here or be replaced by another Bind.
  OpenCLMat* blob_mat = nullptr;
  bool built = false;
  std::unique_ptr<Blob> blob;
  // Built on a raw pointer to blob, so it is declared after blob: members are destroyed in reverse
  // order and the converter goes first.
  std::unique_ptr<OpenCLBlobConverter> converter;
  std::string key;
  // The values of the mat the last Build used (the handle: the memory's slot
  // holding its cl_mem, which is also the dvx blob's base).
  cl_mem* bound_handle = nullptr;
  int bound_w = 0;
  int bound_h = 0;
  int bound_c = 0;
  int bound_type = 0;
  // Packed channels for Mats with padding. It grows on demand and is kept across rebuilds, until
  // Create makes a new Impl.
  std::vector<uint8_t> staging;

  void Reset() {
    built = false;
    // The converter goes before the blob it was constructed from.
    converter.reset();
    blob.reset();
    key.clear();
    bound_handle = nullptr;
    bound_w = bound_h = bound_c = bound_type = 0;
  }
};

// Constructor and destructor are defined here because Impl is complete only in this source, and
// unique_ptr needs the complete type to delete it.
OpenCLMatConverter::OpenCLMatConverter() = default;
OpenCLMatConverter::~OpenCLMatConverter() = default;

MatConvertParam OpenCLMatConverter::DefaultParam() {
  return MatConvertParam{{1.f, 1.f, 1.f, 1.f}, {0.f, 0.f, 0.f, 0.f}, false};
}

// The channel count matters for the tensor types only; the other layouts fix their bytes per
// pixel. For w=4, h=2 this gives 32 bytes for N8UC4, 12 for NV21, and 96 for float with c=3.
size_t OpenCLMatConverter::StagingBytes(int w, int h, int c, int dvx_mat_type) {
  const size_t pixels = static_cast<size_t>(w) * h;
  switch (dvx_mat_type) {
    case kMatN8UC3:
      return 3 * pixels;
    case kMatN8UC4:
      return 4 * pixels;
    case kMatNGray:
      return pixels;
    case kMatNNV21:
    case kMatNNV12:
      return 3 * pixels / 2;
    case kMatNCHWFloat:
    case kMatNCInt32:
      return 4 * pixels * c;
    default:
      return 0;
  }
}

bool OpenCLMatConverter::ExpandScaleBias(MatConvertParam& param, int c) {
  const size_t channels = static_cast<size_t>(c);
  if (c <= 0 || (param.scale.size() >= channels && param.bias.size() >= channels))
    return true;
  // Widening adds scales of 1 and biases of 0, which is right only if the given values are neutral
  // too. Otherwise there is no way to tell what the remaining channels should get, so the caller
  // receives false.
  if (!Neutral(param))
    return false;
  // The max keeps a list that is already longer than c from being cut. The default four values
  // with c=6 become six ones and six zeros; with c=3 the function has already returned and the
  // lists stay at four.
  param.scale.resize(std::max(param.scale.size(), channels), 1.f);
  param.bias.resize(std::max(param.bias.size(), channels), 0.f);
  return true;
}

bool OpenCLMatConverter::Create(OpenCLMat* blob_mat) {
  // Replaces any earlier Impl, so the old build and its staging buffer are freed even if the Build
  // that follows fails.
  impl_ = std::make_unique<Impl>();
  return Build(blob_mat);
}

// Dereferences impl_ without a check; Create has just made it and Bind tests it first. The old
// build is dropped before the new mat is examined, so a failure leaves the converter unbuilt.
bool OpenCLMatConverter::Build(OpenCLMat* blob_mat) {
  Impl& impl = *impl_;
  impl.blob_mat = blob_mat;
  impl.Reset();
  if (!blob_mat || blob_mat->empty()) {
    MAT_LOGE("Build: invalid blob");
    return false;
  }
  // Four ints of at most 11 characters each plus the fixed text stay below 96, so the key is not
  // truncated. A blob with c=3, h=224, w=224 and type 0 gives "vexa_converter[c3h224w224/t0]".
  char key[96];
  std::snprintf(key, sizeof(key), "vexa_converter[c%dh%dw%d/t%d]", blob_mat->c, blob_mat->h,
                blob_mat->w, blob_mat->mat_type);
  impl.key = key;
  BlobDescriptor desc;
  desc.device_type = kDeviceOpenCL;
  // Only mat type 1 is described as half precision. Types 0 and 1 use the four-channels-per-pixel
  // layout, and the other types are described as NCHW.
  desc.data_type = blob_mat->mat_type == 1 ? kHalf : kFloat;
  desc.data_format =
      blob_mat->mat_type == 0 || blob_mat->mat_type == 1 ? kDataFormatNHC4W4 : kDataFormatNCHW;
  desc.dims = {1, blob_mat->c, blob_mat->h, blob_mat->w};
  desc.name = impl.key;
  // This is the address of the slot, not the cl_mem itself; the blob takes it as its base and Bind
  // compares it later.
  cl_mem* handle = blob_mat->is_image() ? blob_mat->image_handle() : blob_mat->buffer_handle();
  impl.blob = std::make_unique<Blob>(desc, handle, 0);
  impl.converter = std::make_unique<OpenCLBlobConverter>(impl.blob.get());
  impl.bound_handle = handle;
  impl.bound_w = blob_mat->w;
  impl.bound_h = blob_mat->h;
  impl.bound_c = blob_mat->c;
  impl.bound_type = blob_mat->mat_type;
  impl.built = true;
  return true;
}

// Call it before use whenever the blob's memory or shape may have changed. An unchanged mat costs
// a few comparisons, while a change in slot, extents or type rebuilds the blob and converter.
bool OpenCLMatConverter::Bind(OpenCLMat* blob_mat) {
  if (!impl_) {
    MAT_LOGE("Bind: impl null");
    return false;
  }
  Impl& impl = *impl_;
  if (!blob_mat || blob_mat->empty()) {
    MAT_LOGE("Bind: invalid blob");
    // Dropping the build makes later transfers fail with "not init" instead of running against the
    // previous blob.
    impl.Reset();
    impl.blob_mat = nullptr;
    return false;
  }
  cl_mem* const handle =
      blob_mat->is_image() ? blob_mat->image_handle() : blob_mat->buffer_handle();
  if (impl.built && handle == impl.bound_handle && blob_mat->w == impl.bound_w &&
      blob_mat->h == impl.bound_h && blob_mat->c == impl.bound_c &&
      blob_mat->mat_type == impl.bound_type) {
    // The pointer is refreshed even when the build is kept, because the caller may pass a
    // different OpenCLMat object that shares the same memory and shape.
    impl.blob_mat = blob_mat;
    return true;
  }
  return Build(blob_mat);
}

bool OpenCLMatConverter::IsBuilt() const {
  return impl_ && impl_->built;
}

std::string OpenCLMatConverter::key() const {
  return impl_ ? impl_->key : std::string();
}

size_t OpenCLMatConverter::staging_capacity() const {
  return impl_ ? impl_->staging.size() : 0;
}

// Shared by upload and download; from_cpu picks the direction. The checks come before the
// converter is called, so a refused Mat causes no transfer.
bool OpenCLMatConverter::HostConvert(bool from_cpu,
                                     vexa::Mat& mat,
                                     int mat_type,
                                     const MatConvertParam& param,
                                     CommandQueueHolder* queue) {
  const char* name = from_cpu ? "FromCPU" : "ToCPU";
  if (!queue) {
    MAT_LOGE("%s: queue null", name);
    return false;
  }
  if (!IsBuilt()) {
    MAT_LOGE("%s: not init", name);
    return false;
  }
  Impl& impl = *impl_;
  if (!mat.data || static_cast<size_t>(mat.c) * mat.cstep == 0) {
    MAT_LOGE("%s: mat empty", name);
    return false;
  }
  // The dvx mat below has the fixed dims {1, c, h, w}, which leave no place for a depth extent.
  if (mat.dims >= 4) {
    MAT_LOGE("%s: unsupported dims=%d max=3", name, mat.dims);
    return false;
  }
  const int dvx_type = HostDvxType(mat_type);
  if (dvx_type < 0) {
    MAT_LOGE("invalid mat_type=%d", mat_type);
    return false;
  }
  // The copies are sized by the blob; a Mat of another shape would be read
  // or written past its end.
  const int blob_w = impl.bound_w;
  const int blob_h = impl.bound_h;
  const int blob_c = impl.bound_c;
  // For image-like types such as N8UC4 the Mat's channel count is not compared, since the type
  // itself fixes the bytes per pixel.
  const bool shape_differs = IsTensorType(dvx_type)
                                 ? mat.w != blob_w || mat.h != blob_h || mat.c != blob_c
                                 : mat.w != blob_w || mat.h != blob_h;
  if (shape_differs) {
    MAT_LOGE("%s: shape mismatch mat=(%d,%d,%d) blob=(%d,%d,%d)", name, mat.w, mat.h, mat.c, blob_w,
             blob_h, blob_c);
    return false;
  }
  // Nor may a Mat of the right shape hold fewer bytes than the copy: tensor
  // types take 4-byte elements, and every type the type's bytes per pixel.
  const size_t needed = StagingBytes(blob_w, blob_h, blob_c, dvx_type);
  // cstep counts elements, hence the factor elemsize. A 4 by 2 Mat with c=1, cstep=8 and 1-byte
  // elements holds 8 bytes and is refused for N8UC4, which needs 32.
  const size_t held = static_cast<size_t>(mat.c) * mat.cstep * mat.elemsize;
  if ((IsTensorType(dvx_type) && mat.elemsize != 4u) || held < needed) {
    MAT_LOGE("%s: mat holds %zu bytes of %zu-byte elements, the copy needs %zu", name, held,
             mat.elemsize, needed);
    return false;
  }
  void* host = mat.data;
  // The dvx mat takes a single host pointer with no channel stride, so a padded tensor Mat cannot
  // be passed directly. Other Mats are used in place.
  const bool staged =
      IsTensorType(dvx_type) && mat.c >= 2 && mat.cstep != static_cast<size_t>(mat.w) * mat.h;
  if (staged) {
    const size_t bytes = StagingBytes(mat.w, mat.h, mat.c, dvx_type);
    if (bytes == 0) {
      MAT_LOGE("%s: bad buf size", name);
      return false;
    }
    if (impl.staging.size() < bytes)
      impl.staging.resize(bytes);
    // Only an upload fills staging first; for a download it is just the destination.
    if (from_cpu && !CopyVexaToDvx(mat, dvx_type, impl.staging.data()))
      return false;
    host = impl.staging.data();
  }
  Mat dvx_mat(kDeviceHost, dvx_type, {1, blob_c, blob_h, blob_w}, host);
  MatConvertParam converted = param;
  // Only the float type needs one scale and bias per channel here. The work is done on a copy, so
  // the caller's lists keep their length.
  if (dvx_type == kMatNCHWFloat && !ExpandScaleBias(converted, blob_c)) {
    MAT_LOGE("%s: scale/bias c=%d", name, blob_c);
    return false;
  }
  if (!impl.converter) {
    MAT_LOGE("%s: acc null", name);
    return false;
  }
  Status status = from_cpu ? impl.converter->ConvertFromMat(dvx_mat, converted, queue)
                           : impl.converter->ConvertToMat(dvx_mat, converted, queue);
  if (status != kOk) {
    MAT_LOGE("%s failed: %s", name, status.description().c_str());
    return false;
  }
  // The converter was given staging as its host pointer, so the caller's padded Mat receives its
  // channels only through this copy.
  if (!from_cpu && staged)
    return CopyDvxToVexa(impl.staging.data(), dvx_type, mat);
  return true;
}

bool OpenCLMatConverter::FromCPU(const vexa::Mat& src,
                                 int mat_type,
                                 const MatConvertParam& param,
                                 CommandQueueHolder* queue) {
  vexa::Mat header = src;  // shares the data; the upload only reads it
  return HostConvert(true, header, mat_type, param, queue);
}

bool OpenCLMatConverter::FromCPUSync(const vexa::Mat& src,
                                     int mat_type,
                                     const MatConvertParam& param,
                                     CommandQueueHolder* queue) {
  if (!queue)
    return false;
  if (!FromCPU(src, mat_type, param, queue))
    return false;
  // Waits for everything queued so far, including commands that other code put on the same queue.
  clFinish(queue->get());
  return true;
}

bool OpenCLMatConverter::ToCPU(vexa::Mat& dst,
                               int mat_type,
                               const MatConvertParam& param,
                               CommandQueueHolder* queue) {
  return HostConvert(false, dst, mat_type, param, queue);
}

bool OpenCLMatConverter::ToCPUSync(vexa::Mat& dst,
                                   int mat_type,
                                   const MatConvertParam& param,
                                   CommandQueueHolder* queue) {
  if (!queue)
    return false;
  if (!ToCPU(dst, mat_type, param, queue))
    return false;
  clFinish(queue->get());
  return true;
}

bool OpenCLMatConverter::FromGPU(const OpenCLExternalMat& src,
                                 const MatConvertParam& param,
                                 CommandQueueHolder* queue) {
  return GpuConvert(true, src, param, queue);
}

bool OpenCLMatConverter::ToGPU(const OpenCLExternalMat& dst,
                               const MatConvertParam& param,
                               CommandQueueHolder* queue) {
  return GpuConvert(false, dst, param, queue);
}

bool OpenCLMatConverter::ToGPUSync(const OpenCLExternalMat& dst,
                                   const MatConvertParam& param,
                                   CommandQueueHolder* queue) {
  if (!queue)
    return false;
  if (!ToGPU(dst, param, queue))
    return false;
  clFinish(queue->get());
  return true;
}

// Shared by both GPU directions. The direct copy is tried first because it needs no kernel;
// external types other than the float image go to GpuDvx.
bool OpenCLMatConverter::GpuConvert(bool from_gpu,
                                    const OpenCLExternalMat& external,
                                    const MatConvertParam& param,
                                    CommandQueueHolder* queue) {
  const char* name = from_gpu ? "FromGPU" : "ToGPU";
  if (!queue) {
    MAT_LOGE("%s: queue null", name);
    return false;
  }
  if (!IsBuilt() || !impl_->blob_mat) {
    MAT_LOGE("%s: not init", name);
    return false;
  }
  if (opencl_mat_is_unset(external)) {
    MAT_LOGE("%s: mat empty", name);
    return false;
  }
  if (CanDirectCopy(external, param)) {
    // CanDirectCopy has already established that the slot is not null.
    const cl_mem blob_image = *impl_->blob_mat->image_handle();
    if (from_gpu ? DirectCopy(external.mem, blob_image, queue)
                 : DirectCopy(blob_image, external.mem, queue))
      return true;
  }
  // Also reached when a direct copy fails. The external mat is then of the float image type, which
  // GpuDvx refuses, so the call still returns false.
  return GpuDvx(from_gpu, external.mem, external.mat_type, param, queue);
}

bool OpenCLMatConverter::CanDirectCopy(const OpenCLExternalMat& external,
                                       const MatConvertParam& param) {
  const OpenCLMat* blob_mat = impl_ ? impl_->blob_mat : nullptr;
  // An image copy moves texels unchanged, so it cannot scale, shift or swap channels, and OpenCL
  // requires both images to have the same format. That limits it to float blobs of type 0. Failing
  // this test is an ordinary outcome and is not logged, unlike the mismatches below.
  if (!blob_mat || blob_mat->mat_type != 0 || external.mat_type != kOpenCLMatNC4HW4ImageFloat ||
      param.swap_rb || !Neutral(param))
    return false;
  if (opencl_mat_is_unset(external)) {
    MAT_LOGE("DirectCopy: external null");
    return false;
  }
  if (!blob_mat->image_handle()) {
    MAT_LOGE("DirectCopy: internal null");
    return false;
  }
  if (external.w != blob_mat->w || external.h != blob_mat->h || external.c != blob_mat->c) {
    MAT_LOGE("DirectCopy: shape mismatch external=(%d,%d,%d) blob=(%d,%d,%d)", external.w,
             external.h, external.c, blob_mat->w, blob_mat->h, blob_mat->c);
    return false;
  }
  return true;
}

bool OpenCLMatConverter::DirectCopy(cl_mem src, cl_mem dst, CommandQueueHolder* queue) {
  const OpenCLMat* blob_mat = impl_ ? impl_->blob_mat : nullptr;
  if (!blob_mat)
    return false;
  if (!queue) {
    MAT_LOGE("DirectCopy: queue null");
    return false;
  }
  if (!src || !dst) {
    MAT_LOGE("DirectCopy: null mem src=%p dst=%p", static_cast<void*>(src),
             static_cast<void*>(dst));
    return false;
  }
  const size_t origin[3] = {0, 0, 0};
  // Each texel holds four channels and the groups of four lie side by side along x. With c=6 and
  // w=10, (6 + 3) / 4 = 2 groups give a region 20 texels wide.
  const size_t region[3] = {static_cast<size_t>((blob_mat->c + 3) / 4) * blob_mat->w,
                            static_cast<size_t>(blob_mat->h), 1};
  // Success means that the copy was queued, not that it has finished; no event is returned, so
  // waiting is done on the queue.
  const cl_int result =
      clEnqueueCopyImage(queue->get(), src, dst, origin, origin, region, 0, nullptr, nullptr);
  if (result != CL_SUCCESS) {
    MAT_LOGE("DirectCopy failed ret=%d w=%zu h=%zu", result, region[0], region[1]);
    return false;
  }
  return true;
}

bool OpenCLMatConverter::GpuDvx(bool from_gpu,
                                cl_mem external,
                                int external_type,
                                const MatConvertParam& param,
                                CommandQueueHolder* queue) {
  const char* name = from_gpu ? "FromGPU(DVX)" : "ToGPU(DVX)";
  if (!IsBuilt() || !impl_->blob_mat) {
    MAT_LOGE("%s: not init", name);
    return false;
  }
  if (!queue) {
    MAT_LOGE("%s: queue null", name);
    return false;
  }
  if (external_type == kOpenCLMatNC4HW4ImageFloat) {
    MAT_LOGE("%s: NC4HW4_IMAGE_FLOAT needs DirectCopy", name);
    return false;
  }
  int dvx_type = -1;
  // Only these two external types have a dvx counterpart on this path; others leave -1 and are
  // refused.
  if (external_type == kOpenCLMatN8UC4)
    dvx_type = kMatN8UC4;
  else if (external_type == kOpenCLMatNGray)
    dvx_type = kMatNGray;
  if (dvx_type < 0) {
    MAT_LOGE("%s: mat_type=%d", name, external_type);
    return false;
  }
  MatConvertParam converted = param;
  if (!external) {
    MAT_LOGE("%s: external null", name);
    return false;
  }
  const OpenCLMat& blob_mat = *impl_->blob_mat;
  // Holds an extra reference for the length of the converter call. The release below comes before
  // the status check, so the count is balanced on failure as well.
  clRetainMemObject(external);
  // For OpenCL memory the dvx mat is given the address of a cl_mem, as the blob is, so the handle
  // needs a local slot that outlives the conversion call.
  cl_mem held = external;
  Mat mat(kDeviceOpenCL, dvx_type, {1, blob_mat.c, blob_mat.h, blob_mat.w}, &held);
  Status status = from_gpu ? impl_->converter->ConvertFromMat(mat, converted, queue)
                           : impl_->converter->ConvertToMat(mat, converted, queue);
  clReleaseMemObject(external);
  if (status != kOk) {
    MAT_LOGE("%s failed: %s", name, status.description().c_str());
    return false;
  }
  return true;
}

}  // namespace dvx
}  // namespace mirava
