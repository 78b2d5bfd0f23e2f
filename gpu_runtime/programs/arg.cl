// Arg-min and arg-max over one axis of an NHC4W4 image. The build defines
// BINARY_OPERATOR (MinOp or MaxOp) and OPERATOR (the running extreme of two
// FLOAT4 values, e.g. fmin or fmax). Indices are written as int4 with
// write_imagei; ties keep the earlier index.

#define MinOp <
#define MaxOp >

#define CALCULATE_GUARD(in, guard, idx) \
  if ((in)BINARY_OPERATOR(guard)) {     \
    guard = in;                         \
    result.x = idx;                     \
  }

// Per component: the index of the extreme of `element` against `running`.
inline int4 ArgStep(FLOAT4 element, FLOAT4 running, int4 index, int position) {
  if (element.x BINARY_OPERATOR running.x) {
    index.x = position;
  }
  if (element.y BINARY_OPERATOR running.y) {
    index.y = position;
  }
  if (element.z BINARY_OPERATOR running.z) {
    index.z = position;
  }
  if (element.w BINARY_OPERATOR running.w) {
    index.w = position;
  }
  return index;
}

__kernel void ArgOpN(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __write_only image2d_t output,
                     __private const int output_channel, __private const int output_height,
                     __private const int output_width, __private const int input_batch) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  FLOAT4 running = RI_F(input, SAMPLER, (int2)(x, y));
  int4 index = (int4)(0);
  for (int b = 1; b < input_batch; ++b) {
    const FLOAT4 element = RI_F(input, SAMPLER, (int2)(x, b * output_height + y));
    index = ArgStep(element, running, index, b);
    running = OPERATOR(running, element);
  }
  write_imagei(output, (int2)(x, y), index);
}

__kernel void ArgOpC(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __write_only image2d_t output,
                     __private const int output_batch, __private const int output_height,
                     __private const int output_width, __private const int input_channel,
                     __private const int input_channel_blocks) {
  const int w = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(w, y);
  int4 result = (int4)(0);
  FLOAT4 pixel = RI_F(input, SAMPLER, (int2)(w, y));
  FLOAT guard = pixel.x;
  for (int c = 1; c < input_channel; ++c) {
    if ((c & 3) == 0) {
      pixel = RI_F(input, SAMPLER, (int2)((c >> 2) * output_width + w, y));
    }
    const int lane = c & 3;
    const FLOAT value = lane == 0 ? pixel.x : lane == 1 ? pixel.y : lane == 2 ? pixel.z : pixel.w;
    CALCULATE_GUARD(value, guard, c);
  }
  write_imagei(output, (int2)(w, y), result);
}

__kernel void ArgOpH(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __write_only image2d_t output,
                     __private const int output_batch, __private const int output_channel,
                     __private const int output_width, __private const int input_height) {
  const int x = get_global_id(0);
  const int n = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, n);
  FLOAT4 running = RI_F(input, SAMPLER, (int2)(x, n * input_height));
  int4 index = (int4)(0);
  for (int h = 1; h < input_height; ++h) {
    const FLOAT4 element = RI_F(input, SAMPLER, (int2)(x, n * input_height + h));
    index = ArgStep(element, running, index, h);
    running = OPERATOR(running, element);
  }
  write_imagei(output, (int2)(x, n), index);
}

__kernel void ArgOpW(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __write_only image2d_t output,
                     __private const int output_batch, __private const int output_channel,
                     __private const int output_height, __private const int input_width) {
  const int b = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(b, y);
  FLOAT4 running = RI_F(input, SAMPLER, (int2)(b * input_width, y));
  int4 index = (int4)(0);
  for (int w = 1; w < input_width; ++w) {
    const FLOAT4 element = RI_F(input, SAMPLER, (int2)(b * input_width + w, y));
    index = ArgStep(element, running, index, w);
    running = OPERATOR(running, element);
  }
  write_imagei(output, (int2)(b, y), index);
}
