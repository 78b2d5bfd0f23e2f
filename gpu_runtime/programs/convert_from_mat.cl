// Host mat layouts to the blob's image. The work item is one pixel of the
// blob's NHC4W4 image (its CNH4 image where said); every pixel is written
// whole.

#ifdef SWAP_RB
#define SWAP_RB_OF(v) ((v).zyxw)
#else
#define SWAP_RB_OF(v) (v)
#endif

#ifdef ENABLE_SCALE_BIAS
#define SCALE_BIAS(v) ((v) * scale + bias)
#else
#define SCALE_BIAS(v) (v)
#endif

__kernel void ConvertFromNCHW(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                              __global const float* input, __private const int height,
                              __private const int width, __private const int channels,
                              __global const float* scale, __global const float* bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const int plane = height * width;
  const int offset = ((n * channels + c0) * height + h) * width + w;
  const int remain = min(channels - c0, 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    float value = input[offset + k * plane];
#ifdef ENABLE_SCALE_BIAS
    value = value * scale[c0 + k] + bias[c0 + k];
#endif
    values[k] = value;
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

__kernel void IntBlobConvertFromNCINT32(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                                        __global const int* input, __private const int height,
                                        __private const int width, __private const int channels,
                                        __global const float* scale, __global const float* bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const int plane = height * width;
  const int offset = ((n * channels + c0) * height + h) * width + w;
  const int remain = min(channels - c0, 4);
  int values[4] = {0, 0, 0, 0};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[offset + k * plane];
  }
  write_imagei(output, (int2)(x, y), (int4)(values[0], values[1], values[2], values[3]));
}

// Work size: the CNH4 image {ceil4(H), C * N}.
__kernel void CNH4BlobConvertFromNCHW(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                                      __global const float* input, __private const int height,
                                      __private const int batch, __private const int channels,
                                      __global const float* scale, __global const float* bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int n = y % batch;
  const int c = y / batch;
  const int offset = (n * channels + c) * height + (x << 2);
  const int remain = min(height - (x << 2), 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[offset + k];
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

// The 8-bit and NV21 kernels serve blobs of at most four channels: the image
// column is w, the row n * H + h.
__kernel void ConvertFromN8UC4(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                               __global const uchar* input, __private const int height,
                               __private const int width, __private const int channels,
                               __private const float4 scale, __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  float4 value = convert_float4(vload4(y * width + x, input));
  if (channels == 3) {
    value.w = 0.f;
  }
  value = SWAP_RB_OF(value);
  write_imagef(output, (int2)(x, y), SCALE_BIAS(value));
}

__kernel void ConvertFromN8UC3(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                               __global const uchar* input, __private const int height,
                               __private const int width, __private const float4 scale,
                               __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const float3 bytes = convert_float3(vload3(y * width + x, input));
  float4 value = (float4)(bytes, 0.f);
  value = SWAP_RB_OF(value);
  write_imagef(output, (int2)(x, y), SCALE_BIAS(value));
}

__kernel void ConvertFromNGray(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                               __global const uchar* input, __private const int height,
                               __private const int width, __private const float4 scale,
                               __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const float4 value = (float4)((float)input[y * width + x], 0.f, 0.f, 0.f);
  write_imagef(output, (int2)(x, y), SCALE_BIAS(value));
}

// NV21 (a Y plane, then V and U interleaved at half resolution) to RGB with
// integer arithmetic; all image rows are one picture (N = 1).
inline float4 Nv21Pixel(__global const uchar* input, int x, int y, int height, int width) {
  const int luma = input[y * width + x];
  const int chroma = width * height + (y >> 1) * width + (x & ~1);
  const int v = input[chroma] - 128;
  const int u = input[chroma + 1] - 128;
  const int r = clamp(luma + v + ((v * 103) >> 8), 0, 255);
  const int g = clamp(luma - ((u * 88) >> 8) - ((v * 183) >> 8), 0, 255);
  const int b = clamp(luma + u + ((u * 198) >> 8), 0, 255);
  return (float4)((float)r, (float)g, (float)b, 0.f);
}

__kernel void ConvertFromNNV21(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                               __global const uchar* input, __private const int height,
                               __private const int width, __private const float4 scale,
                               __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const float4 value = SCALE_BIAS(Nv21Pixel(input, x, y, height, width));
  write_imagef(output, (int2)(x, y), SWAP_RB_OF(value));
}

__kernel void ConvertFromN32FC4Image(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                     __write_only image2d_t output, __private const int channels,
                                     __private const float4 scale, __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  float4 value = read_imagef(input, SAMPLER, (int2)(x, y));
  if (channels == 3) {
    value.w = 0.f;
  }
  value = SWAP_RB_OF(value);
  write_imagef(output, (int2)(x, y), SCALE_BIAS(value));
}

__kernel void CopyFromN8UC3(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                            __global const uchar* input, __private const int height,
                            __private const int width) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const float3 bytes = convert_float3(vload3(y * width + x, input));
  write_imagef(output, (int2)(x, y), (float4)(bytes, 0.f));
}

__kernel void CopyFromN8UC4(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                            __global const uchar* input, __private const int height,
                            __private const int width) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  write_imagef(output, (int2)(x, y), convert_float4(vload4(y * width + x, input)));
}
