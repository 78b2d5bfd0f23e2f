// The parameter reader over the text of a downloaded param file.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace {

void quiet_sink(int, const char*, va_list) {}

}  // namespace

MIRAVA_FUZZ_TARGET(param_dict) {
  using namespace mirava::vexa;
  set_log_callback(&quiet_sink);
  // An exact-size copy without a terminating zero.
  const std::vector<unsigned char> text(data, data + size);
  const unsigned char* cursor = text.data();
  MemoryByteReader reader(cursor, text.size());
  ParamDict pd;
  const int result = pd.load_param(reader);
  FUZZ_CHECK(result == 0 || result == -1);
  FUZZ_CHECK(cursor >= text.data() && cursor <= text.data() + text.size());
  for (int id = 0; id < VEXA_MAX_PARAM_COUNT; id++) {
    const Mat array = pd.get_array(id, Mat());
    FUZZ_CHECK(array.data == nullptr || (array.dims == 1 && array.elemsize == 4));
    if (!array.empty())
      FUZZ_CHECK(array.w > 0 && array.w <= kMaxParamArrayCount);
  }
  return 0;
}
