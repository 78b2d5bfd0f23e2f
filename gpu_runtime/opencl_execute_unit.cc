/*
 * Turns tensor dims into OpenCL launch geometry, builds the kernel that runs with it, and launches
 * and times that kernel. CreateExecuteUnit has to come first: the work-size functions read the
 * unit's work-group limit and granularity, and write the global extents into its kernel's leading
 * arguments. Default local sizes come from SearchLocalSize2D, the 3-D case searching two axes and
 * fitting the third to what is left. LocalTune times candidates through EnqueueExecuteUnit and
 * stores the winner in the context's cache. The host copies rely on HostMatBytes to bound both
 * sides before data moves.
 */
#include "gpu_runtime/opencl_execute_unit.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "gpu_runtime/opencl_context.h"

namespace mirava {
namespace dvx {
namespace {

// Rounds up to blocks of four: 4 gives 1, 5 gives 2 and 0 stays 0.
uint32_t Ceil4(int value) {
  return static_cast<uint32_t>((value + 3) / 4);
}

uint32_t Dim(const DimsVector& dims, int index) {
  return static_cast<uint32_t>(DimsUtils::GetDim(dims, index));
}

// OpenCL copies each value during setArg, so a later change to global_work_size does not reach the
// kernel until this runs again. `count` must not exceed the vector's length.
void SetGlobalArguments(OpenCLExecuteUnit& unit, int count) {
  for (int i = 0; i < count; ++i)
    unit.kernel.setArg(i, sizeof(uint32_t), &unit.global_work_size[i]);
}

// One side of the search: `fixed` = min(g_fixed / U, M) and the other extent
// counted down from what the limit leaves. Returns {other, fixed}, or empty.
std::vector<uint32_t> SearchOneSide(uint32_t g_other,
                                    uint32_t g_fixed,
                                    uint32_t max_group_size,
                                    uint32_t granularity,
                                    uint32_t units,
                                    bool other_first) {
  // `units` must be nonzero. With g_fixed 64, 4 units and a limit of 256, fixed is 16. A zero
  // share has to stop here because fixed is a divisor below.
  const uint32_t fixed = std::min(g_fixed / units, max_group_size);
  if (fixed == 0)
    return {};
  // (other >= fixed) must agree with the order of the extents in their
  // original positions.
  auto order_ok = [&](uint32_t other) {
    const uint32_t g0 = other_first ? g_other : g_fixed;
    const uint32_t g1 = other_first ? g_fixed : g_other;
    const uint32_t l0 = other_first ? other : fixed;
    const uint32_t l1 = other_first ? fixed : other;
    // Equal extents count as "greater or equal", so g0 == g1 accepts only l0 >= l1.
    return (l0 >= l1) == (g0 >= g1);
  };
  // Both extents must divide exactly, so the rounding in EnqueueExecuteUnit leaves a found size's
  // global extents as they are. `other` must not be 0.
  auto accept = [&](uint32_t other) {
    return g_other % other == 0 && g_fixed % fixed == 0 && order_ok(other);
  };
  if (granularity != 0) {
    // The limit keeps other * fixed within the group limit, and is at least 1 because fixed never
    // exceeds max_group_size.
    const uint32_t limit = max_group_size / fixed;
    // Aims at groups of about two granules or more: granularity 32 with fixed 16 gives low = 4. It
    // is never below 1, so the unsigned countdown ends before it can wrap.
    const uint32_t low = fixed <= 2 * granularity ? 2 * granularity / fixed : 1;
    // The largest fitting extent wins. For g_other 40, g_fixed 64, fixed 16, limit 16 and
    // granularity 32, the values 16 to 11 do not divide 40; 10 does, and 10 * 16 = 160 is a
    // multiple of 32, so the result is {10, 16}.
    for (uint32_t other = std::min(limit, g_other); other >= low && other >= 1; --other) {
      if ((other * fixed) % granularity == 0 && accept(other))
        return {other, fixed};
    }
  }
  // Last attempt without the granularity rule: just the largest extent the limit leaves, which
  // must still divide evenly and match the order.
  const uint32_t other = std::max<uint32_t>(std::min(max_group_size / fixed, g_other), 1);
  if (accept(other))
    return {other, fixed};
  return {};
}

bool IsAdreno() {
  return OpenCLRuntime::GetInstance()->GetGpuTypeAndModel().type == kGpuAdreno;
}

}  // namespace

// Drops the reference that EnqueueExecuteUnit retained for this record.
OpenCLProfilingData::~OpenCLProfilingData() {
  if (event)
    clReleaseEvent(event);
}

Status CreateExecuteUnit(OpenCLExecuteUnit& unit,
                         const std::string& program_name,
                         const std::string& kernel_name,
                         const std::set<std::string>& build_options) {
  unit.program_name = program_name;
  unit.kernel_name = kernel_name;
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  if (!runtime) {
    DVX_LOGE("CreateExecuteUnit Get OpenCLRuntime failed!");
    return Status(kErrOpenCLAccInit, "CreateExecuteUnit Get OpenCLRuntime failed!");
  }
  Status status = runtime->MakeKernel(&unit.kernel, program_name, kernel_name, build_options);
  if (status != kOk) {
    DVX_LOGE("kernel (%s) build failed!\n", kernel_name.c_str());
    return status;
  }
  // The limit depends on the built kernel, so it can be queried only after MakeKernel succeeds.
  // Zero is treated as a failed query, and the unit then keeps its names and kernel but gets no
  // granularity or local memory size.
  unit.workgroup_size_max = static_cast<uint32_t>(runtime->GetMaxWorkGroupSize(unit.kernel));
  if (unit.workgroup_size_max == 0) {
    DVX_LOGE("Get max workgroup size failed!\n");
    return Status(kErrOpenCLAccInit, "Get max workgroup size failed!");
  }
  unit.granularity = static_cast<uint32_t>(runtime->GetWorkGroupGranularity());
  unit.local_mem_size = runtime->GetLocalMemSize();
  return Status();
}

Status EnqueueExecuteUnit(const cl::Kernel& kernel,
                          const std::vector<uint32_t>& global,
                          const std::vector<uint32_t>& local,
                          CommandQueueHolder* queue,
                          const std::string& /*name*/,
                          OpenCLProfilingData* record) {
  // An empty local size is legal and leaves the choice to the driver; a non-empty one must match
  // the global size entry for entry.
  if (global.empty() || (!local.empty() && local.size() != global.size()) || !queue) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", CL_INVALID_WORK_DIMENSION);
    return Status(kErrOpenCLApi, "OpenCL NDRange failed");
  }
  const size_t work_dim = std::min<size_t>(global.size(), 3);
  size_t global_size[3] = {1, 1, 1};
  size_t local_size[3] = {1, 1, 1};
  for (size_t i = 0; i < work_dim; ++i) {
    global_size[i] = global[i];
    // A zero local entry is launched as 1 and its global extent stays unrounded.
    if (i < local.size() && local[i] != 0) {
      local_size[i] = local[i];
      const int32_t step = static_cast<int32_t>(local[i]);
      // Global 100 with local 16 gives sum 115, and 115 - 115 % 16 = 112. Only this launch's copy
      // is raised: the kernel arguments set by the work-size functions still hold 100, so a kernel
      // can tell the padding items from the real ones.
      const int32_t sum = static_cast<int32_t>(global[i]) + step - 1;
      global_size[i] = static_cast<uint32_t>(sum - sum % step);
    }
  }
  cl_event event = nullptr;
  const cl_int error =
      clEnqueueNDRangeKernel(queue->get(), kernel(), static_cast<cl_uint>(work_dim), nullptr,
                             global_size, local.empty() ? nullptr : local_size, 0, nullptr, &event);
  if (error != CL_SUCCESS) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    return Status(kErrOpenCLApi, "OpenCL NDRange failed");
  }
  // The enqueue hands over one event reference. The record takes its own with clRetainEvent, and
  // the release at the end drops the function's, so without a record the event is let go at once.
  // The record's previous event must be released before it is overwritten, or it would leak.
  if (record) {
    if (record->event)
      clReleaseEvent(record->event);
    record->event = event;
    clRetainEvent(event);
  }
  clReleaseEvent(event);
  return Status();
}

