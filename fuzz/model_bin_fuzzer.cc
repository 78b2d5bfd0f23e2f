// The weight reader over a downloaded weight blob: a few loads of counts and
// types taken from the input, then the blob itself.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/runtime_hooks.h"

namespace {

void quiet_sink(int, const char*, va_list) {}

}  // namespace

MIRAVA_FUZZ_TARGET(model_bin) {
  using namespace mirava::vexa;
  set_log_callback(&quiet_sink);
  mirava_fuzz::InputReader input(data, size);
  struct Load {
    int w;
    int type;
  };
  std::vector<Load> loads(input.Byte() % 8 + 1);
  for (Load& load : loads) {
    // Counts up to 64 Ki elements: larger ones only cost memory.
    load.w = input.Integer<uint16_t>();
    load.type = input.Byte() % 3;
  }
  // An exact-size copy, so that any read past the blob is a finding.
  const std::string rest = input.Rest();
  const std::vector<unsigned char> blob(rest.begin(), rest.end());
  const unsigned char* cursor = blob.data();
  MemoryByteReader reader(cursor, blob.size());
  ReaderModelBin model_bin(reader);
  for (const Load& load : loads) {
    const Mat m = model_bin.load(load.w, load.type);
    FUZZ_CHECK(cursor >= blob.data() && cursor <= blob.data() + blob.size());
    if (!m.empty()) {
      FUZZ_CHECK(m.w == load.w);
      FUZZ_CHECK(m.elemsize == 1 || m.elemsize == 4);
      // Every element is readable.
      volatile unsigned char sink = 0;
      for (size_t i = 0; i < m.w * m.elemsize; i++)
        sink = sink ^ static_cast<const unsigned char*>(m.data)[i];
    }
  }
  return 0;
}
