// OpenCLBlobConverter: moves data between one blob in OpenCL memory and a
// dvx::Mat (host memory, or the caller's OpenCL image or buffer), with one
// kernel of "convert_to_mat" or "convert_from_mat" per conversion: layout and
// element type, an optional per-channel scale and bias, and an optional
// red/blue swap. Host data passes through a staging buffer the converter
// owns.
//
//   OpenCLBlobConverter converter(&blob);
//   Mat host(kDeviceHost, kMatNCHWFloat, blob.GetDescriptor().dims, values);
//   Status status = converter.ConvertToMatSync(host, param, context->CommandQueue());
//
// Kernels are built once per (mat device, mat type, blob format, swap,
// scale-bias) key; scale and bias reach the device only when they change.
//
// Departures from the described behaviour:
// - Host copies of gray and NV21 mats are bounded by the mat's own size (see
//   ReadBufferToHost), not N * C * H * W bytes.
// - Scale and bias for a float tensor mat are written channel-count values
//   long; fewer values than channels were read past the caller's vectors and
//   now fail with 0x1004 "scale or bias has fewer values than channels".
//
// Threads: no lock; the caller serialises calls on one converter (the cached
// units share kernels whose arguments every call sets). Ownership: the blob
// and the mat are the caller's and must outlive the call (the blob the
// converter). Errors (Status): 0x1004 no staging buffer or no queue, 0x1000
// for a combination without a kernel (texts per combination), 0x6001 no scale
// or bias buffer, 0x1004 empty or short scale or bias, and the statuses of
// building, launching and the host copies.
#ifndef GPU_RUNTIME_OPENCL_BLOB_CONVERTER_H_
#define GPU_RUNTIME_OPENCL_BLOB_CONVERTER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/blob.h"
#include "gpu_runtime/opencl_execute_unit.h"

namespace mirava {
namespace dvx {

class CommandQueueHolder;

class OpenCLBlobConverter {
 public:
  explicit OpenCLBlobConverter(Blob* blob);
  virtual ~OpenCLBlobConverter();
  OpenCLBlobConverter(const OpenCLBlobConverter&) = delete;
  OpenCLBlobConverter& operator=(const OpenCLBlobConverter&) = delete;

  // The asynchronous forms return once the kernel is enqueued (after the
  // blocking host copy for host mats); the Sync forms also wait (clFinish)
  // when the conversion succeeded.
  virtual Status ConvertToMatSync(Mat& mat, MatConvertParam param, CommandQueueHolder* queue);
  virtual Status ConvertToMat(Mat& mat, MatConvertParam param, CommandQueueHolder* queue);
  virtual Status ConvertFromMatSync(Mat& mat, MatConvertParam param, CommandQueueHolder* queue);
  virtual Status ConvertFromMat(Mat& mat, MatConvertParam param, CommandQueueHolder* queue);

  // How many kernels the converter has built (one per key and direction).
  size_t built_unit_count() const { return to_mat_units_.size() + from_mat_units_.size(); }
  uint64_t staging_bytes() const { return staging_bytes_; }

 private:
  enum class Direction { kToMat, kFromMat };

  Status Convert(Direction direction, Mat& mat, MatConvertParam& param, CommandQueueHolder* queue);
  Status CreateConvertUnit(Direction direction,
                           const Mat& mat,
                           const MatConvertParam& param,
                           OpenCLExecuteUnit* unit);
  Status SetConvertUnitArgs(OpenCLExecuteUnit& unit,
                            const Mat& mat,
                            MatConvertParam param,
                            Direction direction);
  Status UploadScaleBias(const MatConvertParam& param, CommandQueueHolder* queue);

  Blob* blob_;
  std::map<std::string, OpenCLExecuteUnit> to_mat_units_;
  std::map<std::string, OpenCLExecuteUnit> from_mat_units_;
  std::shared_ptr<cl_mem> staging_;
  std::shared_ptr<cl_mem> scale_;
  std::shared_ptr<cl_mem> bias_;
  std::vector<float> uploaded_scale_;
  std::vector<float> uploaded_bias_;
  uint64_t staging_bytes_ = 0;
  int channel_bytes_ = 0;
  bool scale_bias_active_ = true;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_BLOB_CONVERTER_H_
