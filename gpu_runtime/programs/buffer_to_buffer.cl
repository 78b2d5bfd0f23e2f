// Host-layout weights and arguments to the packed buffers the kernels read,
// in the runtime's precision (FLOAT).

// OIHW weights to [O/4][KH][KW][Ip/4][4 input][4 output]: x is the output
// channel (up to a multiple of 4), y runs over Ip * KH * KW with Ip the padded
// input channel count; kernel_hw.y is KW.
__kernel void Conv2DFilterBufferToBuffer(GLOBAL_SIZE_2_DIMS __global const float* input,
                                         __private const int output_channel,
                                         __private const int input_channel,
                                         __private const int2 kernel_hw,
                                         __private const int h_w_size,
                                         __global FLOAT* output_ptr) {
  const int o = get_global_id(0);
  const int q = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(o, q);
  const int i = q / h_w_size;
  const int position = q % h_w_size;
  const int kh = position / kernel_hw.y;
  const int kw = position % kernel_hw.y;
  const int padded_inputs = global_size_dim1 / h_w_size;
  float value = 0.f;
  if (o < output_channel && i < input_channel) {
    value = input[(o * input_channel + i) * h_w_size + kh * kernel_hw.y + kw];
  }
  const int offset = (o / 4) * padded_inputs * h_w_size * 4 + kh * padded_inputs * kernel_hw.y * 4 +
                     kw * padded_inputs * 4 + (i / 4) * 16 + (i % 4) * 4 + (o % 4);
  output_ptr[offset] = (FLOAT)value;
}

// Depthwise weights (M, I, KH, KW) to [I/4][KH][KW][4]; only M = 1 is
// converted, nothing is written otherwise.
__kernel void DWFilterBufferToBuffer(GLOBAL_SIZE_2_DIMS __global const float* input,
                                     __private const int4 kernel_shape,
                                     __private const int height_width_size,
                                     __global FLOAT* output_ptr) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  if (kernel_shape.x != 1) {
    return;
  }
  const int c0 = y << 2;
  const int kh = x / kernel_shape.w;
  const int kw = x % kernel_shape.w;
  const int offset = (c0 * kernel_shape.z + kh) * kernel_shape.w + kw;
  const int remain = min(kernel_shape.y - c0, 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[offset + k * height_width_size];
  }
  const FLOAT4 packed = CONVERT_FLOAT4((float4)(values[0], values[1], values[2], values[3]));
  vstore4(packed, (y * kernel_shape.z + kh) * kernel_shape.w + kw, output_ptr);
}

// x covers ceil4(count); the output holds 4 * ceil4(count) elements.
__kernel void ArgBufferToBuffer(GLOBAL_SIZE_2_DIMS __global const float* input,
                                __private const int count, __global FLOAT* output_ptr) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int remain = min(count - (x << 2), 4);
  float values[4] = {0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < remain; ++k) {
    values[k] = input[(x << 2) + k];
  }
  vstore4(CONVERT_FLOAT4((float4)(values[0], values[1], values[2], values[3])), x, output_ptr);
}

__kernel void BufferToBuffer(GLOBAL_SIZE_1_DIMS __global const float* input,
                             __global FLOAT* output_ptr, __private const int src_offset,
                             __private const int dst_offset) {
  const int i = get_global_id(0);
  DEAL_NON_UNIFORM_DIM1(i);
  output_ptr[i + dst_offset] = (FLOAT)input[i + src_offset];
}
