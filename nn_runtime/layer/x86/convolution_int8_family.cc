// The choice of an int8 kernel family and the processor facts the families
// read (convolution_int8.h).
#include <atomic>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_int8.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

// A null pointer in these globals means nothing is installed: the readers fall back to the
// processor's own facts or the built-in XOP family, and a probe call does nothing.
std::atomic<ConvInt8IsaQuery> g_isa_query{nullptr};
std::atomic<const ConvInt8Family*> g_xop_family{nullptr};
std::atomic<const GemmCpuShape*> g_cpu_shape{nullptr};
std::atomic<ConvInt8Probe> g_probe{nullptr};

}  // namespace

void set_conv_int8_isa_query(ConvInt8IsaQuery query) {
  g_isa_query.store(query);
}

ConvInt8Isa conv_int8_isa() {
  if (const ConvInt8IsaQuery query = g_isa_query.load())
    return query();
  return {cpu_has_avx2() != 0, cpu_has_xop() != 0};
}

void set_conv_int8_xop_family(const ConvInt8Family* family) {
  g_xop_family.store(family);
}

// Keeps the pointer and not a copy, so the shape must outlive its registration; null brings back
// gemm_cpu_shape().
void set_conv_int8_cpu_shape(const GemmCpuShape* shape) {
  g_cpu_shape.store(shape);
}

GemmCpuShape conv_int8_cpu_shape() {
  if (const GemmCpuShape* shape = g_cpu_shape.load())
    return *shape;
  return gemm_cpu_shape();
}

void set_conv_int8_probe(ConvInt8Probe probe) {
  g_probe.store(probe);
}

void conv_int8_probe(const char* routine) {
  if (const ConvInt8Probe probe = g_probe.load(std::memory_order_relaxed))
    probe(routine);
}

// AVX2 wins over XOP when both are present. avx2_allowed gates that first choice alone, so with it
// false an XOP processor still gets the XOP family instead of `own`.
const ConvInt8Family& choose_conv_int8_family(const ConvInt8Family& own, bool avx2_allowed) {
  const ConvInt8Isa isa = conv_int8_isa();
  if (avx2_allowed && isa.avx2)
    return avx2::conv_int8_family();
  if (isa.xop) {
    const ConvInt8Family* xop_family = g_xop_family.load();
    return xop_family ? *xop_family : xop::conv_int8_family();
  }
  return own;
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
