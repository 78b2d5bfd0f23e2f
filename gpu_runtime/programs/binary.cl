// Two-operand element-wise kernels: OPERATOR is an expression over in0 and in1
// given at build time (e.g. in0-in1). Grid (out cw, out bh).

__kernel void BinaryElementWise(GLOBAL_SIZE_2_DIMS __read_only image2d_t input0,
                                __read_only image2d_t input1, __write_only image2d_t output) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const FLOAT4 in0 = RI_F(input0, SAMPLER, (int2)(cw, bh));
  const FLOAT4 in1 = RI_F(input1, SAMPLER, (int2)(cw, bh));
  WI_F(output, (int2)(cw, bh), OPERATOR);
}

__kernel void BinarySingle(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                           __read_only image2d_t param, __write_only image2d_t output) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const FLOAT4 in0 = RI_F(input, SAMPLER, (int2)(cw, bh));
  const FLOAT4 in1 = (FLOAT4)(RI_F(param, SAMPLER, (int2)(0, 0)).x);
  WI_F(output, (int2)(cw, bh), OPERATOR);
}

// One parameter pixel per channel block (and param batch); the output's
// components past `channels` in the last block are 0, whatever the operation
// makes of the operands' spare lanes (Div: 0/0).
__kernel void BinaryChannel(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                            __read_only image2d_t param, __private const int height,
                            __private const int width, __private const int param_batch,
                            __private const int channels, __write_only image2d_t output) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const int cb = cw / width;
  const FLOAT4 in0 = RI_F(input, SAMPLER, (int2)(cw, bh));
  const FLOAT4 in1 = RI_F(param, SAMPLER, (int2)(cb, (bh / height) % param_batch));
  FLOAT4 out = OPERATOR;
  const int remain = channels - (cb << 2);
  if (remain == 3) {
    out.w = 0;
  } else if (remain == 2) {
    out.z = 0;
    out.w = 0;
  } else if (remain == 1) {
    out.y = 0;
    out.z = 0;
    out.w = 0;
  }
  WI_F(output, (int2)(cw, bh), out);
}

__kernel void BinaryWidth(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                          __read_only image2d_t param, __private const int height,
                          __private const int width, __private const int param_batch,
                          __write_only image2d_t output) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const FLOAT4 in0 = RI_F(input, SAMPLER, (int2)(cw, bh));
  const FLOAT4 in1 =
      (FLOAT4)(RI_F(param, SAMPLER, (int2)(cw % width, (bh / height) % param_batch)).x);
  WI_F(output, (int2)(cw, bh), OPERATOR);
}

__kernel void BinaryCHW(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                        __read_only image2d_t param, __private const int height,
                        __private const int width, __private const int param_batch,
                        __write_only image2d_t output) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const FLOAT4 in0 = RI_F(input, SAMPLER, (int2)(cw, bh));
  const FLOAT4 in1 =
      RI_F(param, SAMPLER, (int2)(cw, bh % height + ((bh / height) % param_batch) * height));
  WI_F(output, (int2)(cw, bh), OPERATOR);
}

__kernel void BinaryHW(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                       __read_only image2d_t param, __private const int height,
                       __private const int width, __private const int param_batch,
                       __write_only image2d_t output) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const FLOAT4 in0 = RI_F(input, SAMPLER, (int2)(cw, bh));
  const FLOAT4 in1 = (FLOAT4)(RI_F(param, SAMPLER, (int2)(cw % width, bh % height +
                                                                 ((bh / height) % param_batch) *
                                                                     height))
                                  .x);
  WI_F(output, (int2)(cw, bh), OPERATOR);
}

// An extent of 1 in n, h or w pins that index to 0; the channel block is
// clamped to the input's last block; a channel extent of 1 is spread over all
// four components.
inline FLOAT4 BroadcastRead(__read_only image2d_t input, int4 shape, int blocks, int n, int cb,
                            int h, int w) {
  const int in_n = shape.x == 1 ? 0 : n;
  const int in_h = shape.z == 1 ? 0 : h;
  const int in_w = shape.w == 1 ? 0 : w;
  const int in_cb = min(cb, blocks - 1);
  FLOAT4 value = RI_F(input, SAMPLER, (int2)(in_cb * shape.w + in_w, in_n * shape.z + in_h));
  if (shape.y == 1) {
    value = (FLOAT4)(value.x);
  }
  return value;
}

__kernel void BinaryBroadcast(GLOBAL_SIZE_2_DIMS __read_only image2d_t input0,
                              __read_only image2d_t input1, __private const int4 output_shape,
                              __private const int4 input0_shape, __private const int4 input1_shape,
                              __private const int input0_c_4_blocks,
                              __private const int input1_c_4_blocks,
                              __write_only image2d_t output) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const int cb = cw / output_shape.w;
  const int w = cw % output_shape.w;
  const int n = bh / output_shape.z;
  const int h = bh % output_shape.z;
  const FLOAT4 in0 = BroadcastRead(input0, input0_shape, input0_c_4_blocks, n, cb, h, w);
  const FLOAT4 in1 = BroadcastRead(input1, input1_shape, input1_c_4_blocks, n, cb, h, w);
  WI_F(output, (int2)(cw, bh), OPERATOR);
}

inline FLOAT4 BroadcastRead5D(__read_only image2d_t input, shape_5d shape, int blocks, int n,
                              int cb, int i2, int i3, int i4) {
  const int in_n = shape.data[0] == 1 ? 0 : n;
  const int in_2 = shape.data[2] == 1 ? 0 : i2;
  const int in_3 = shape.data[3] == 1 ? 0 : i3;
  const int in_4 = shape.data[4] == 1 ? 0 : i4;
  const int in_cb = min(cb, blocks - 1);
  FLOAT4 value = RI_F(input, SAMPLER,
                      (int2)(in_cb * shape.data[4] + in_4,
                             (in_n * shape.data[2] + in_2) * shape.data[3] + in_3));
  if (shape.data[1] == 1) {
    value = (FLOAT4)(value.x);
  }
  return value;
}

// 5-D shapes {n, c, d2, d3, d4}: dimension 0 is cb * d4 + i4, dimension 1 is
// n * d2 * d3 + i2 * d3 + i3.
__kernel void BinaryBroadcast5D(GLOBAL_SIZE_2_DIMS __read_only image2d_t input0,
                                __read_only image2d_t input1, __private const shape_5d output_shape,
                                __private const shape_5d input0_shape,
                                __private const shape_5d input1_shape,
                                __private const int input0_c_4_blocks,
                                __private const int input1_c_4_blocks,
                                __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int d2 = output_shape.data[2];
  const int d3 = output_shape.data[3];
  const int d4 = output_shape.data[4];
  const int cb = x / d4;
  const int i4 = x % d4;
  const int n = y / (d2 * d3);
  const int i2 = (y / d3) % d2;
  const int i3 = y % d3;
  const FLOAT4 in0 = BroadcastRead5D(input0, input0_shape, input0_c_4_blocks, n, cb, i2, i3, i4);
  const FLOAT4 in1 = BroadcastRead5D(input1, input1_shape, input1_c_4_blocks, n, cb, i2, i3, i4);
  WI_F(output, (int2)(x, y), OPERATOR);
}
