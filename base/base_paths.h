// Keys of PathService::Get: every folder the system writes to, by number.
//
// The numbers are stable: other components store and pass them around. Paths
// marked "files" lie below the application's files folder, which is known
// only once the script side recorded the application's folders
// (AppDirectoryTable); until then those keys fail.
#ifndef BASE_BASE_PATHS_H_
#define BASE_BASE_PATHS_H_

#include <stdint.h>

namespace base {

enum BasePathKey : int32_t {
  DIR_CURRENT_WORKING = 1,      // the current directory; never cached
  DIR_EXECUTABLE = 2,           // the folder of FILE_EXECUTABLE
  DIR_TEMP_FILES = 5,           // DIR_APP_CACHE
  DIR_USER_HOME = 6,            // $HOME when set, else DIR_APP_CACHE, else "/tmp"
  FILE_EXECUTABLE = 7,          // the target of /proc/self/exe
  DIR_APP_CONFIG = 12,          // files: mirava/config (created when missing)
  DIR_DSP_MODEL = 13,           // files: sonaric/mirava/res/dsp_model
  DIR_MODEL_FILES = 14,         // files: sonaric/mirava/res/mirava_model_files
  DIR_CDN_CONFIG = 15,          // files: sonaric/mirava/config/cdn
  DIR_LUMENTA_CONFIG = 16,      // files: sonaric/mirava/config/lumenta
  DIR_PERSIST_STORAGE = 17,     // files: sonaric/mirava/config/persist_storage
  DIR_EXCEPTIONS = 18,          // files: sonaric/mirava/cache/exceptions
  DIR_RELIABLE_REPORT = 19,     // files: sonaric/mirava/cache/reliable_report
  DIR_VEK_VLT_CACHE = 20,       // files: sonaric/mirava/cache/vek_vlt_cache
  DIR_VLT_UPLOAD_CACHE = 21,    // files: sonaric/mirava/cache/vlt_upload_cache
  DIR_QS_CACHE = 22,            // files: sonaric/mirava/cache/qs
  DIR_COPYRIGHT_MUSIC = 23,     // files: sonaric/mirava/cache/copyright_music
  DIR_SNAPSHOT = 24,            // files: sonaric/mirava/cache/mirava_snapshot
  DIR_LOG = 25,                 // files: sonaric/mirava/log
  DIR_DUMP = 26,                // files: sonaric/mirava/dump (not created)
  DIR_VIRTUAL_BACKGROUND = 27,  // files: sonaric/mirava/res/virtual_background
  DIR_APP_CACHE = 401,          // the application's cache folder itself
  DIR_APP_FILES = 501,          // the application's files folder itself
};

}  // namespace base

#endif  // BASE_BASE_PATHS_H_
