// The libFuzzer program of the fuzz build: every target of this folder is
// linked in, and the first argument picks the one to run. Everything after it
// goes to libFuzzer as its options and corpus folders.
//
//   mirava_fuzz <target> [-max_total_time=N ...] [corpus folder...]
//   mirava_fuzz --list          # the targets' names, one a line
//
// The chosen target is also put in MIRAVA_FUZZ_TARGET, where the copies of
// the program that libFuzzer starts itself (-fork, -jobs) find it: their
// command lines hold libFuzzer's arguments only.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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
  const char* inherited = getenv("MIRAVA_FUZZ_TARGET");
  if (argc < 2 && !inherited) {
    fprintf(stderr, "usage: %s <target> [libFuzzer options] [corpus...] | --list\n", argv[0]);
    return 2;
  }
  if (!inherited && strcmp(argv[1], "--list") == 0) {
    for (const mirava_fuzz::TargetEntry* target = mirava_fuzz::RegisteredTargets(); target;
         target = target->next)
      printf("%s\n", target->name);
    return 0;
  }
  const char* name = inherited ? inherited : argv[1];
  for (const mirava_fuzz::TargetEntry* target = mirava_fuzz::RegisteredTargets(); target;
       target = target->next) {
    if (strcmp(target->name, name) == 0)
      g_target = target->run;
  }
  if (!g_target) {
    fprintf(stderr, "%s: no fuzz target named %s\n", argv[0], name);
    return 2;
  }
  mirava_fuzz::SilenceLogs();
  if (!inherited) {
    setenv("MIRAVA_FUZZ_TARGET", name, 1);
    // libFuzzer reads its options from the second argument on: the target's
    // name gives way to the program's.
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  return LLVMFuzzerRunDriver(&argc, &argv, RunTarget);
}
