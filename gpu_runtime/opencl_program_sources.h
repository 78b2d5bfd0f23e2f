// The OpenCL C sources of the built-in programs, found by name.
//
//   const ProgramSource* program = OpenCLProgramSourceMap("copy");
//   if (!program) ...  // the caller logs and fails
//
// Every source starts with the shared preamble (programs/preamble.cl).
// Threads: a constant table. Errors: an unknown or null name gives null.
#ifndef GPU_RUNTIME_OPENCL_PROGRAM_SOURCES_H_
#define GPU_RUNTIME_OPENCL_PROGRAM_SOURCES_H_

#include "gpu_runtime/internal/program_table.h"

namespace mirava {
namespace dvx {

// The entry whose name equals `name` exactly (case-sensitive), or null.
const ProgramSource* OpenCLProgramSourceMap(const char* name);

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_PROGRAM_SOURCES_H_
