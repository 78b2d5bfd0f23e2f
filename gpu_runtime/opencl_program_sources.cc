/*
 * Finds a built-in program by scanning kProgramTable in order and returns a pointer into the
 * table, not a copy.
 */
#include "gpu_runtime/opencl_program_sources.h"

#include <cstring>

namespace mirava {
namespace dvx {

const ProgramSource* OpenCLProgramSourceMap(const char* name) {
  if (!name)
    return nullptr;
  for (int i = 0; i < kProgramTableSize; ++i) {
    if (std::strcmp(kProgramTable[i].name, name) == 0)
      return &kProgramTable[i];
  }
  return nullptr;
}

}  // namespace dvx
}  // namespace mirava
