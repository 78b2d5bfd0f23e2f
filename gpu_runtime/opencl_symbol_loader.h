// OpenCLSymbolLoader: finds the device's OpenCL library at run time and
// resolves its entry points. Nothing links against OpenCL: the GPU code calls
// functions of this library that bear the OpenCL API's names and signatures
// (clGetPlatformIDs, clCreateKernel, ...), each forwarding through the table
// below, so that code reads as plain OpenCL and the library may be missing.
//
//   if (!OpenCLSymbolLoader::GetInstance()->LoadOpenCLLibrary())
//     return Status(kErrDeviceLibrary, "load opencl library failed!");
//
// Candidates, in order: /usr/lib/libOpenCL.so, /usr/local/lib/libOpenCL.so,
// /usr/local/lib/libpocl.so, /usr/lib64/libOpenCL.so,
// /usr/lib32/libOpenCL.so and the plain name libOpenCL.so (the dynamic
// linker's search path). A library lacking any of the 54 required names is
// refused with "E/dvx: load func (<name>) from (<path>) failed!" and the next
// candidate is tried; the three optional names are only logged when missing.
//
// Threads: GetInstance is safe from any thread. LoadOpenCLLibrary takes no
// lock of its own: its one caller (OpenCLRuntime::Init) holds the runtime
// mutex. After a complete load the table is only read, so the forwarding
// functions may run on any thread. Ownership: the loader and the library
// live until the process ends; refused libraries stay open too.
// Errors: a forwarding function whose entry is empty logs "E/dvx: OpenCL API
// is null" and returns CL_INVALID_OPERATION (through the error out parameter
// and a null handle for the functions that return one).
#ifndef GPU_RUNTIME_OPENCL_SYMBOL_LOADER_H_
#define GPU_RUNTIME_OPENCL_SYMBOL_LOADER_H_

#include <string>
#include <vector>

#include "gpu_runtime/opencl_headers.h"

namespace mirava {
namespace dvx {

class OpenCLSymbolLoader {
 public:
  // The entry points in resolution order; the first kRequiredCount are
  // required.
  static constexpr int kSymbolCount = 57;
  static constexpr int kRequiredCount = 54;
  static const char* const kSymbolNames[kSymbolCount];

  static OpenCLSymbolLoader* GetInstance();

  // True once a library has been loaded completely; otherwise tries the
  // candidates in order and says whether one loaded. Writes no message of
  // its own beyond LoadLibrary's.
  bool LoadOpenCLLibrary();
  // Opens `path` (RTLD_NOW) and resolves the entry points.
  bool LoadLibrary(const std::string& path);

  // The entry of `kSymbolNames[index]`; null when not resolved.
  void* Entry(int index) const { return entries_[index]; }
  bool loaded() const { return loaded_; }

  // The fixed candidates, in the order they are tried.
  static std::vector<std::string> Candidates();
  // Tests: replaces the candidates, so that a machine's own library can be
  // hidden or a stand-in library loaded in its place.
  void SetCandidatesForTesting(const std::vector<std::string>& candidates);

 private:
  OpenCLSymbolLoader();

  void* entries_[kSymbolCount] = {};
  void* handle_ = nullptr;
  bool loaded_ = false;
  std::vector<std::string> candidates_;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_SYMBOL_LOADER_H_
