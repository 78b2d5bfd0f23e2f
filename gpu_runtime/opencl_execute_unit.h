// Execute units: one compiled kernel of a built-in program with its launch
// geometry, and the functions around it: creation, the work-size functions
// that turn tensor dims into global sizes with default local sizes, local
// tuning on the context's profiling queue, launching, and small utilities.
//
//   OpenCLExecuteUnit unit;
//   Status status = CreateExecuteUnit(unit, "copy", "CopyImage", {});
//   int next = SetExecuteUnit2DWorkSize(unit, dims);   // args 0, 1 set
//   unit.kernel.setArg(next, image);
//   if (context->IsTuneEnabled())
//     unit.local_work_size = LocalTune(unit, context, key);
//   status = EnqueueExecuteUnit(unit.kernel, unit.global_work_size,
//                               unit.local_work_size, context->CommandQueue());
//
// Default local sizes are computed only for Adreno GPUs (as classified by
// the runtime); on any other device they are empty and the driver chooses.
//
// Departures from the described behaviour:
// - Local sizes for a zero global extent, a zero compute-unit count or a zero
//   work-group limit inside the search would divide by zero; they are empty.
// - A tune cache entry (possibly loaded from a file) whose number of values
//   differs from the unit's global size would make the launch read past the
//   local size; such an entry is ignored and the key tuned again.
// - Host copies of gray and NV21 mats were sized N * C * H * W bytes, more
//   than such a mat holds when C > 1; they are bounded by the mat's own
//   size (N * H * W, and N * (H * W + ceil(H / 2) * W) for NV21).
// - A launch whose non-empty local size has another length than the global
//   size is refused (0xA001) rather than read past.
// - Host copies were sized by the blob's dims alone (the mat "must hold that
//   many bytes"). Here a copy that needs more bytes than the mat's own dims
//   describe (an N8UC3 mat of 3 channels for a 4-channel blob, a float mat
//   of fewer values) is refused (0xA007, "OpenCL host mat is smaller than
//   the need!") before anything moves. Why: it read or wrote past the mat.
// - EnqueueExecuteUnit with an empty global size or without a command queue:
//   described, the launch goes to the driver (work_dim 3 for no entries, the
//   queue taken from its holder). Here it is refused (0xA001, the launch's
//   error line) before the driver is called. Why: three extents were read
//   from an empty size, and a missing holder was dereferenced.
// - LocalTune while its record holds no event (the first launch failed):
//   described, the time is taken from that event. Here the launch counts as
//   time 0 and nothing waits. Why: the wait and the profiling queries would
//   take a null event and the time would come from values never written.
//
// Threads: a unit is used by one thread (the one driving its net); tuning is
// synchronous on the tuning queue. Errors (Status): 0xA003 no runtime or no
// work-group size, MakeKernel's status for a failed build, 0xA001 a failed
// launch.
#ifndef GPU_RUNTIME_OPENCL_EXECUTE_UNIT_H_
#define GPU_RUNTIME_OPENCL_EXECUTE_UNIT_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "gpu_runtime/blob.h"
#include "gpu_runtime/context.h"
#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/opencl_runtime.h"