// Tries g1 as the side shared out among the compute units, then g0 if that finds nothing. A side
// qualifies only if the unit count divides it exactly.
std::vector<uint32_t> SearchLocalSize2D(uint32_t g0,
                                        uint32_t g1,
                                        uint32_t max_group_size,
                                        uint32_t granularity,
                                        uint32_t compute_units,
                                        int gpu_model) {
  // Doubling the units halves the fixed extent: g1 = 64 on 4 units gives 64 / 8 = 8 instead of 16,
  // before the group limit applies.
  const uint32_t units = gpu_model >= 540 ? compute_units * 2 : compute_units;
  // These zeros would otherwise become divisors here or in SearchOneSide.
  if (g0 == 0 || g1 == 0 || units == 0 || max_group_size == 0)
    return {};
  if (g1 % units == 0) {
    std::vector<uint32_t> found =
        SearchOneSide(g0, g1, max_group_size, granularity, units, /*other_first=*/true);
    if (!found.empty())
      return found;
  }
  if (g0 % units == 0) {
    std::vector<uint32_t> found =
        SearchOneSide(g1, g0, max_group_size, granularity, units, /*other_first=*/false);
    // SearchOneSide puts the fixed extent last, and here that one belongs to g0, so the pair is
    // swapped back into {g0, g1} order.
    if (!found.empty())
      return {found[1], found[0]};
  }
  return {};
}

