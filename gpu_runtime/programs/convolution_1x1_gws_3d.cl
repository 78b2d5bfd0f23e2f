// 1x1 convolution without pads, image weights, on a 3-D grid: (output block
// or pair of blocks, width block, output image row).

// Output blocks 2 * slice and 2 * slice + 1 for four columns. Columns past
// the input width read whatever is there: their outputs are past the output
// width and never written.
inline void Conv2D1x1TwoBlocks(__read_only image2d_t input, __read_only image2d_t weights,
                               __read_only image2d_t bias, __write_only image2d_t output,
                               int2 input_wh, int in_channel_block_length,
                               int out_channel_block_length, int2 output_wh, int2 stride_wh,
                               int slice, int wb, int bh, int activation_type,
                               float activation_alpha) {
  const int ob = slice * 2;
  FLOAT4 out_w0_s0 = RI_F(bias, SAMPLER, (int2)(ob, 0));
  FLOAT4 out_w1_s0 = out_w0_s0;
  FLOAT4 out_w2_s0 = out_w0_s0;
  FLOAT4 out_w3_s0 = out_w0_s0;
  FLOAT4 out_w0_s1 = RI_F(bias, SAMPLER, (int2)(ob + 1, 0));
  FLOAT4 out_w1_s1 = out_w0_s1;
  FLOAT4 out_w2_s1 = out_w0_s1;
  FLOAT4 out_w3_s1 = out_w0_s1;
  const int in_width0 = wb * 4 * stride_wh.x;
  const int row = (bh % output_wh.y) * stride_wh.y + (bh / output_wh.y) * input_wh.y;
  for (int icb = 0; icb < in_channel_block_length; ++icb) {
    const int column = icb * input_wh.x + in_width0;
    const FLOAT4 in_w0 = RI_F(input, SAMPLER, (int2)(column, row));
    const FLOAT4 in_w1 = RI_F(input, SAMPLER, (int2)(column + stride_wh.x, row));
    const FLOAT4 in_w2 = RI_F(input, SAMPLER, (int2)(column + 2 * stride_wh.x, row));
    const FLOAT4 in_w3 = RI_F(input, SAMPLER, (int2)(column + 3 * stride_wh.x, row));
    const int weight_x = icb * 4;
    const FLOAT4 weights_c0_s0 = RI_F(weights, SAMPLER, (int2)(weight_x, ob));
    const FLOAT4 weights_c1_s0 = RI_F(weights, SAMPLER, (int2)(weight_x + 1, ob));
    const FLOAT4 weights_c2_s0 = RI_F(weights, SAMPLER, (int2)(weight_x + 2, ob));
    const FLOAT4 weights_c3_s0 = RI_F(weights, SAMPLER, (int2)(weight_x + 3, ob));
    const FLOAT4 weights_c0_s1 = RI_F(weights, SAMPLER, (int2)(weight_x, ob + 1));
    const FLOAT4 weights_c1_s1 = RI_F(weights, SAMPLER, (int2)(weight_x + 1, ob + 1));
    const FLOAT4 weights_c2_s1 = RI_F(weights, SAMPLER, (int2)(weight_x + 2, ob + 1));
    const FLOAT4 weights_c3_s1 = RI_F(weights, SAMPLER, (int2)(weight_x + 3, ob + 1));
    CALCULATE_SLICE_OUTPUT(0);
    CALCULATE_SLICE_OUTPUT(1);
  }
  out_w0_s0 = ActivationProcess(out_w0_s0, activation_type, activation_alpha);
  out_w1_s0 = ActivationProcess(out_w1_s0, activation_type, activation_alpha);
  out_w2_s0 = ActivationProcess(out_w2_s0, activation_type, activation_alpha);
  out_w3_s0 = ActivationProcess(out_w3_s0, activation_type, activation_alpha);
  const int x = ob * output_wh.x + wb * 4;
  const int remain = output_wh.x - wb * 4;
  WriteSliceOutputAntiOutOfBounds(output, out_w0_s0, out_w1_s0, out_w2_s0, out_w3_s0, x, bh,
                                  remain);
  if (ob + 1 < out_channel_block_length) {
    out_w0_s1 = ActivationProcess(out_w0_s1, activation_type, activation_alpha);
    out_w1_s1 = ActivationProcess(out_w1_s1, activation_type, activation_alpha);
    out_w2_s1 = ActivationProcess(out_w2_s1, activation_type, activation_alpha);
    out_w3_s1 = ActivationProcess(out_w3_s1, activation_type, activation_alpha);
    WriteSliceOutputAntiOutOfBounds(output, out_w0_s1, out_w1_s1, out_w2_s1, out_w3_s1,
                                    x + output_wh.x, bh, remain);
  }
}

__kernel void Conv2D1x1GS3D(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                            __read_only image2d_t weights, __read_only image2d_t bias,
                            __write_only image2d_t output, __private const int2 input_wh,
                            __private const int input_c_blocks, __private const int2 output_wh,
                            __private const int2 stride_wh,
                            __private const int output_w_updiv_4,
                            __private const int activation_type,
                            __private const float activation_alpha) {
  const int ob = get_global_id(0);
  const int wb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(ob, wb, bh);
  (void)output_w_updiv_4;
  Conv2D1x1FourColumns(input, weights, bias, output, input_wh, input_c_blocks, output_wh,
                       stride_wh, ob, wb, bh, activation_type, activation_alpha);
}

__kernel void Conv2D1x1GS3D_S1(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                               __read_only image2d_t weights, __read_only image2d_t bias,
                               __write_only image2d_t output, __private const int2 wh,
                               __private const int input_c_blocks,
                               __private const int output_w_updiv_4,
                               __private const int activation_type,
                               __private const float activation_alpha) {
  const int ob = get_global_id(0);
  const int wb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(ob, wb, bh);
  (void)output_w_updiv_4;
  Conv2D1x1FourColumns(input, weights, bias, output, wh, input_c_blocks, wh, (int2)(1, 1), ob, wb,
                       bh, activation_type, activation_alpha);
}

__kernel void Conv2D1x1GS3D_S1_CB2(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                                   __read_only image2d_t weights, __read_only image2d_t bias,
                                   __write_only image2d_t output, __private const int2 wh,
                                   __private const int in_channel_block_length,
                                   __private const int out_channel_block_length,
                                   __private const int out_width_blocks,
                                   __private const int activation_type,
                                   __private const float activation_alpha) {
  const int slice = get_global_id(0);
  const int wb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(slice, wb, bh);
  (void)out_width_blocks;
  Conv2D1x1TwoBlocks(input, weights, bias, output, wh, in_channel_block_length,
                     out_channel_block_length, wh, (int2)(1, 1), slice, wb, bh, activation_type,
                     activation_alpha);
}

__kernel void Conv2D1x1GS3D_CB2(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                                __read_only image2d_t weights, __read_only image2d_t bias,
                                __write_only image2d_t output, __private const int2 input_wh,
                                __private const int in_channel_block_length,
                                __private const int out_channel_block_length,
                                __private const int2 output_wh, __private const int2 stride_wh,
                                __private const int out_width_blocks,
                                __private const int activation_type,
                                __private const float activation_alpha) {
  const int slice = get_global_id(0);
  const int wb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(slice, wb, bh);
  (void)out_width_blocks;
  Conv2D1x1TwoBlocks(input, weights, bias, output, input_wh, in_channel_block_length,
                     out_channel_block_length, output_wh, stride_wh, slice, wb, bh,
                     activation_type, activation_alpha);
}
