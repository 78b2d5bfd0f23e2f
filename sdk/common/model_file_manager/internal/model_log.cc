/*
 * Defines the tag that MODEL_LOG passes by address.
 */
#include "sdk/common/model_file_manager/internal/model_log.h"

namespace model_files {

const mirava::LogTag kModelLogTag = {"model-file", true};

}  // namespace model_files