std::vector<uint32_t> Default2DLocalWorkSize(const std::vector<uint32_t>& global,
                                             uint32_t max_group_size,
                                             uint32_t granularity) {
  if (!IsAdreno())
    return {};
  // A zero limit yields ones here, while SearchLocalSize2D itself would answer with an empty size.
  if (max_group_size == 0)
    return {1, 1};
  if (global.size() < 2)
    return {};
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  return SearchLocalSize2D(global[0], global[1], max_group_size, granularity,
                           runtime->GetComputeUnits(), runtime->GetGpuTypeAndModel().model);
}

std::vector<uint32_t> Default3DLocalWorkSize(const std::vector<uint32_t>& global,
                                             uint32_t max_group_size,
                                             uint32_t granularity) {
  if (!IsAdreno())
    return {};
  if (max_group_size == 0)
    return {1, 1, 1};
  if (global.size() < 3 || global[0] == 0)
    return {};
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  // Only axes 1 and 2 are searched as a pair; axis 0 gets what the group limit leaves over.
  // Callers choose the pairing by the order in which they pass the extents.
  const std::vector<uint32_t> r =
      SearchLocalSize2D(global[1], global[2], max_group_size, granularity,
                        runtime->GetComputeUnits(), runtime->GetGpuTypeAndModel().model);
  if (r.empty())
    return {};
  const uint32_t product = r[0] * r[1];
  // With a limit of 256 and r = {4, 8}, x starts at 256 / 32 = 8. For global[0] = 20 it falls to
  // 5, the first divisor, giving {5, 4, 8}. The countdown ends at 1, which divides everything.
  uint32_t x = product <= max_group_size ? max_group_size / product : 1;
  while (x > 1 && global[0] % x != 0)
    --x;
  return {x, r[0], r[1]};
}

std::vector<uint32_t> Default2DLocalWorkSize(const OpenCLExecuteUnit& unit) {
  return Default2DLocalWorkSize(unit.global_work_size, unit.workgroup_size_max, unit.granularity);
}

std::vector<uint32_t> Default3DLocalWorkSize(const OpenCLExecuteUnit& unit) {
  return Default3DLocalWorkSize(unit.global_work_size, unit.workgroup_size_max, unit.granularity);
}

