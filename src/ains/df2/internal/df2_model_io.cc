/*
 * Checks network values for NaN or infinity and shifts input histories by one hop.
 */
#include "src/ains/df2/internal/df2_model_io.h"

#include <math.h>
#include <string.h>

namespace df2_internal {

bool AllFinite(const float* values, int count) {
  for (int i = 0; i < count; ++i) {
    if (!isfinite(values[i]))
      return false;
  }
  return true;
}

void PushHop(float* history, const float* newest, int per_hop, int hops) {
  // Source and destination overlap from three hops up, hence memmove; the newest hop goes last.
  memmove(history, history + per_hop, per_hop * (hops - 1) * sizeof(float));
  memcpy(history + per_hop * (hops - 1), newest, per_hop * sizeof(float));
}

}  // namespace df2_internal
