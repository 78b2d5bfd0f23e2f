// 1x1 convolution, stride 1 without pads, with weights and bias in plain
// buffers. FLOAT16 weight element ob * input_c_blocks + icb holds the four
// FLOAT4 weights of input channels 4 * icb .. 4 * icb + 3 (output channels
// 4 * ob .. in the lanes); the FLOAT form is the same bytes.

// Four columns of block ob; grid (ob * output_w_updiv_4 + wb, image row).
__kernel void Conv2D1x1_S1_MIX(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                               __global const FLOAT16* weights_ptr,
                               __global const FLOAT4* bias_ptr, __write_only image2d_t output,
                               __private const int2 wh, __private const int input_c_blocks,
                               __private const int output_w_updiv_4,
                               __private const int activation_type,
                               __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
  const int ob = index / output_w_updiv_4;
  const int wb = index % output_w_updiv_4;
  FLOAT4 out0 = bias_ptr[ob];
  FLOAT4 out1 = out0;
  FLOAT4 out2 = out0;
  FLOAT4 out3 = out0;
  int in_width0 = wb * 4;
  int in_width1 = in_width0 + 1;
  int in_width2 = in_width0 + 2;
  int in_width3 = in_width0 + 3;
  in_width0 = in_width0 >= wh.x ? INT_MIN : in_width0;
  in_width1 = in_width1 >= wh.x ? INT_MIN : in_width1;
  in_width2 = in_width2 >= wh.x ? INT_MIN : in_width2;
  in_width3 = in_width3 >= wh.x ? INT_MIN : in_width3;
  FLOAT4 in0, in1, in2, in3;
  int column_base = 0;
  __global const FLOAT16* block_weights = weights_ptr + ob * input_c_blocks;
  for (int icb = 0; icb < input_c_blocks; ++icb) {
    const FLOAT16 weights = block_weights[icb];
    in0 = RI_F(input, SAMPLER, (int2)(column_base + in_width0, bh));
    in1 = RI_F(input, SAMPLER, (int2)(column_base + in_width1, bh));
    in2 = RI_F(input, SAMPLER, (int2)(column_base + in_width2, bh));
    in3 = RI_F(input, SAMPLER, (int2)(column_base + in_width3, bh));
    CALCULATE_VEC16_OUTPUT(0);
    CALCULATE_VEC16_OUTPUT(1);
    CALCULATE_VEC16_OUTPUT(2);
    CALCULATE_VEC16_OUTPUT(3);
    column_base += wh.x;
  }
  out0 = ActivationProcess(out0, activation_type, activation_alpha);
  out1 = ActivationProcess(out1, activation_type, activation_alpha);
  out2 = ActivationProcess(out2, activation_type, activation_alpha);
  out3 = ActivationProcess(out3, activation_type, activation_alpha);
  WriteOutputAntiOutOfBounds(output, out0, out1, out2, out3, ob * wh.x + wb * 4, bh,
                             wh.x - wb * 4);
}

// Two output blocks a work item; grid (slice * out_width_blocks + wb, image
// row). A second block past the last one reads no weights (zero) and the
// first block's bias, and is not written.
__kernel void Conv2D1x1_S1_MIX_CB2(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                   __global const FLOAT* weights_ptr,
                                   __global const FLOAT* bias_ptr, __write_only image2d_t output,
                                   __private const int2 wh, __private const int input_c_blocks,
                                   __private const int out_channel_block_length,
                                   __private const int out_width_blocks,
                                   __private const int activation_type,
                                   __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
  const int ob = (index / out_width_blocks) * 2;
  const int wb = index % out_width_blocks;
  const bool second = ob + 1 < out_channel_block_length;
  FLOAT4 out_w0_s0 = vload4(ob, bias_ptr);
  FLOAT4 out_w1_s0 = out_w0_s0;
  FLOAT4 out_w2_s0 = out_w0_s0;
  FLOAT4 out_w3_s0 = out_w0_s0;
  FLOAT4 out_w0_s1 = vload4(second ? ob + 1 : ob, bias_ptr);
  FLOAT4 out_w1_s1 = out_w0_s1;
  FLOAT4 out_w2_s1 = out_w0_s1;
  FLOAT4 out_w3_s1 = out_w0_s1;
  const int cin4 = input_c_blocks * 4;
  const int in_width0 = wb * 4;
  for (int icb = 0; icb < input_c_blocks; ++icb) {
    const int column = icb * wh.x + in_width0;
    const FLOAT4 in_w0 = RI_F(input, SAMPLER, (int2)(column, bh));
    const FLOAT4 in_w1 = RI_F(input, SAMPLER, (int2)(column + 1, bh));
    const FLOAT4 in_w2 = RI_F(input, SAMPLER, (int2)(column + 2, bh));
    const FLOAT4 in_w3 = RI_F(input, SAMPLER, (int2)(column + 3, bh));
    const int at0 = ob * cin4 + icb * 4;
    const FLOAT4 weights_c0_s0 = vload4(at0, weights_ptr);
    const FLOAT4 weights_c1_s0 = vload4(at0 + 1, weights_ptr);
    const FLOAT4 weights_c2_s0 = vload4(at0 + 2, weights_ptr);
    const FLOAT4 weights_c3_s0 = vload4(at0 + 3, weights_ptr);
    FLOAT4 weights_c0_s1 = (FLOAT4)0;
    FLOAT4 weights_c1_s1 = (FLOAT4)0;
    FLOAT4 weights_c2_s1 = (FLOAT4)0;
    FLOAT4 weights_c3_s1 = (FLOAT4)0;
    if (second) {
      const int at1 = at0 + cin4;
      weights_c0_s1 = vload4(at1, weights_ptr);
      weights_c1_s1 = vload4(at1 + 1, weights_ptr);
      weights_c2_s1 = vload4(at1 + 2, weights_ptr);
      weights_c3_s1 = vload4(at1 + 3, weights_ptr);
    }
    CALCULATE_SLICE_OUTPUT(0);
    CALCULATE_SLICE_OUTPUT(1);
  }
  out_w0_s0 = ActivationProcess(out_w0_s0, activation_type, activation_alpha);
  out_w1_s0 = ActivationProcess(out_w1_s0, activation_type, activation_alpha);
  out_w2_s0 = ActivationProcess(out_w2_s0, activation_type, activation_alpha);
  out_w3_s0 = ActivationProcess(out_w3_s0, activation_type, activation_alpha);
  const int x = ob * wh.x + wb * 4;
  const int remain = wh.x - wb * 4;
  WriteSliceOutputAntiOutOfBounds(output, out_w0_s0, out_w1_s0, out_w2_s0, out_w3_s0, x, bh,
                                  remain);
  if (second) {
    out_w0_s1 = ActivationProcess(out_w0_s1, activation_type, activation_alpha);
    out_w1_s1 = ActivationProcess(out_w1_s1, activation_type, activation_alpha);
    out_w2_s1 = ActivationProcess(out_w2_s1, activation_type, activation_alpha);
    out_w3_s1 = ActivationProcess(out_w3_s1, activation_type, activation_alpha);
    WriteSliceOutputAntiOutOfBounds(output, out_w0_s1, out_w1_s1, out_w2_s1, out_w3_s1,
                                    x + wh.x, bh, remain);
  }
}

