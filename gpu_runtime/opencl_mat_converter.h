// OpenCLMatConverter: moves tensor data between the vexa side (a host Mat,
// or an OpenCL image or buffer the caller owns) and the OpenCL memory of one
// blob of a net (an OpenCLMat the blob manager owns). It wraps the blob in a
// dvx::Blob and an OpenCLBlobConverter, translates mat types, stages Mats
// whose channels are padded, widens neutral scale and bias lists, and copies
// image to image where no kernel is needed.
//
//   OpenCLMatConverter converter;
//   converter.Create(&blob_mat);
//   converter.Bind(&blob_mat);                    // before every use
//   converter.FromCPUSync(input, 5, OpenCLMatConverter::DefaultParam(), queue);
//
// Mat types (OpenCLMatType): 0 N8UC4, 1 N8UC3, 2 NGRAY, 3 NV21, 4 the second
// 3/2-bytes kind, 5 float NCHW, 6 int32 NCHW, 7 NC4HW4_IMAGE_FLOAT (external
// float images in the blob's layout; only the direct copy serves it).
//
// Departure from the described behaviour: a host Mat whose w, h or c differ
// from the bound blob's is refused ("[OpenCLMatConverter] FromCPU: shape
// mismatch ...", likewise ToCPU), and so is one of the right shape that holds
// fewer bytes than the copy (a tensor type's elements not 4 bytes, or fewer
// than the type's bytes per pixel): the copies are sized by the blob, so
// such a Mat would be read or written past its end.
//
// Threads: one thread at a time; no locks. Ownership: the blob mat and the
// caller's memory are not owned; the converter owns its dvx blob, dvx
// converter and staging. Errors: every operation returns false after one
// "[OpenCLMatConverter] ..." line at error level.
#ifndef GPU_RUNTIME_OPENCL_MAT_CONVERTER_H_
#define GPU_RUNTIME_OPENCL_MAT_CONVERTER_H_

#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/blob.h"
#include "gpu_runtime/opencl_blob_converter.h"
#include "gpu_runtime/opencl_mat.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace dvx {

class CommandQueueHolder;

enum OpenCLMatType : int {
  kOpenCLMatN8UC4 = 0,
  kOpenCLMatN8UC3 = 1,
  kOpenCLMatNGray = 2,
  kOpenCLMatNV21 = 3,
  kOpenCLMatNV12 = 4,
  kOpenCLMatNCHWFloat = 5,
  kOpenCLMatNCInt32 = 6,
  kOpenCLMatNC4HW4ImageFloat = 7,
};

// The caller's OpenCL mat: type (-1 unset), extents and its cl_mem.
struct OpenCLExternalMat {
  int mat_type = -1;
  int w = 0;
  int h = 0;
  int c = 0;
  cl_mem mem = nullptr;
};

// True when `mat` carries no device memory (a default-made or released
// mat): the converter and the extractor refuse such a mat.
inline bool opencl_mat_is_unset(const OpenCLExternalMat& mat) {
  return mat.mem == nullptr;
}

class OpenCLMatConverter {
 public:
  OpenCLMatConverter();
  ~OpenCLMatConverter();
  OpenCLMatConverter(const OpenCLMatConverter&) = delete;
  OpenCLMatConverter& operator=(const OpenCLMatConverter&) = delete;

  // Scales {1, 1, 1, 1}, biases {0, 0, 0, 0}, no swap.
  static MatConvertParam DefaultParam();
  // Host bytes of a dvx mat type for extents w, h, c (0 for other types).
  static size_t StagingBytes(int w, int h, int c, int dvx_mat_type);
  // True when c <= 0 or both lists hold c values; neutral short lists widen
  // to c; other short lists give false.
  static bool ExpandScaleBias(MatConvertParam& param, int c);

  // A fresh, unbound implementation, then Build.
  bool Create(OpenCLMat* blob_mat);
  // Keeps the build when the mat's handle, extents and type are unchanged.
  bool Bind(OpenCLMat* blob_mat);
  bool IsBuilt() const;

  bool FromCPU(const vexa::Mat& src,
               int mat_type,
               const MatConvertParam& param,
               CommandQueueHolder* queue);
  bool FromCPUSync(const vexa::Mat& src,
                   int mat_type,
                   const MatConvertParam& param,
                   CommandQueueHolder* queue);
  // `dst` is allocated by the caller with the blob's extents.
  bool ToCPU(vexa::Mat& dst, int mat_type, const MatConvertParam& param, CommandQueueHolder* queue);
  bool ToCPUSync(vexa::Mat& dst,
                 int mat_type,
                 const MatConvertParam& param,
                 CommandQueueHolder* queue);
  bool FromGPU(const OpenCLExternalMat& src,
               const MatConvertParam& param,
               CommandQueueHolder* queue);
  bool ToGPU(const OpenCLExternalMat& dst, const MatConvertParam& param, CommandQueueHolder* queue);
  bool ToGPUSync(const OpenCLExternalMat& dst,
                 const MatConvertParam& param,
                 CommandQueueHolder* queue);

  // "vexa_converter[c%dh%dw%d/t%d]" of the last Build.
  std::string key() const;
  size_t staging_capacity() const;

 private:
  struct Impl;

  bool Build(OpenCLMat* blob_mat);
  bool HostConvert(bool from_cpu,
                   vexa::Mat& mat,
                   int mat_type,
                   const MatConvertParam& param,
                   CommandQueueHolder* queue);
  bool GpuConvert(bool from_gpu,
                  const OpenCLExternalMat& external,
                  const MatConvertParam& param,
                  CommandQueueHolder* queue);
  bool CanDirectCopy(const OpenCLExternalMat& external, const MatConvertParam& param);
  bool DirectCopy(cl_mem src, cl_mem dst, CommandQueueHolder* queue);
  bool GpuDvx(bool from_gpu,
              cl_mem external,
              int external_type,
              const MatConvertParam& param,
              CommandQueueHolder* queue);

  std::unique_ptr<Impl> impl_;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_MAT_CONVERTER_H_
