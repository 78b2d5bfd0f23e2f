// General convolution with weights and bias in plain buffers, on a 2-D grid
// as "convolution". Weight FLOAT4 element (ob * kernel_h * kernel_w + kp) *
// Cin4 + ic holds what pixel (ic, ob * kernel_h * kernel_w + kp) of the
// weight image would; bias FLOAT4 element ob.

__kernel void Conv2D_MIX(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                         __global const FLOAT* weights_ptr, __global const FLOAT* bias_ptr,
                         __write_only image2d_t output, __private const int2 input_wh,
                         __private const int in_channel_block_length,
                         __private const int2 output_wh, __private const int2 kernel_wh,
                         __private const int2 stride_wh, __private const int2 padding_wh,
                         __private const int2 dilation_wh, __private const int out_width_blocks,
                         __private const int activation_type,
                         __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
  const int ob = index / out_width_blocks;
  const int wb = index % out_width_blocks;
#ifdef CHECK_INPUT_COOR
  const int2 input_dims = get_image_dim(input);
#endif
  FLOAT4 out0 = vload4(ob, bias_ptr);
  FLOAT4 out1 = out0;
  FLOAT4 out2 = out0;
  FLOAT4 out3 = out0;
  const int in_width0 = wb * 4 * stride_wh.x - padding_wh.x;
  const int in_width1 = in_width0 + stride_wh.x;
  const int in_width2 = in_width1 + stride_wh.x;
  const int in_width3 = in_width2 + stride_wh.x;
  const int hs = (bh % output_wh.y) * stride_wh.y - padding_wh.y;
  const int skip = hs < 0 ? (-hs + dilation_wh.y - 1) / dilation_wh.y : 0;
  const int row_start = hs + skip * dilation_wh.y;
  const int row_end = min(hs + kernel_wh.y * dilation_wh.y, input_wh.y);
  const int batch_base = (bh / output_wh.y) * input_wh.y;
  const int cin4 = in_channel_block_length * 4;
  const int weight_base = (ob * kernel_wh.y * kernel_wh.x + skip * kernel_wh.x) * cin4;
  FLOAT4 in0, in1, in2, in3;
  FLOAT4 weights0, weights1, weights2, weights3;
  for (int icb = 0; icb < in_channel_block_length; ++icb) {
    const int in_idx = icb * input_wh.x;
    int weight_offset = weight_base + icb * 4;
    for (int row = row_start; row < row_end; row += dilation_wh.y) {
      const int in_hb_value = row + batch_base;
      for (int kx = 0; kx < kernel_wh.x; ++kx) {
        const int base = kx * dilation_wh.x;
        READ_INPUT_IMAGE(0, base);
        READ_INPUT_IMAGE(1, base);
        READ_INPUT_IMAGE(2, base);
        READ_INPUT_IMAGE(3, base);
        weights0 = vload4(weight_offset, weights_ptr);
        weights1 = vload4(weight_offset + 1, weights_ptr);
        weights2 = vload4(weight_offset + 2, weights_ptr);
        weights3 = vload4(weight_offset + 3, weights_ptr);
        weight_offset += cin4;
        CALCULATE_OUTPUT(0);
        CALCULATE_OUTPUT(1);
        CALCULATE_OUTPUT(2);
        CALCULATE_OUTPUT(3);
      }
    }
  }
  out0 = ActivationProcess(out0, activation_type, activation_alpha);
  out1 = ActivationProcess(out1, activation_type, activation_alpha);
  out2 = ActivationProcess(out2, activation_type, activation_alpha);
  out3 = ActivationProcess(out3, activation_type, activation_alpha);
  const int x = ob * output_wh.x + wb * 4;
  WriteOutputAntiOutOfBounds(output, out0, out1, out2, out3, x, bh, output_wh.x - wb * 4);
}

