// The MD5 digest of a text as 32 lower-case hexadecimal digits; names the
// OpenCL device key and a net's tune cache id.
//
// Threads: a pure function. Errors: none.
#ifndef GPU_RUNTIME_MD5_H_
#define GPU_RUNTIME_MD5_H_

#include <string>

namespace mirava {
namespace dvx {

std::string Md5HexOfString(const std::string& bytes);

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_MD5_H_