// One output column a work item; grid (ob * W + w, image row).
__kernel void Conv2D1x1_S1_MIX_WB1(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                   __global const FLOAT16* weights_ptr,
                                   __global const FLOAT4* bias_ptr, __write_only image2d_t output,
                                   __private const int2 wh, __private const int input_c_blocks,
                                   __private const int activation_type,
                                   __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
  const int ob = index / wh.x;
  const int w = index % wh.x;
  FLOAT4 out0 = bias_ptr[ob];
  __global const FLOAT16* block_weights = weights_ptr + ob * input_c_blocks;
  for (int icb = 0; icb < input_c_blocks; ++icb) {
    const FLOAT16 weights = block_weights[icb];
    const FLOAT4 in0 = RI_F(input, SAMPLER, (int2)(icb * wh.x + w, bh));
    CALCULATE_VEC16_OUTPUT(0);
  }
  out0 = ActivationProcess(out0, activation_type, activation_alpha);
  WI_F(output, (int2)(ob * wh.x + w, bh), out0);
}

// One output column a work group: dimension 0 is (ob * W + w) * group size +
// local id. Each work item sums the input blocks local id, local id + group
// size, ... (at most local_block_size of them) into its slot; the slots are
// reduced by halving strides (the group size is a power of two). The global
// size of dimension 0 is a whole number of groups, so every item of a group
// reaches the barriers.
__kernel void Conv2D1x1_S1_MIX_WB1_Local(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                         __global const FLOAT16* weights_ptr,
                                         __global const FLOAT4* bias_ptr,
                                         __write_only image2d_t output, __private const int2 wh,
                                         __private const int input_c_blocks,
                                         __private const int local_block_size,
                                         __local FLOAT4* local_output,
                                         __private const int activation_type,
                                         __private const float activation_alpha) {
  (void)global_size_dim0;
  const int bh = get_global_id(1);
  if (bh >= global_size_dim1)
    return;
  const int local_id = get_local_id(0);
  const int group_size = get_local_size(0);
  const int index = get_global_id(0) / group_size;
  const int ob = index / wh.x;
  const int w = index % wh.x;
  __global const FLOAT16* block_weights = weights_ptr + ob * input_c_blocks;
  FLOAT4 out0 = (FLOAT4)0;
  int icb = local_id;
  for (int step = 0; step < local_block_size && icb < input_c_blocks; ++step) {
    const FLOAT16 weights = block_weights[icb];
    const FLOAT4 in0 = RI_F(input, SAMPLER, (int2)(icb * wh.x + w, bh));
    CALCULATE_VEC16_OUTPUT(0);
    icb += group_size;
  }
  local_output[local_id] = out0;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = group_size / 2; stride > 0; stride /= 2) {
    if (local_id < stride)
      local_output[local_id] += local_output[local_id + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (local_id == 0) {
    out0 = ActivationProcess(local_output[0] + bias_ptr[ob], activation_type, activation_alpha);
    WI_F(output, (int2)(ob * wh.x + w, bh), out0);
  }
}