int SetExecuteUnit3DWorkSize(OpenCLExecuteUnit& unit, const DimsVector& dims) {
  const size_t count = dims.size();
  // Channels are packed in fours in the second extent. Dims {1, 10, 20, 30} give {30, 3, 20}, and
  // five dims {1, 8, 4, 5, 6} give {6, 2, 20}.
  if (count == 5) {
    unit.global_work_size = {Dim(dims, 4), Ceil4(DimsUtils::GetDim(dims, 1)),
                             Dim(dims, 0) * Dim(dims, 2) * Dim(dims, 3)};
  } else if (count == 6) {
    unit.global_work_size = {Dim(dims, 4) * Dim(dims, 5), Ceil4(DimsUtils::GetDim(dims, 1)),
                             Dim(dims, 0) * Dim(dims, 2) * Dim(dims, 3)};
  } else {
    unit.global_work_size = {Dim(dims, 3), Ceil4(DimsUtils::GetDim(dims, 1)),
                             Dim(dims, 0) * Dim(dims, 2)};
  }
  const std::vector<uint32_t>& g = unit.global_work_size;
  // The first two extents are swapped so that the search pairs extent 0 with extent 2 and the
  // channel blocks take the remainder. The result is swapped back below; both swaps must change
  // together.
  const std::vector<uint32_t> r =
      Default3DLocalWorkSize({g[1], g[0], g[2]}, unit.workgroup_size_max, unit.granularity);
  unit.local_work_size =
      r.size() == 3 ? std::vector<uint32_t>{r[1], r[0], r[2]} : std::vector<uint32_t>();
  SetGlobalArguments(unit, 3);
  return 3;
}

int SetExecuteUnit2DWorkSize(OpenCLExecuteUnit& unit, const DimsVector& dims) {
  const size_t count = dims.size();
  // The channel blocks are laid side by side along the first extent: dims {1, 10, 20, 30} give 3 *
  // 30 = 90 by 20.
  const uint32_t blocks = Ceil4(DimsUtils::GetDim(dims, 1));
  if (count == 5) {
    unit.global_work_size = {blocks * Dim(dims, 4), Dim(dims, 0) * Dim(dims, 2) * Dim(dims, 3)};
  } else if (count == 6) {
    unit.global_work_size = {blocks * Dim(dims, 4) * Dim(dims, 5),
                             Dim(dims, 0) * Dim(dims, 2) * Dim(dims, 3)};
  } else {
    unit.global_work_size = {blocks * Dim(dims, 3), Dim(dims, 0) * Dim(dims, 2)};
  }
  unit.local_work_size = Default2DLocalWorkSize(unit);
  SetGlobalArguments(unit, 2);
  return 2;
}

int SetExecuteUnitCNH4WorkSize(OpenCLExecuteUnit& unit, const DimsVector& dims) {
  // Here dims[2] is what gets packed in fours, and dims[3] plays no part: dims {2, 3, 10, 7} give
  // {3, 6}.
  unit.global_work_size = {Ceil4(DimsUtils::GetDim(dims, 2)), Dim(dims, 1) * Dim(dims, 0)};
  unit.local_work_size = Default2DLocalWorkSize(unit);
  SetGlobalArguments(unit, 2);
  return 2;
}

int SetExecuteUnitNCHWWorkSize(OpenCLExecuteUnit& unit, const DimsVector& dims) {
  uint32_t plane = static_cast<uint32_t>(DimsUtils::Count(dims, 2));
  // Keeps the first extent nonzero, so a zero count still launches one column of work items.
  if (plane == 0)
    plane = 1;
  unit.global_work_size = {plane, Dim(dims, 0) * Dim(dims, 1)};
  unit.local_work_size = Default2DLocalWorkSize(unit);
  SetGlobalArguments(unit, 2);
  return 2;
}

