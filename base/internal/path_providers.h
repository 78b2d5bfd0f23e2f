// The two answerers of PathService::Get, asked in this order.
#ifndef BASE_INTERNAL_PATH_PROVIDERS_H_
#define BASE_INTERNAL_PATH_PROVIDERS_H_

#include <stdint.h>

#include "base/files/file_path.h"

namespace base {
namespace path_internal {

// True when the provider knows |key| and has filled |path|. Providers run
// without the path service's lock and may call PathService::Get for other
// keys.
using PathProvider = bool (*)(int32_t key, FilePath* path);

// The executable, the application's own folders and the config, log, dump
// and virtual-background folders.
bool PlatformPathProvider(int32_t key, FilePath* path);
// The derived system keys and the product's storage folders.
bool ProductPathProvider(int32_t key, FilePath* path);

}  // namespace path_internal
}  // namespace base

#endif  // BASE_INTERNAL_PATH_PROVIDERS_H_
