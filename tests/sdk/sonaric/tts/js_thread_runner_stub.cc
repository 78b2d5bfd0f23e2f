// The JS-thread runner lives in the script module, which a native test does
// not link; the tests hand the pipeline a runner of their own.
#include "base/ohos/js_thread_task_runner.h"

namespace base {

scoped_refptr<TaskRunner> CreateJsThreadTaskRunner() {
  return nullptr;
}

}  // namespace base
