// Host-layout buffers (activations, weights, per-channel arguments) to RGBA
// images. The work item is one output pixel; lanes past an extent are 0.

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

// output_wh holds (H, W); channel_up_4 is the number of channel blocks.
__kernel void NC4HW4BufferToImage(GLOBAL_SIZE_2_DIMS __global const float* input,
                                  __private const int2 output_wh, __private const int channel_up_4,
                                  __write_only image2d_t output) {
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
  write_imagef(output, (int2)(x, y), vload4(offset, input));
}

__kernel void NCHWBufferToImage(GLOBAL_SIZE_2_DIMS __global const float* input,
                                __private const int height, __private const int width,
                                __private const int channels, __write_only image2d_t output) {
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
    values[k] = input[offset + k * plane];
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

__kernel void NCHWBufferToImageFLOAT(GLOBAL_SIZE_2_DIMS __global const FLOAT* input,
                                     __private const int height, __private const int width,
                                     __private const int channels, __write_only image2d_t output) {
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
  FLOAT values[4] = {0, 0, 0, 0};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[offset + k * plane];
  }
  WI_F(output, (int2)(x, y), (FLOAT4)(values[0], values[1], values[2], values[3]));
}

__kernel void NHWCBufferToImage(GLOBAL_SIZE_2_DIMS __global const float* input,
                                __private const int height, __private const int width,
                                __private const int channels, __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const int offset = ((n * height + h) * width + w) * channels + c0;
  const int remain = min(channels - c0, 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[offset + k];
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

__kernel void NHWCBufferToImageFLOAT(GLOBAL_SIZE_2_DIMS __global const FLOAT* input,
                                     __private const int height, __private const int width,
                                     __private const int channels, __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int w = x % width;
  const int c0 = (x / width) << 2;
  const int n = y / height;
  const int h = y % height;
  const int offset = ((n * height + h) * width + w) * channels + c0;
  const int remain = min(channels - c0, 4);
  FLOAT values[4] = {0, 0, 0, 0};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[offset + k];
  }
  WI_F(output, (int2)(x, y), (FLOAT4)(values[0], values[1], values[2], values[3]));
}

// OIHW weights to an image of width I and height ceil4(O) * KH * KW;
// kernel_wh.y is KW.
__kernel void Conv2DFilterBufferToImage(GLOBAL_SIZE_2_DIMS __global const float* input,
                                        __private const int output_channel,
                                        __private const int2 kernel_wh,
                                        __private const int ic_h_w_size,
                                        __private const int height_width_size,
                                        __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int o0 = (y / height_width_size) << 2;
  const int position = y % height_width_size;
  const int kh = position / kernel_wh.y;
  const int kw = position % kernel_wh.y;
  const int offset = o0 * ic_h_w_size + x * height_width_size + kh * kernel_wh.y + kw;
  const int remain = min(output_channel - o0, 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[offset + k * ic_h_w_size];
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

// Depthwise weights (M, I, KH, KW); only a multiplier M of 1 is converted,
// other multipliers give zeros.
__kernel void DWFilterBufferToImage(GLOBAL_SIZE_2_DIMS __global const float* input,
                                    __private const int4 kernel_shape,
                                    __private const int height_width_size,
                                    __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  if (kernel_shape.x == 1) {
    const int c0 = y << 2;
    const int kh = x / kernel_shape.w;
    const int kw = x % kernel_shape.w;
    const int offset = (c0 * kernel_shape.z + kh) * kernel_shape.w + kw;
    const int remain = min(kernel_shape.y - c0, 4);
    for (int k = 0; k < remain; ++k) {
      values[k] = input[offset + k * height_width_size];
    }
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

// Work size {ceil4(count), rows}: every row gets the same values.
__kernel void ArgBufferToImage(GLOBAL_SIZE_2_DIMS __global const float* input,
                               __private const int count, __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int remain = min(count - (x << 2), 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[(x << 2) + k];
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

// LSTM weights D x 4Hd x Ww: x covers D * 4 * ceil4(Hd), y covers Ww.
__kernel void LstmFilterBufferToImage(GLOBAL_SIZE_2_DIMS __global const float* input,
                                      __private const int num_directions,
                                      __private const int hidden_size,
                                      __private const int weights_width,
                                      __private const int hidden_updiv_4_size,
                                      __private const int hidden_mul_4_size,
                                      __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int j = x % hidden_updiv_4_size;
  const int gate = (x / hidden_updiv_4_size) % 4;
  const int direction = (x / hidden_updiv_4_size) / 4;
  const int row = direction * hidden_mul_4_size + gate * hidden_size + (j << 2);
  const int remain = min(hidden_size - (j << 2), 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[(row + k) * weights_width + y];
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

// LSTM biases D x 8Hd: x covers 8 * ceil4(Hd), y is the direction.
__kernel void LstmBiasBufferToImage(GLOBAL_SIZE_2_DIMS __global const float* input,
                                    __private const int num_directions,
                                    __private const int hidden_size,
                                    __private const int hidden_updiv_4_size,
                                    __private const int hidden_mul_8_size,
                                    __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int j = x % hidden_updiv_4_size;
  const int gate = x / hidden_updiv_4_size;
  const int offset = y * hidden_mul_8_size + gate * hidden_size + (j << 2);
  const int remain = min(hidden_size - (j << 2), 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[offset + k];
  }
  write_imagef(output, (int2)(x, y), (float4)(values[0], values[1], values[2], values[3]));
}

__kernel void RGBABufferToImage(GLOBAL_SIZE_2_DIMS __global const uchar* input,
                                __write_only image2d_t output, __private const int height,
                                __private const int width, __private const float4 scale,
                                __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const float4 value = SCALE_BIAS(convert_float4(vload4(y * width + x, input)));
  write_imagef(output, (int2)(x, y), SWAP_RB_OF(value));
}

// NV21 to RGB as ConvertFromNNV21 computes it (scale and bias, then the swap).
__kernel void NV21ToImage(GLOBAL_SIZE_2_DIMS __global const uchar* input,
                          __write_only image2d_t output, __private const int height,
                          __private const int width, __private const float4 scale,
                          __private const float4 bias) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int luma = input[y * width + x];
  const int chroma = width * height + (y >> 1) * width + (x & ~1);
  const int v = input[chroma] - 128;
  const int u = input[chroma + 1] - 128;
  const int r = clamp(luma + v + ((v * 103) >> 8), 0, 255);
  const int g = clamp(luma - ((u * 88) >> 8) - ((v * 183) >> 8), 0, 255);
  const int b = clamp(luma + u + ((u * 198) >> 8), 0, 255);
  const float4 value = SCALE_BIAS((float4)((float)r, (float)g, (float)b, 0.f));
  write_imagef(output, (int2)(x, y), SWAP_RB_OF(value));
}