// Two output blocks a work item; a second block past the last one takes the
// first block's bias and weight offsets (so nothing past the buffers is
// read) and is not written.
__kernel void Conv2D_MIX_CB2(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                             __global const FLOAT* weights_ptr, __global const FLOAT* bias_ptr,
                             __write_only image2d_t output, __private const int2 input_wh,
                             __private const int in_channel_block_length,
                             __private const int out_channel_block_length,
                             __private const int2 output_wh, __private const int2 kernel_wh,
                             __private const int2 stride_wh, __private const int2 padding_wh,
                             __private const int2 dilation_wh, __private const int kernel_size,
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
  FLOAT4 out_w0_s1 = vload4(second ? ob + 1 : 0, bias_ptr);
  FLOAT4 out_w1_s1 = out_w0_s1;
  FLOAT4 out_w2_s1 = out_w0_s1;
  FLOAT4 out_w3_s1 = out_w0_s1;
  const int in_width0 = wb * 4 * stride_wh.x - padding_wh.x;
  const int hs = (bh % output_wh.y) * stride_wh.y - padding_wh.y;
  const int skip = hs < 0 ? (-hs + dilation_wh.y - 1) / dilation_wh.y : 0;
  const int row_start = hs + skip * dilation_wh.y;
  const int row_end = min(hs + kernel_wh.y * dilation_wh.y, input_wh.y);
  const int batch_base = (bh / output_wh.y) * input_wh.y;
  const int cin4 = in_channel_block_length * 4;
  int weight_offset0 = (ob * kernel_size + skip * kernel_wh.x) * cin4;
  int weight_offset1 = ((second ? ob + 1 : 0) * kernel_size + skip * kernel_wh.x) * cin4;
  for (int row = row_start; row < row_end; row += dilation_wh.y) {
    const int in_hb_value = row + batch_base;
    for (int kx = 0; kx < kernel_wh.x; ++kx) {
      const int column = in_width0 + kx * dilation_wh.x;
      for (int icb = 0; icb < in_channel_block_length; ++icb) {
        const int in_idx = icb * input_wh.x;
        FLOAT4 in[4];
        for (int k = 0; k < 4; ++k) {
          const int c = column + k * stride_wh.x;
          in[k] = RI_F(input, SAMPLER,
                       (int2)((c < 0 || c >= input_wh.x) ? -1 : in_idx + c, in_hb_value));
        }
        const FLOAT4 in_w0 = in[0];
        const FLOAT4 in_w1 = in[1];
        const FLOAT4 in_w2 = in[2];
        const FLOAT4 in_w3 = in[3];
        const int at0 = weight_offset0 + icb * 4;
        const int at1 = weight_offset1 + icb * 4;
        const FLOAT4 weights_c0_s0 = vload4(at0, weights_ptr);
        const FLOAT4 weights_c1_s0 = vload4(at0 + 1, weights_ptr);
        const FLOAT4 weights_c2_s0 = vload4(at0 + 2, weights_ptr);
        const FLOAT4 weights_c3_s0 = vload4(at0 + 3, weights_ptr);
        const FLOAT4 weights_c0_s1 = vload4(at1, weights_ptr);
        const FLOAT4 weights_c1_s1 = vload4(at1 + 1, weights_ptr);
        const FLOAT4 weights_c2_s1 = vload4(at1 + 2, weights_ptr);
        const FLOAT4 weights_c3_s1 = vload4(at1 + 3, weights_ptr);
        CALCULATE_SLICE_OUTPUT(0);
        CALCULATE_SLICE_OUTPUT(1);
      }
      weight_offset0 += cin4;
      weight_offset1 += cin4;
    }
  }
  out_w0_s0 = ActivationProcess(out_w0_s0, activation_type, activation_alpha);
  out_w1_s0 = ActivationProcess(out_w1_s0, activation_type, activation_alpha);
  out_w2_s0 = ActivationProcess(out_w2_s0, activation_type, activation_alpha);
  out_w3_s0 = ActivationProcess(out_w3_s0, activation_type, activation_alpha);
  const int x = ob * output_wh.x + wb * 4;
  const int remain = output_wh.x - wb * 4;
  WriteSliceOutputAntiOutOfBounds(output, out_w0_s0, out_w1_s0, out_w2_s0, out_w3_s0, x, bh,
                                  remain);
  if (second) {
    out_w0_s1 = ActivationProcess(out_w0_s1, activation_type, activation_alpha);
    out_w1_s1 = ActivationProcess(out_w1_s1, activation_type, activation_alpha);
    out_w2_s1 = ActivationProcess(out_w2_s1, activation_type, activation_alpha);
    out_w3_s1 = ActivationProcess(out_w3_s1, activation_type, activation_alpha);
    WriteSliceOutputAntiOutOfBounds(output, out_w0_s1, out_w1_s1, out_w2_s1, out_w3_s1,
                                    x + output_wh.x, bh, remain);
  }
}
