// The libFuzzer program of the fuzz build: every target of this folder is
// linked in, and the first argument picks the one to run. Everything after it
// goes to libFuzzer as its options and corpus folders.
//
//   mirava_fuzz <target> [-max_total_time=N ...] [corpus folder...]
//   mirava_fuzz --list          # the targets' names, one a line
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fuzz/fuzz_target.h"

// libFuzzer's entry point for programs with a main of their own.
extern "C" int LLVMFuzzerRunDriver(int* argc,
                                   char*** argv,
                                   int (*run)(const uint8_t* data, size_t size));

namespace {

mirava_fuzz::TargetFunction g_target = nullptr;

int RunTarget(const uint8_t* data, size_t size) {
  return g_target(data, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <target> [libFuzzer options] [corpus...] | --list\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[1], "--list") == 0) {
    for (const mirava_fuzz::TargetEntry* target = mirava_fuzz::RegisteredTargets(); target;
         target = target->next)
      printf("%s\n", target->name);
    return 0;
  }
  for (const mirava_fuzz::TargetEntry* target = mirava_fuzz::RegisteredTargets(); target;
       target = target->next) {
    if (strcmp(target->name, argv[1]) == 0)
      g_target = target->run;
  }
  if (!g_target) {
    fprintf(stderr, "%s: no fuzz target named %s\n", argv[0], argv[1]);
    return 2;
  }
  mirava_fuzz::SilenceLogs();
  // libFuzzer reads its options from the second argument on: the target's
  // name gives way to the program's.
  argv[1] = argv[0];
  ++argv;
  --argc;
  return LLVMFuzzerRunDriver(&argc, &argv, RunTarget);
}
