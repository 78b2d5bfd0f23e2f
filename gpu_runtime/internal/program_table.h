// The generated table of built-in OpenCL C programs (see
// programs/embed_programs.py).
#ifndef GPU_RUNTIME_INTERNAL_PROGRAM_TABLE_H_
#define GPU_RUNTIME_INTERNAL_PROGRAM_TABLE_H_

namespace mirava {
namespace dvx {

struct ProgramSource {
  const char* name;
  const char* source;  // `length` bytes, not NUL-terminated
  int length;
};

extern const ProgramSource kProgramTable[];
extern const int kProgramTableSize;

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_INTERNAL_PROGRAM_TABLE_H_
