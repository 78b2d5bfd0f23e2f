// The tune cache file reader of the GPU runtime over a file from the cache
// folder (outside data: another process or an older build may have written
// it). A file it accepts writes back to text it reads the same again.
#include <sstream>
#include <string>

#include "fuzz/fuzz_target.h"
#include "gpu_runtime/opencl_context.h"

MIRAVA_FUZZ_TARGET(tune_cache) {
  using mirava::dvx::TuneCache;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  TuneCache cache;
  const bool ok = mirava::dvx::ReadTuneCache(in, &cache);
  FUZZ_CHECK(ok || cache.empty());
  for (const auto& [key, values] : cache) {
    FUZZ_CHECK(values.size() <= 3);
    FUZZ_CHECK(!key.empty());
  }
  if (ok) {
    std::ostringstream out;
    FUZZ_CHECK(mirava::dvx::WriteTuneCache(out, cache));
    std::istringstream again(out.str());
    TuneCache read_back;
    FUZZ_CHECK(mirava::dvx::ReadTuneCache(again, &read_back));
    FUZZ_CHECK(read_back == cache);
  }
  return 0;
}
