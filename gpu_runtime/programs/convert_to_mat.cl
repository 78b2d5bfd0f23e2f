// Blob (image or half/float buffer) to host mat layouts. The work item is one
// pixel of the blob's NHC4W4 image unless a kernel says otherwise.

#ifdef SWAP_RB
#define SWAP_RB_OF(v) ((v).zyxw)
#else
#define SWAP_RB_OF(v) (v)
#endif

__kernel void ConvertToNCHW(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __global float* output,
                            __private const int height, __private const int width,
                            __private const int channels, __global const float* scale,
                            __global const float* bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const float4 pixel = read_imagef(input, SAMPLER, (int2)(x, y));
  const float values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  const int plane = height * width;
  const int offset = ((n * channels + c0) * height + h) * width + w;
  const int remain = min(channels - c0, 4);
  for (int k = 0; k < remain; ++k) {
    float value = values[k];
#ifdef ENABLE_SCALE_BIAS
    value = value * scale[c0 + k] + bias[c0 + k];
#endif
    output[offset + k * plane] = value;
  }
}

__kernel void IntBlobConvertToNCHW(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                   __global float* output, __private const int height,
                                   __private const int width, __private const int channels,
                                   __global const float* scale, __global const float* bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const float4 pixel = convert_float4(read_imagei(input, SAMPLER, (int2)(x, y)));
  const float values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  const int plane = height * width;
  const int offset = ((n * channels + c0) * height + h) * width + w;
  const int remain = min(channels - c0, 4);
  for (int k = 0; k < remain; ++k) {
    float value = values[k];
#ifdef ENABLE_SCALE_BIAS
    value = value * scale[c0 + k] + bias[c0 + k];
#endif
    output[offset + k * plane] = value;
  }
}

__kernel void IntBlobConvertToNCINT32(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                      __global int* output, __private const int height,
                                      __private const int width, __private const int channels,
                                      __global const float* scale, __global const float* bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const int4 pixel = read_imagei(input, SAMPLER, (int2)(x, y));
  const int values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  const int plane = height * width;
  const int offset = ((n * channels + c0) * height + h) * width + w;
  const int remain = min(channels - c0, 4);
  for (int k = 0; k < remain; ++k) {
    output[offset + k * plane] = values[k];
  }
}

// Work size {H * W, N * C}.
__kernel void NCHWBlobConvertToNCHW(GLOBAL_SIZE_2_DIMS __global const FLOAT* input,
                                    __global float* output, __private const int channels,
                                    __global const float* scale, __global const float* bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int index = y * global_size_dim0 + x;
  float value = (float)input[index];
#ifdef ENABLE_SCALE_BIAS
  value = value * scale[y % channels] + bias[y % channels];
#endif
  output[index] = value;
}

// Work size: the CNH4 image {ceil4(H), C * N}.
__kernel void CNH4BlobConvertToNCHW(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                    __global float* output, __private const int height,
                                    __private const int batch, __private const int channels,
                                    __global const float* scale, __global const float* bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int n = y % batch;
  const int c = y / batch;
  const float4 pixel = read_imagef(input, SAMPLER, (int2)(x, y));
  const float values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  const int offset = (n * channels + c) * height + (x << 2);
  const int remain = min(height - (x << 2), 4);
  for (int k = 0; k < remain; ++k) {
    output[offset + k] = values[k];
  }
}

// The 8-bit kernels serve blobs of at most four channels: the image column is w.
__kernel void ConvertToN8UC4(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __global uchar* output,
                             __private const int height, __private const int width,
                             __private const float4 scale, __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  float4 value = read_imagef(input, SAMPLER, (int2)(x, y));
#ifdef ENABLE_SCALE_BIAS
  value = value * scale + bias;
#endif
  const uchar4 bytes = SWAP_RB_OF(convert_uchar4_sat(value));
  vstore4(bytes, y * width + x, output);
}

__kernel void ConvertToN8UC3(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __global uchar* output,
                             __private const int height, __private const int width,
                             __private const float4 scale, __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  float4 value = read_imagef(input, SAMPLER, (int2)(x, y));
#ifdef ENABLE_SCALE_BIAS
  value = value * scale + bias;
#endif
  const uchar4 bytes = SWAP_RB_OF(convert_uchar4_sat(value));
  vstore3(bytes.xyz, y * width + x, output);
}

__kernel void ConvertToNGray(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __global uchar* output,
                             __private const int height, __private const int width,
                             __private const float4 scale, __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  float4 value = read_imagef(input, SAMPLER, (int2)(x, y));
#ifdef ENABLE_SCALE_BIAS
  value = value * scale + bias;
#endif
  output[y * width + x] = convert_uchar_sat(value.x);
}

__kernel void ConvertToN32FC4Image(GLOBAL_SIZE_2_DIMS __write_only image2d_t output,
                                   __read_only image2d_t input, __private const float4 scale,
                                   __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  float4 value = read_imagef(input, SAMPLER, (int2)(x, y));
#ifdef ENABLE_SCALE_BIAS
  value = value * scale + bias;
#endif
  write_imagef(output, (int2)(x, y), SWAP_RB_OF(value));
}

__kernel void CopyToN8UC3(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __global uchar* output,
                          __private const int height, __private const int width) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const uchar4 bytes = convert_uchar4_sat(read_imagef(input, SAMPLER, (int2)(x, y)));
  vstore3(bytes.xyz, y * width + x, output);
}

__kernel void CopyToN8UC4(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __global uchar* output,
                          __private const int height, __private const int width) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const uchar4 bytes = convert_uchar4_sat(read_imagef(input, SAMPLER, (int2)(x, y)));
  vstore4(bytes, y * width + x, output);
}
