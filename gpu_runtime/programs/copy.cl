// Region copies between NHC4W4 images and strided buffers, cropping, and a
// border around an image. Positions are int4 (n, c, h, w); in image positions
// c counts channel blocks, in buffer positions channels. Extents are int2
// (W, H).

// The pixel of position p of an NHC4W4 tensor with extents wh.
inline int2 PixelOf(int4 p, int2 wh) {
  return (int2)(p.w + p.y * wh.x, p.x * wh.y + p.z);
}

inline int BufferIndex(int4 p, int4 stride) {
  return p.x * stride.x + p.y * stride.y + p.z * stride.z + p.w * stride.w;
}

__kernel void CopyImage(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                        __write_only image2d_t output, __private const int4 input_offset,
                        __private const int4 output_offset, __private const int2 input_wh,
                        __private const int2 output_wh, __private const int2 wh) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int4 p = (int4)(y / wh.y, x / wh.x, y % wh.y, x % wh.x);
  const FLOAT4 value = RI_F(input, SAMPLER, PixelOf(input_offset + p, input_wh));
  WI_F(output, PixelOf(output_offset + p, output_wh), value);
}

__kernel void Crop(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __write_only image2d_t output,
                   __private const int start_x, __private const int start_y,
                   __private const int crop_width, __private const int crop_height,
                   __private const int src_width, __private const int src_height) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int n = y / crop_height;
  const int h = y % crop_height;
  const FLOAT4 value =
      RI_F(input, SAMPLER, (int2)(x + start_x, n * src_height + h + start_y));
  WI_F(output, (int2)(x, y), value);
}

// Output columns are w major, channel block minor.
__kernel void CopyMakeBorder(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                             __write_only image2d_t output, __private const int top,
                             __private const int left, __private const int src_width,
                             __private const int src_height, __private const int src_channel_blocks,
                             __private const int dst_height, __private const float border_val) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int n = y / dst_height;
  const int h = y % dst_height;
  const int w = x / src_channel_blocks;
  const int b = x % src_channel_blocks;
  const int w_in = w - left;
  const int h_in = h - top;
  FLOAT4 value = (FLOAT4)((FLOAT)border_val);
  if (w_in >= 0 && w_in < src_width && h_in >= 0 && h_in < src_height) {
    value = RI_F(input, SAMPLER, (int2)(b * src_width + w_in, n * src_height + h_in));
  }
  WI_F(output, (int2)(x, y), value);
}

__kernel void CopyBuffer(GLOBAL_SIZE_2_DIMS __global const FLOAT* input, __global FLOAT* output,
                         __private const int4 input_offset, __private const int4 output_offset,
                         __private const int4 input_stride, __private const int4 output_stride,
                         __private const int2 wh) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int4 p = (int4)(y / wh.y, x / wh.x, y % wh.y, x % wh.x);
  output[BufferIndex(output_offset + p, output_stride)] =
      input[BufferIndex(input_offset + p, input_stride)];
}

// output_size holds (unused, C, H, W) of the buffer tensor.
__kernel void CopyImageToBuffer(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                __global FLOAT* output, __private const int4 input_offset,
                                __private const int4 output_offset, __private const int2 input_wh,
                                __private const int4 output_stride,
                                __private const int4 output_size) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int channels = output_size.y;
  const int4 p = (int4)(y / output_size.z, x / output_size.w, y % output_size.z, x % output_size.w);
  const int4 q = (int4)(p.x, p.y << 2, p.z, p.w);
  const FLOAT4 value = RI_F(input, SAMPLER, PixelOf(input_offset + p, input_wh));
  const int base = BufferIndex(output_offset + q, output_stride);
  const int first = output_offset.y + (p.y << 2);
  output[base] = value.x;
  if (first + 1 < channels) {
    output[base + output_stride.y] = value.y;
  }
  if (first + 2 < channels) {
    output[base + 2 * output_stride.y] = value.z;
  }
  if (first + 3 < channels) {
    output[base + 3 * output_stride.y] = value.w;
  }
}

// A block running past the buffer repeats its element at buffer_end.
__kernel void CopyBufferToImage(GLOBAL_SIZE_2_DIMS __global FLOAT* input,
                                __write_only image2d_t output, __private const int4 input_offset,
                                __private const int4 output_offset,
                                __private const int4 input_stride, __private const int2 output_wh,
                                __private const int2 wh, __private const int buffer_end) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int4 p = (int4)(y / wh.y, x / wh.x, y % wh.y, x % wh.x);
  const int4 q = (int4)(p.x, p.y << 2, p.z, p.w);
  const int base = BufferIndex(input_offset + q, input_stride);
  const FLOAT4 value = (FLOAT4)(input[base], input[clamp(base + input_stride.y, 0, buffer_end)],
                                input[clamp(base + 2 * input_stride.y, 0, buffer_end)],
                                input[clamp(base + 3 * input_stride.y, 0, buffer_end)]);
  WI_F(output, PixelOf(output_offset + p, output_wh), value);
}