void GetProfilingTime(cl_event* event, double* time) {
  // Profiling times exist only once the command has finished, and only for a queue created with
  // profiling enabled. OpenCL reports them in nanoseconds, so a difference of 2,500,000 becomes
  // 2.5 ms.
  cl_int error = clWaitForEvents(1, event);
  if (error != CL_SUCCESS)
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
  cl_ulong start = 0;
  cl_ulong end = 0;
  error =
      clGetEventProfilingInfo(*event, CL_PROFILING_COMMAND_START, sizeof(start), &start, nullptr);
  if (error != CL_SUCCESS) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    start = 0;
  }
  error = clGetEventProfilingInfo(*event, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr);
  if (error != CL_SUCCESS) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    end = 0;
  }
  *time = static_cast<double>(end - start) * 1e-6;
}

std::vector<uint32_t> LocalTune(OpenCLExecuteUnit& unit,
                                OpenCLContext* context,
                                const std::string& key) {
  TuneCache& cache = context->GetTuneCache();
  auto cached = cache.find(key);
  // An empty entry is a valid result, meaning the driver's own choice was fastest, so it is
  // returned whatever the number of global extents.
  if (cached != cache.end() &&
      (cached->second.empty() || cached->second.size() == unit.global_work_size.size()))
    return cached->second;

  CommandQueueHolder* queue = context->TuneCommandQueue();
  if (!queue) {
    DVX_LOGE(
        "LocalTune: tune_command_queue is NULL for key=%s. Caller must wrap acc->Reshape() with "
        "OpenCLContext::OnInstanceReshapeBegin/End. Falling back to default LWS.\n",
        key.c_str());
    if (unit.global_work_size.size() == 2)
      return Default2DLocalWorkSize(unit);
    if (unit.global_work_size.size() == 3)
      return Default3DLocalWorkSize(unit);
    return unit.local_work_size;
  }

  // One record serves all the launches; each successful one releases the event before it.
  OpenCLProfilingData record;
  // Runs the kernel for real and waits for it, so its other arguments must be set before LocalTune
  // is called, and candidates never overlap on the queue.
  auto time_launch = [&](const std::vector<uint32_t>& local) {
    EnqueueExecuteUnit(unit.kernel, unit.global_work_size, local, queue, "tune", &record);
    double time = 0;
    if (record.event)
      GetProfilingTime(&record.event, &time);
    return time;
  };
  // The unit's present local size, which may be empty, is the baseline the candidates have to
  // beat.
  std::vector<uint32_t> best = unit.local_work_size;
  double best_time = time_launch(unit.local_work_size);
  const std::vector<uint32_t>& g = unit.global_work_size;
  const uint64_t limit = unit.workgroup_size_max;
  auto consider = [&](const std::vector<uint32_t>& local) {
    const double time = time_launch(local);
    // A strict comparison keeps the earlier candidate on a tie.
    if (time < best_time) {
      best_time = time;
      best = local;
    }
  };
  if (g.size() == 3) {
    // Tries powers of two up to the first that reaches the extent: for g[0] = 5 that is 1, 2, 4
    // and 8, where 8 makes the launch raise the global size to 8. The 64-bit counters keep the
    // doubling and the product from wrapping before the limit test.
    for (uint64_t x = 1; x < 2ull * g[0]; x *= 2)
      for (uint64_t y = 1; y < 2ull * g[1]; y *= 2)
        for (uint64_t z = 1; z < 2ull * g[2]; z *= 2)
          if (x * y * z <= limit)
            consider(
                {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)});
  } else if (g.size() == 2) {
    for (uint64_t x = 1; x < 2ull * g[0]; x *= 2)
      for (uint64_t y = 1; y < 2ull * g[1]; y *= 2)
        if (x * y <= limit)
          consider({static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
  }
  // The baseline was timed before any candidate had run, so it gets a second run and wins if that
  // beats the best time so far.
  const double own_time = time_launch(unit.local_work_size);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<uint32_t> result = own_time < best_time ? unit.local_work_size : best;
  // Only the cache is updated; the caller has to assign the result to the unit.
  cache[key] = result;
  return result;
}

int64_t HostMatBytes(const DimsVector& dims, int mat_type) {
  const int64_t n = DimsUtils::GetDim(dims, 0);
  const int64_t h = DimsUtils::GetDim(dims, 2);
  const int64_t w = DimsUtils::GetDim(dims, 3);
  if (mat_type == kMatNGray)
    return n * h * w;
  if (mat_type == kMatNNV21)
    return n * (h * w + (h + 1) / 2 * w);
  DimsVector counted = dims;
  // Four bytes per pixel are counted whatever the blob's channel count: dims {1, 3, 2, 2} need 16
  // bytes, while a float mat of the same dims needs 48.
  if (mat_type == kMatN8UC4 && counted.size() > 1)
    counted[1] = 4;
  const int64_t element = mat_type == kMatNCHWFloat || mat_type == kMatNCInt32 ? 4 : 1;
  return element * DimsUtils::Count(counted);
}

Status ReadBufferToHost(const Mat& mat,
                        cl_mem buffer,
                        DimsVector dims,
                        int bytes,
                        int mat_type,
                        CommandQueueHolder* queue) {
  // The same `need` bounds the device buffer, the mat and the transfer, so a refusal leaves the
  // mat untouched.
  const int64_t need = HostMatBytes(dims, mat_type);
  if (bytes < need)
    return Status(kErrOpenCLMalloc, "OpenCL buffer is smaller than the need!");
  // The mat's own dims are all it says of its size.
  if (HostMatBytes(mat.dims, mat_type) < need)
    return Status(kErrOpenCLMalloc, "OpenCL host mat is smaller than the need!");
  // CL_TRUE blocks until the data is in mat.data, so the caller can read it on return. A null
  // holder becomes a null queue, which OpenCL rejects, and that ends in the error status below.
  const cl_int error =
      clEnqueueReadBuffer(queue ? queue->get() : nullptr, buffer, CL_TRUE, 0,
                          static_cast<size_t>(need), mat.data, 0, nullptr, nullptr);
  if (error != CL_SUCCESS) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    return Status(kErrOpenCLMemUnmap, "OpenCL enqueueReadBuffer failed");
  }
  return Status();
}

