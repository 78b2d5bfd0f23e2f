// ProcessWindDown: the SDK's threads go quiet, and its files are closed,
// before the process tears down the libraries they use.
//
// When a process ends, exit() runs the exit handlers, the TLS library's
// clean-up among them, and the static destructors, while every other thread
// still runs. A thread of the SDK that works on then (a transfer reading
// from its TLS connection, a worker running a task) meets freed state and
// crashes the process; one that writes a file then writes it after the
// application's own exit handler may have removed its folder. Components
// whose threads may be busy at that moment, or that keep files open,
// register a wind-down that stops them; the wind-downs run once, from
// whichever comes first:
//  - the exit handler that the first registration installs. The TLS library
//    is set up before it is installed, which registers the library's own
//    clean-up first; exit handlers run newest first, so the wind-down runs
//    before that clean-up and before the static destructors of everything
//    loaded until then;
//  - Run(), which the script context calls when the env of the process's
//    main JS thread goes away (the process is ending).
// From then on Add refuses, and the caller must not start the thread it
// wanted to register.
//
// Wind-downs run by stage (every kNetwork one, then every kTasks one, then
// every kFiles one) and, within a stage, in the order they were registered.
// The network goes first because a task may be waiting for a transfer,
// which then ends with its error so that the task returns; the files go
// last so that they still take the lines the other wind-downs log.
//
//   const int64_t id = ProcessWindDown::Add(ProcessWindDown::Stage::kNetwork,
//                                           base::BindOnce(&StopAndJoin, thread));
//   if (id == 0) ...  // the process is ending: do not start
//   ...
//   ProcessWindDown::Remove(id);  // the thread ends on its owner's call
//
// Threads: every function on any thread. The wind-downs run on the thread
// that calls Run or exit(), with no lock held, so they may call Remove.
// Remove never waits for a wind-down that is running: a wind-down holds
// what it uses (an object that may go meanwhile only weakly). A second Run
// returns once the first has finished.
#ifndef BASE_PROCESS_PROCESS_WIND_DOWN_H_
#define BASE_PROCESS_PROCESS_WIND_DOWN_H_

#include <stdint.h>

#include "base/callback.h"

namespace base {

class ProcessWindDown {
 public:
  // What a wind-down does, which decides when it runs (see above).
  enum class Stage {
    // Ends the transfers of a thread that uses the network or TLS, and
    // joins the thread.
    kNetwork,
    // Parks or stops threads that run tasks.
    kTasks,
    // Flushes and closes files; nothing is written to them afterwards.
    kFiles,
  };

  // Keeps |wind_down| until Remove or Run. Answers its id (positive), or 0
  // when the process is already winding down (|wind_down| is destroyed
  // unrun).
  static int64_t Add(Stage stage, base::OneShotClosure wind_down);
  // Forgets the wind-down |id| unrun; 0 and ids already run are ignored.
  static void Remove(int64_t id);
  // Runs every registered wind-down, once per process.
  static void Run();
  // True from the start of Run on.
  static bool IsWindingDown();

  ProcessWindDown() = delete;
};

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_WIND_DOWN_H_