namespace mirava {
namespace dvx {

class CommandQueueHolder;
class OpenCLContext;

struct OpenCLExecuteUnit {
  std::string program_name;
  std::string kernel_name;
  cl::Kernel kernel;  // copies retain, destruction releases
  uint32_t workgroup_size_max = 0;
  std::vector<uint32_t> global_work_size;
  // Empty: the driver chooses. Otherwise entries >= 1, as many as the global.
  std::vector<uint32_t> local_work_size;
  uint32_t granularity = 0;
  uint64_t local_mem_size = 0;
};

// A profiling record with the event of the last launch it was given.
class OpenCLProfilingData : public ProfilingData {
 public:
  ~OpenCLProfilingData() override;
  cl_event event = nullptr;
  std::vector<uint32_t> global_worksize;
  std::vector<uint32_t> local_worksize;
};

Status CreateExecuteUnit(OpenCLExecuteUnit& unit,
                         const std::string& program_name,
                         const std::string& kernel_name,
                         const std::set<std::string>& build_options = {});

// Raises each global entry to a multiple of its local entry, then launches
// with as many dimensions as the global size has (at most 3). `record`, when
// given, keeps the launch's event.
Status EnqueueExecuteUnit(const cl::Kernel& kernel,
                          const std::vector<uint32_t>& global,
                          const std::vector<uint32_t>& local,
                          CommandQueueHolder* queue,
                          const std::string& name = "",
                          OpenCLProfilingData* record = nullptr);

// Global sizes from dims (N, C, H, W, up to two more); they set kernel
// arguments 0, 1 (, 2) to the global entries and return how many they set.
int SetExecuteUnit3DWorkSize(OpenCLExecuteUnit& unit, const DimsVector& dims);
int SetExecuteUnit2DWorkSize(OpenCLExecuteUnit& unit, const DimsVector& dims);
int SetExecuteUnitCNH4WorkSize(OpenCLExecuteUnit& unit, const DimsVector& dims);
int SetExecuteUnitNCHWWorkSize(OpenCLExecuteUnit& unit, const DimsVector& dims);

// The 2-D local-size search over global {g0, g1}, work-group limit M,
// granularity G, compute units and GPU model; {lx, ly} or empty.
std::vector<uint32_t> SearchLocalSize2D(uint32_t g0,
                                        uint32_t g1,
                                        uint32_t max_group_size,
                                        uint32_t granularity,
                                        uint32_t compute_units,
                                        int gpu_model);
// Default local sizes; empty unless the runtime's GPU is an Adreno.
std::vector<uint32_t> Default2DLocalWorkSize(const std::vector<uint32_t>& global,
                                             uint32_t max_group_size,
                                             uint32_t granularity);
std::vector<uint32_t> Default3DLocalWorkSize(const std::vector<uint32_t>& global,
                                             uint32_t max_group_size,
                                             uint32_t granularity);
std::vector<uint32_t> Default2DLocalWorkSize(const OpenCLExecuteUnit& unit);
std::vector<uint32_t> Default3DLocalWorkSize(const OpenCLExecuteUnit& unit);

// The cached local size of `key`, or the fastest candidate measured on the
// context's tuning queue (then cached). Without a tuning queue: the default
// local size, logged, nothing cached.
std::vector<uint32_t> LocalTune(OpenCLExecuteUnit& unit,
                                OpenCLContext* context,
                                const std::string& key);

// Blocking copies between a host mat and a device buffer of `bytes` bytes.
// They move the mat's bytes for `dims`: 4 per element for mat types 32 and
// 33, else 1 (with dims[1] taken as 4 for type 1); a gray mat (16) holds one
// byte and an NV21 mat (17) its Y plane and half-height chroma plane per
// pixel, whatever dims[1] says. 0xA007 when the buffer, or the mat by its
// own dims, is smaller, 0xA009 when the transfer fails.
Status ReadBufferToHost(const Mat& mat,
                        cl_mem buffer,
                        DimsVector dims,
                        int bytes,
                        int mat_type,
                        CommandQueueHolder* queue);
Status WriteHostToBuffer(const Mat& mat,
                         cl_mem buffer,
                         DimsVector dims,
                         int bytes,
                         int mat_type,
                         CommandQueueHolder* queue);
// The bytes those copies move.
int64_t HostMatBytes(const DimsVector& dims, int mat_type);

// Waits for *event and writes its kernel time in milliseconds.
void GetProfilingTime(cl_event* event, double* time);

// {width, height} of a 2-D image; 0 for a failed query.
std::vector<int> GetImageShape(cl_mem image);

uint32_t Gcd(uint32_t a, uint32_t b);

// Sets argument `index` of the unit's kernel to `value`'s bytes.
template <typename T>
void SetKernelArg(OpenCLExecuteUnit& unit, int index, const T& value) {
  unit.kernel.setArg(static_cast<cl_uint>(index), sizeof(T), &value);
}

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_EXECUTE_UNIT_H_
