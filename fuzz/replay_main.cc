// Replays the kept inputs of every fuzz target: each file of
// <regressions>/<target>/ goes through the target once, in name order.
// Fails when a property breaks (the target aborts), when a target has no
// folder or an empty one, or when a folder names no target.
//
//   fuzz_replay <regressions folder>
#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "fuzz/fuzz_target.h"

namespace {

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir)
    return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <regressions folder>\n", argv[0]);
    return 2;
  }
  mirava_fuzz::SilenceLogs();
  const std::string root = argv[1];
  int failures = 0;
  std::set<std::string> known;
  for (const mirava_fuzz::TargetEntry* target = mirava_fuzz::RegisteredTargets(); target;
       target = target->next) {
    known.insert(target->name);
    const std::string folder = root + "/" + target->name;
    const std::vector<std::string> inputs = ListFolder(folder);
    if (inputs.empty()) {
      fprintf(stderr, "%s: no regression inputs in %s\n", target->name, folder.c_str());
      ++failures;
      continue;
    }
    for (const std::string& name : inputs) {
      std::string bytes;
      if (!base::ReadFileToString(base::FilePath(folder + "/" + name), &bytes)) {
        fprintf(stderr, "%s: cannot read %s\n", target->name, name.c_str());
        ++failures;
        continue;
      }
      fprintf(stderr, "%s: %s (%zu bytes)\n", target->name, name.c_str(), bytes.size());
      target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
  for (const std::string& name : ListFolder(root)) {
    if (!known.count(name)) {
      fprintf(stderr, "%s/%s: no fuzz target of that name\n", root.c_str(), name.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
