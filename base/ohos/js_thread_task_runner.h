// A task runner whose tasks run on the JS thread, through the JS-thread
// bridge. Native objects that report to script listeners make one when they
// are created and post every listener event through it.
//
//   scoped_refptr<TaskRunner> js_runner = CreateJsThreadTaskRunner();
//   js_runner->PostTask(FROM_HERE, BindOnce(&Listener::OnStopped, listener));
//
// Tasks run in posting order, each once. Delays are not supported: a
// delayed post is refused. Without a recorded env (before napiOnLoad or
// after the env went away) posts are refused and the task is destroyed.
//
// Threads: post from any thread.
#ifndef BASE_OHOS_JS_THREAD_TASK_RUNNER_H_
#define BASE_OHOS_JS_THREAD_TASK_RUNNER_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/task_runner.h"

namespace base {

scoped_refptr<TaskRunner> CreateJsThreadTaskRunner();

}  // namespace base

#endif  // BASE_OHOS_JS_THREAD_TASK_RUNNER_H_
