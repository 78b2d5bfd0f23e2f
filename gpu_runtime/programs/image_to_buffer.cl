// RGBA images back to host-layout buffers; only existing elements are
// written. Images are read with SAMPLER.

#ifdef SWAP_RB
#define SWAP_RB_OF(v) ((v).zyxw)
#else
#define SWAP_RB_OF(v) (v)
#endif

#ifdef ENABLE_BUFFER_PRECISION_ADJUST
#define NCHW_OUTPUT_TYPE FLOAT
#define NCHW_OUTPUT_VECTOR FLOAT4
#define NCHW_READ RI_F
#else
#define NCHW_OUTPUT_TYPE float
#define NCHW_OUTPUT_VECTOR float4
#define NCHW_READ read_imagef
#endif

__kernel void ImageToNC4HW4Buffer(GLOBAL_SIZE_2_DIMS __global float* output,
                                  __private const int2 output_wh, __private const int channel_up_4,
                                  __read_only image2d_t input) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int height = output_wh.x;
  const int width = output_wh.y;
  const int b = x / width;
  const int w = x % width;
  const int n = y / height;
  const int h = y % height;
  const int offset = ((n * channel_up_4 + b) * height + h) * width + w;
  vstore4(read_imagef(input, SAMPLER, (int2)(x, y)), offset, output);
}

__kernel void ImageToNCHWBuffer(GLOBAL_SIZE_2_DIMS __global NCHW_OUTPUT_TYPE* output,
                                __private const int height, __private const int width,
                                __private const int channels, __read_only image2d_t input) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const NCHW_OUTPUT_VECTOR pixel = NCHW_READ(input, SAMPLER, (int2)(x, y));
  const NCHW_OUTPUT_TYPE values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  const int plane = height * width;
  const int offset = ((n * channels + c0) * height + h) * width + w;
  const int remain = min(channels - c0, 4);
  for (int k = 0; k < remain; ++k) {
    output[offset + k * plane] = values[k];
  }
}

__kernel void ImageToNCHWBufferFLOAT(GLOBAL_SIZE_2_DIMS __global FLOAT* output,
                                     __private const int height, __private const int width,
                                     __private const int channels, __read_only image2d_t input) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const FLOAT4 pixel = RI_F(input, SAMPLER, (int2)(x, y));
  const FLOAT values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  const int plane = height * width;
  const int offset = ((n * channels + c0) * height + h) * width + w;
  const int remain = min(channels - c0, 4);
  for (int k = 0; k < remain; ++k) {
    output[offset + k * plane] = values[k];
  }
}

__kernel void ImageToNHWCBuffer(GLOBAL_SIZE_2_DIMS __global float* output,
                                __private const int height, __private const int width,
                                __private const int channels, __read_only image2d_t input) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const float4 pixel = read_imagef(input, SAMPLER, (int2)(x, y));
  const int offset = ((n * height + h) * width + w) * channels + c0;
  const int remain = channels - c0;
  if (remain >= 4) {
    vstore4(pixel, 0, output + offset);
    return;
  }
  const float values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  for (int k = 0; k < remain; ++k) {
    output[offset + k] = values[k];
  }
}

__kernel void ImageToNHWCBufferFLOAT(GLOBAL_SIZE_2_DIMS __global FLOAT* output,
                                     __private const int height, __private const int width,
                                     __private const int channels, __read_only image2d_t input) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const FLOAT4 pixel = RI_F(input, SAMPLER, (int2)(x, y));
  const int offset = ((n * height + h) * width + w) * channels + c0;
  const int remain = channels - c0;
  if (remain >= 4) {
    vstore4(pixel, 0, output + offset);
    return;
  }
  const FLOAT values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  for (int k = 0; k < remain; ++k) {
    output[offset + k] = values[k];
  }
}

// The inverse of Conv2DFilterBufferToImage for output channels below
// output_channel.
__kernel void Conv2DFilterImageToBuffer(GLOBAL_SIZE_2_DIMS __global float* output,
                                        __private const int output_channel,
                                        __private const int2 kernel_wh,
                                        __private const int ic_h_w_size,
                                        __private const int height_width_size,
                                        __read_only image2d_t input) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int o0 = (y / height_width_size) << 2;
  const int position = y % height_width_size;
  const int kh = position / kernel_wh.y;
  const int kw = position % kernel_wh.y;
  const int offset = o0 * ic_h_w_size + x * height_width_size + kh * kernel_wh.y + kw;
  const float4 pixel = read_imagef(input, SAMPLER, (int2)(x, y));
  const float values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  const int remain = min(output_channel - o0, 4);
  for (int k = 0; k < remain; ++k) {
    output[offset + k * ic_h_w_size] = values[k];
  }
}

__kernel void ArgImageToBuffer(GLOBAL_SIZE_2_DIMS __global float* output, __private const int count,
                               __read_only image2d_t input) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const float4 pixel = read_imagef(input, SAMPLER, (int2)(x, y));
  const float values[4] = {pixel.x, pixel.y, pixel.z, pixel.w};
  const int remain = min(count - (x << 2), 4);
  for (int k = 0; k < remain; ++k) {
    output[(x << 2) + k] = values[k];
  }
}

__kernel void ImageToRGBABuffer(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                __global uchar* output, __private const int height,
                                __private const int width, __private const int channel_up_4,
                                __private const float4 scale, __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int b = x / width;
  const int w = x % width;
  float4 value = read_imagef(input, SAMPLER, (int2)(x, y));
#ifdef ENABLE_SCALE_BIAS
  value = value * scale + bias;
#endif
  const uchar4 bytes = SWAP_RB_OF(convert_uchar4_sat(value));
  vstore4(bytes, (y * width + w) * channel_up_4 + b, output);
}
