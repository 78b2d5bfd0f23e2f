// BaseInitializer: the one-time start-up of the shared services, run by every
// SDK object when it is created; only the first call of the process does
// anything.
//
//   BaseInitializer settings;            // all zero: what every SDK object gives
//   settings.log_path = "/data/app/files/my_logs";
//   BaseInitializer::Initialize(settings);
//
// The first call, in this order: the process command line from argc/argv,
// the persist-storage registry, the log folder (when log_path is not empty),
// logging with its logging thread, the presentation-timestamp generator,
// and a request to the script side to report the application's background
// state (the crypto library has no thread-local hooks to install). Later calls, their log path
// included, change nothing.
//
// Threads: any thread. A process-wide lock (never destroyed) serialises the
// calls: a caller that comes while the first one runs returns only after the
// start-up has finished. The start-up runs on the first caller's thread.
//
// Errors: none come back; each service logs its own problems.
#ifndef MIRAVA_BASE_CORE_BASE_INITIALIZER_H_
#define MIRAVA_BASE_CORE_BASE_INITIALIZER_H_

#include <stdint.h>

#include <string>

namespace mirava {

struct BaseInitializer {
  int32_t argc = 0;
  // The first argc texts; not kept after the call. Null with argc 0.
  char** argv = nullptr;
  // The log folder; empty keeps the default one.
  std::string log_path;

  static void Initialize(const BaseInitializer& settings);
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_BASE_INITIALIZER_H_
