// Channel concatenation of two inputs. Grid (channel block, w, n * H + h);
// width = global_size_dim1.

// The first input's channel count is a multiple of 4.
__kernel void ConcatChannel4X(GLOBAL_SIZE_3_DIMS __read_only image2d_t input0,
                              __read_only image2d_t input1, __private const int input0_channel,
                              __private const int output_channel, __write_only image2d_t output) {
  const int cb = get_global_id(0);
  const int w = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(cb, w, bh);
  const int width = global_size_dim1;
  const int blocks0 = input0_channel >> 2;
  FLOAT4 value;
  if (cb < blocks0) {
    value = RI_F(input0, SAMPLER, (int2)(cb * width + w, bh));
  } else {
    value = RI_F(input1, SAMPLER, (int2)((cb - blocks0) * width + w, bh));
  }
  WI_F(output, (int2)(cb * width + w, bh), value);
}

#ifndef CHANNEL0_MOD_4
#define CHANNEL0_MOD_4 3
#endif

// The first input's channel count c0 is not a multiple of 4: the block that
// straddles both inputs takes CHANNEL0_MOD_4 components from input0, and
// input1's blocks are shifted by that many components.
__kernel void ConcatChannel(GLOBAL_SIZE_3_DIMS __read_only image2d_t input0,
                            __read_only image2d_t input1, __private const int input0_channel,
                            __private const int output_channel, __write_only image2d_t output) {
  const int cb = get_global_id(0);
  const int w = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(cb, w, bh);
  const int width = global_size_dim1;
  const int blocks0 = (input0_channel + 3) >> 2;
  const int input1_channel = output_channel - input0_channel;
  FLOAT4 value;
  if (cb < blocks0 - 1) {
    value = RI_F(input0, SAMPLER, (int2)(cb * width + w, bh));
  } else if (cb == blocks0 - 1) {
    const FLOAT4 a = RI_F(input0, SAMPLER, (int2)(cb * width + w, bh));
    const FLOAT4 b = RI_F(input1, SAMPLER, (int2)(w, bh));
#if CHANNEL0_MOD_4 == 1
    value = (FLOAT4)(a.x, b.x, b.y, b.z);
#elif CHANNEL0_MOD_4 == 2
    value = (FLOAT4)(a.x, a.y, b.x, b.y);
#else
    value = (FLOAT4)(a.x, a.y, a.z, b.x);
#endif
  } else {
    const int j = cb - blocks0;
    const FLOAT4 a = RI_F(input1, SAMPLER, (int2)(j * width + w, bh));
    FLOAT4 b = (FLOAT4)(0);
    if (((j + 1) << 2) < input1_channel) {
      b = RI_F(input1, SAMPLER, (int2)((j + 1) * width + w, bh));
    }
#if CHANNEL0_MOD_4 == 1
    value = (FLOAT4)(a.w, b.x, b.y, b.z);
#elif CHANNEL0_MOD_4 == 2
    value = (FLOAT4)(a.z, a.w, b.x, b.y);
#else
    value = (FLOAT4)(a.y, a.z, a.w, b.x);
#endif
  }
  WI_F(output, (int2)(cb * width + w, bh), value);
}
