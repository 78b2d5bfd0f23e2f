// AinsModelPaths: the model file paths an AI noise-suppression filter last
// loaded from, and the rule that a filter reloads only when one of them
// changes (a repeated SetModelFilePath with the same paths keeps the model
// and its result).
//
//   AinsModelPaths paths;
//   if (paths.Replace(model, proto)) { /* load, log */ }
//
// Threads: none; owned by its filter, on the filter's thread.
// Ownership: holds copies of the paths (up to 2047 bytes each, longer ones
// cut).
#ifndef SRC_AINS_INTERNAL_AINS_MODEL_PATHS_H_
#define SRC_AINS_INTERNAL_AINS_MODEL_PATHS_H_

class AinsModelPaths {
 public:
  // |path|, or "" for null: the filters read a null path as an empty one.
  static const char* OrEmpty(const char* path) { return path != nullptr ? path : ""; }

  // Remembers |model_file_path| and |proto_file_path| (neither null);
  // true when either differs from the pair remembered before.
  bool Replace(const char* model_file_path, const char* proto_file_path);

 private:
  char model_file_path_[2048] = {0};
  char proto_file_path_[2048] = {0};
};

#endif  // SRC_AINS_INTERNAL_AINS_MODEL_PATHS_H_
