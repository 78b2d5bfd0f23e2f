/*
 * Applies one activation to a run of floats. DoActivationFunction picks the loop by code; the
 * sigmoid loop calls PellanSigmoid, which looks up the nearest table entry and corrects for the
 * distance to it, while tanh comes from the C library. Each result depends only on the source
 * value at the same index, which is what lets destination and source be the same array.
 */
#include "third_party/pellan/layer/activation/activation.h"

#include <math.h>

#include "third_party/pellan/pellan_log.h"
#include "third_party/pellan/pellan_model_format.h"

namespace pellan {
namespace {

// tanh(0.04 x i) to six decimals; entries 190 to 200 are 1.
constexpr int kTanhTableLast = 200;
// Only non-negative arguments are stored, since tanh is odd and PellanSigmoid restores the sign.
// The last entry stands for 0.04 x 200 = 8 and everything beyond it.
constexpr float kTanhTable[kTanhTableLast + 1] = {
    0.000000f, 0.039979f, 0.079830f, 0.119427f, 0.158649f, 0.197375f, 0.235496f, 0.272905f,
    0.309507f, 0.345214f, 0.379949f, 0.413644f, 0.446244f, 0.477700f, 0.507977f, 0.537050f,
    0.564900f, 0.591519f, 0.616909f, 0.641077f, 0.664037f, 0.685809f, 0.706419f, 0.725897f,
    0.744277f, 0.761594f, 0.777888f, 0.793199f, 0.807569f, 0.821040f, 0.833655f, 0.845456f,
    0.856485f, 0.866784f, 0.876393f, 0.885352f, 0.893698f, 0.901468f, 0.908698f, 0.915420f,
    0.921669f, 0.927473f, 0.932862f, 0.937863f, 0.942503f, 0.946806f, 0.950795f, 0.954492f,
    0.957917f, 0.961090f, 0.964028f, 0.966747f, 0.969265f, 0.971594f, 0.973749f, 0.975743f,
    0.977587f, 0.979293f, 0.980869f, 0.982327f, 0.983675f, 0.984921f, 0.986072f, 0.987136f,
    0.988119f, 0.989027f, 0.989867f, 0.990642f, 0.991359f, 0.992020f, 0.992631f, 0.993196f,
    0.993718f, 0.994199f, 0.994644f, 0.995055f, 0.995434f, 0.995784f, 0.996108f, 0.996407f,
    0.996682f, 0.996937f, 0.997172f, 0.997389f, 0.997590f, 0.997775f, 0.997946f, 0.998104f,
    0.998249f, 0.998384f, 0.998508f, 0.998623f, 0.998728f, 0.998826f, 0.998916f, 0.999000f,
    0.999076f, 0.999147f, 0.999213f, 0.999273f, 0.999329f, 0.999381f, 0.999428f, 0.999472f,
    0.999513f, 0.999550f, 0.999585f, 0.999617f, 0.999646f, 0.999673f, 0.999699f, 0.999722f,
    0.999743f, 0.999763f, 0.999781f, 0.999798f, 0.999813f, 0.999828f, 0.999841f, 0.999853f,
    0.999865f, 0.999875f, 0.999885f, 0.999893f, 0.999902f, 0.999909f, 0.999916f, 0.999923f,
    0.999929f, 0.999934f, 0.999939f, 0.999944f, 0.999948f, 0.999952f, 0.999956f, 0.999959f,
    0.999962f, 0.999965f, 0.999968f, 0.999970f, 0.999973f, 0.999975f, 0.999977f, 0.999978f,
    0.999980f, 0.999982f, 0.999983f, 0.999984f, 0.999986f, 0.999987f, 0.999988f, 0.999989f,
    0.999990f, 0.999990f, 0.999991f, 0.999992f, 0.999992f, 0.999993f, 0.999994f, 0.999994f,
    0.999994f, 0.999995f, 0.999995f, 0.999996f, 0.999996f, 0.999996f, 0.999997f, 0.999997f,
    0.999997f, 0.999997f, 0.999997f, 0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999998f,
    0.999998f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f,
    0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 1.000000f, 1.000000f,
    1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f,
    1.000000f,
};

constexpr float kLeakyReluSlope = 0.01f;

}  // namespace

float PellanSigmoid(float value) {
  // For value 1, a is 0.5, position is floor(13.0) = 13 and d is 0.5 - 0.52 = -0.02. Entry 13 is
  // 0.4777, the correction brings t to about 0.46212, and the result is about 0.73106.
  const float half = 0.5f * value;
  const float a = fabsf(half);
  // The clamp is done in double precision so that a huge or infinite input
  // cannot overflow the integer index.
  const double position = floor(25.0f * a + 0.5f);
  // A NaN input takes entry 0 (and stays NaN).
  const int i = position > kTanhTableLast ? kTanhTableLast
                : position >= 0.0         ? static_cast<int>(position)
                                          : 0;
  // The signed distance to the nearest entry, within about 0.02 either way unless the index was
  // clamped.
  const float d = a - 0.04f * static_cast<float>(i);
  const float y = kTanhTable[i];
  // 1 - y * y is the slope of tanh at the entry. At the last entry y is 1, so the slope is 0 and a
  // finite input beyond the table gives t = 1.
  float t = y + (1.0f - y * y) * d * (1.0f - d * y);
  if (half < 0.0f)
    t = -t;
  return 0.5f * t + 0.5f;
}

bool DoActivationFunction(float* destination, const float* source, int count, int32_t activation) {
  switch (activation) {
    case kActivationSigmoid:
      for (int i = 0; i < count; ++i)
        destination[i] = PellanSigmoid(source[i]);
      return true;
    case kActivationTanh:
      for (int i = 0; i < count; ++i)
        destination[i] = tanhf(source[i]);
      return true;
    // A NaN fails the comparison and passes through unchanged, here and in the leaky case.
    case kActivationRelu:
      for (int i = 0; i < count; ++i)
        destination[i] = source[i] < 0.0f ? 0.0f : source[i];
      return true;
    case kActivationLeakyRelu:
      for (int i = 0; i < count; ++i)
        destination[i] = source[i] < 0.0f ? kLeakyReluSlope * source[i] : source[i];
      return true;
    // Code 0, which BaseLayer keeps for an invalid file code, ends up here, so such a code fails
    // the layer's Forward and not its reading.
    default:
      PELLAN_LOG("Pellan Activation Not Support");
      return false;
  }
}

}  // namespace pellan
