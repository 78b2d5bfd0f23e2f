/*
 * Compares the given paths with the remembered pair and overwrites both when either differs, so a
 * repeated pair leaves the buffers untouched.
 */
#include "src/ains/internal/ains_model_paths.h"

#include <stdio.h>
#include <string.h>

bool AinsModelPaths::Replace(const char* model_file_path, const char* proto_file_path) {
  if (strcmp(model_file_path, model_file_path_) == 0 &&
      strcmp(proto_file_path, proto_file_path_) == 0)
    return false;
  snprintf(model_file_path_, sizeof(model_file_path_), "%s", model_file_path);
  snprintf(proto_file_path_, sizeof(proto_file_path_), "%s", proto_file_path);
  return true;
}
