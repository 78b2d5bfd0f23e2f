// Resizing: nearest, bilinear and cubic (a = -0.75), each with a 2-D grid
// (out cw, out bh) and a 3-D grid (w, channel block, out bh) whose output
// width is global_size_dim0. Input pixels are read with the float function.

inline float4 UpsamplePixel(__read_only image2d_t input, int cb, int x, int y, int n,
                            int input_height, int input_width) {
  return read_imagef(input, SAMPLER, (int2)(cb * input_width + x, n * input_height + y));
}

inline float4 NearestValue(__read_only image2d_t input, int cb, int w, int h, int n,
                           float height_scale, float width_scale, int input_height,
                           int input_width) {
  const int x = max(0, (int)floor(w * width_scale));
  const int y = max(0, (int)floor(h * height_scale));
  return UpsamplePixel(input, cb, x, y, n, input_height, input_width);
}

inline float4 BilinearValue(__read_only image2d_t input, int cb, float sx, float sy, int n,
                            int input_height, int input_width) {
  const int x0 = (int)floor(sx);
  const int y0 = (int)floor(sy);
  const int x1 = min(input_width - 1, x0 + 1);
  const int y1 = min(input_height - 1, y0 + 1);
  const float fx = sx - x0;
  const float fy = sy - y0;
  const float4 top = mix(UpsamplePixel(input, cb, x0, y0, n, input_height, input_width),
                         UpsamplePixel(input, cb, x1, y0, n, input_height, input_width), fx);
  const float4 bottom = mix(UpsamplePixel(input, cb, x0, y1, n, input_height, input_width),
                            UpsamplePixel(input, cb, x1, y1, n, input_height, input_width), fx);
  return mix(top, bottom, fy);
}

inline float4 CubicWeights(float t) {
  const float a = -0.75f;
  const float w0 = ((a * (t + 1) + 3.75f) * (t + 1) - 6) * (t + 1) + 3;
  const float w1 = (1.25f * t - 2.25f) * t * t + 1;
  const float w2 = (1.25f * (1 - t) - 2.25f) * (1 - t) * (1 - t) + 1;
  return (float4)(w0, w1, w2, 1 - w0 - w1 - w2);
}

inline float4 CubicValue(__read_only image2d_t input, int cb, float sx, float sy, int n,
                         int input_height, int input_width) {
  const int x = (int)floor(sx);
  const int y = (int)floor(sy);
  const float4 wx = CubicWeights(sx - x);
  const float4 wy = CubicWeights(sy - y);
  float4 rows[4];
  for (int j = 0; j < 4; ++j) {
    const int row = clamp(y - 1 + j, 0, input_height - 1);
    float4 sum = (float4)(0.f);
    const float weights[4] = {wx.x, wx.y, wx.z, wx.w};
    for (int i = 0; i < 4; ++i) {
      const int column = clamp(x - 1 + i, 0, input_width - 1);
      sum += weights[i] * UpsamplePixel(input, cb, column, row, n, input_height, input_width);
    }
    rows[j] = sum;
  }
  return wy.x * rows[0] + wy.y * rows[1] + wy.z * rows[2] + wy.w * rows[3];
}

// The value of output (cb, w, h) of item n for each mode.
#define UPSAMPLE_NEAREST \
  NearestValue(input, cb, w, h, n, height_scale, width_scale, input_height, input_width)
#define UPSAMPLE_BILINEAR                                                                   \
  BilinearValue(input, cb, max(0.f, (w + 0.5f) * width_scale - 0.5f),                       \
                max(0.f, (h + 0.5f) * height_scale - 0.5f), n, input_height, input_width)
#define UPSAMPLE_BILINEAR_ALIGN_CORNERS \
  BilinearValue(input, cb, w * width_scale, h * height_scale, n, input_height, input_width)
#define UPSAMPLE_CUBIC                                                                  \
  CubicValue(input, cb, (w + 0.5f) * width_scale - 0.5f, (h + 0.5f) * height_scale - 0.5f, \
             n, input_height, input_width)
#define UPSAMPLE_CUBIC_ALIGN_CORNERS \
  CubicValue(input, cb, w * width_scale, h * height_scale, n, input_height, input_width)

#define UPSAMPLE_KERNEL_2D(name, value)                                                      \
  __kernel void name(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,                        \
                     __write_only image2d_t output, __private const float height_scale,      \
                     __private const float width_scale, __private const int input_height,    \
                     __private const int input_width, __private const int out_height,        \
                     __private const int out_width) {                                        \
    const int cw = get_global_id(0);                                                         \
    const int bh = get_global_id(1);                                                         \
    DEAL_NON_UNIFORM_DIM2(cw, bh);                                                           \
    const int cb = cw / out_width;                                                           \
    const int w = cw % out_width;                                                            \
    const int n = bh / out_height;                                                           \
    const int h = bh % out_height;                                                           \
    write_imagef(output, (int2)(cw, bh), value);                                             \
  }

#define UPSAMPLE_KERNEL_3D(name, value)                                                      \
  __kernel void name(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,                        \
                     __write_only image2d_t output, __private const float height_scale,      \
                     __private const float width_scale, __private const int input_height,    \
                     __private const int input_width, __private const int out_height) {      \
    const int w = get_global_id(0);                                                          \
    const int cb = get_global_id(1);                                                         \
    const int bh = get_global_id(2);                                                         \
    DEAL_NON_UNIFORM_DIM3(w, cb, bh);                                                        \
    const int n = bh / out_height;                                                           \
    const int h = bh % out_height;                                                           \
    write_imagef(output, (int2)(cb * global_size_dim0 + w, bh), value);                      \
  }

UPSAMPLE_KERNEL_2D(Nearest, UPSAMPLE_NEAREST)
UPSAMPLE_KERNEL_2D(Bilinear, UPSAMPLE_BILINEAR)
UPSAMPLE_KERNEL_2D(BilinearAlignCorners, UPSAMPLE_BILINEAR_ALIGN_CORNERS)
UPSAMPLE_KERNEL_2D(Cubic, UPSAMPLE_CUBIC)
UPSAMPLE_KERNEL_2D(CubicAlignCorners, UPSAMPLE_CUBIC_ALIGN_CORNERS)
UPSAMPLE_KERNEL_3D(NearestGS3D, UPSAMPLE_NEAREST)
UPSAMPLE_KERNEL_3D(BilinearGS3D, UPSAMPLE_BILINEAR)
UPSAMPLE_KERNEL_3D(BilinearAlignCornersGS3D, UPSAMPLE_BILINEAR_ALIGN_CORNERS)
UPSAMPLE_KERNEL_3D(CubicGS3D, UPSAMPLE_CUBIC)
UPSAMPLE_KERNEL_3D(CubicAlignCornersGS3D, UPSAMPLE_CUBIC_ALIGN_CORNERS)