Status WriteHostToBuffer(const Mat& mat,
                         cl_mem buffer,
                         DimsVector dims,
                         int bytes,
                         int mat_type,
                         CommandQueueHolder* queue) {
  // Mirrors ReadBufferToHost; here the mat check guards the source and the buffer check the
  // destination.
  const int64_t need = HostMatBytes(dims, mat_type);
  if (bytes < need)
    return Status(kErrOpenCLMalloc, "OpenCL buffer is smaller than the need!");
  // The mat's own dims are all it says of its size.
  if (HostMatBytes(mat.dims, mat_type) < need)
    return Status(kErrOpenCLMalloc, "OpenCL host mat is smaller than the need!");
  // Blocking, so the caller may reuse or free mat.data as soon as this returns.
  const cl_int error =
      clEnqueueWriteBuffer(queue ? queue->get() : nullptr, buffer, CL_TRUE, 0,
                           static_cast<size_t>(need), mat.data, 0, nullptr, nullptr);
  if (error != CL_SUCCESS) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    return Status(kErrOpenCLMemUnmap, "OpenCL enqueueWriteBuffer failed");
  }
  return Status();
}

// The two queries stand alone, so one failing still leaves the other extent valid.
std::vector<int> GetImageShape(cl_mem image) {
  size_t width = 0;
  size_t height = 0;
  if (clGetImageInfo(image, CL_IMAGE_WIDTH, sizeof(width), &width, nullptr) != CL_SUCCESS)
    width = 0;
  if (clGetImageInfo(image, CL_IMAGE_HEIGHT, sizeof(height), &height, nullptr) != CL_SUCCESS)
    height = 0;
  return {static_cast<int>(width), static_cast<int>(height)};
}

// Euclid's algorithm: (12, 18) goes to (18, 12), (12, 6), (6, 0) and returns 6. With one argument
// zero the other is returned, and two zeros give 0.
uint32_t Gcd(uint32_t a, uint32_t b) {
  while (b != 0) {
    const uint32_t rest = a % b;
    a = b;
    b = rest;
  }
  return a;
}

}  // namespace dvx
}  // namespace mirava
