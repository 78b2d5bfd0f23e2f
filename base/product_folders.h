// The application's folders and the product's storage folders below them.
//
// Threads: any thread. Errors: false when the folder is unknown (the
// application's folders are not recorded yet) or could not be created; the
// out path is then unspecified.
//
// Departures from the documented behaviour:
// - Empty application folders. Described: filesDir and cacheDir answer the
//   table's text once it is filled. Here an empty one counts as unknown. Why:
//   every storage key then resolved relative to the current directory: files
//   written wherever the process happens to run.
#ifndef BASE_PRODUCT_FOLDERS_H_
#define BASE_PRODUCT_FOLDERS_H_

#include "base/files/file_path.h"
#include "base/strings/string_view.h"

namespace base {

// The application's files and cache folders ("filesDir", "cacheDir"). An
// empty entry counts as unknown, so that nothing is ever resolved against
// the current directory instead.
bool GetApplicationFilesFolder(FilePath* path);
bool GetApplicationCacheFolder(FilePath* path);

// The per-user folder of the system for programs that have no application
// folders (no script side recorded them): $XDG_DATA_HOME/mirava, or
// $HOME/.local/share/mirava when XDG_DATA_HOME is unset, empty or relative.
// False when neither is usable. Nothing is created.
bool GetUserDataFolder(FilePath* path);

// The application files folder / "sonaric" / |relative_folder| (one or more
// components, "/"-separated). With |create| the folder and its missing
// parents are created, and a failed creation fails the lookup.
bool GetProductStorageFolder(StringView relative_folder, bool create, FilePath* path);

}  // namespace base

#endif  // BASE_PRODUCT_FOLDERS_H_
