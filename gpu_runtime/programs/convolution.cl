// General convolution with image weights on a 2-D grid: dimension 0 is
// ob * out_width_blocks + wb (or a pair of output blocks for _CB2), dimension
// 1 is the output image row.

__kernel void Conv2D(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                     __read_only image2d_t weights, __read_only image2d_t bias,
                     __write_only image2d_t output, __private const int2 input_wh,
                     __private const int in_channel_block_length, __private const int2 output_wh,
                     __private const int2 kernel_wh, __private const int2 stride_wh,
                     __private const int2 padding_wh, __private const int2 dilation_wh,
                     __private const int out_width_blocks, __private const int activation_type,
                     __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
  Conv2DFourColumns(input, weights, bias, output, input_wh, in_channel_block_length, output_wh,
                    kernel_wh, stride_wh, padding_wh, dilation_wh, index / out_width_blocks,
                    index % out_width_blocks, bh, activation_type, activation_alpha);
}

__kernel void Conv2D_CB2(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                         __read_only image2d_t weights, __read_only image2d_t bias,
                         __write_only image2d_t output, __private const int2 input_wh,
                         __private const int in_channel_block_length,
                         __private const int out_channel_block_length,
                         __private const int2 output_wh, __private const int2 kernel_wh,
                         __private const int2 stride_wh, __private const int2 padding_wh,
                         __private const int2 dilation_wh, __private const int kernel_size,
                         __private const int out_width_blocks, __private const int activation_type,
                         __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
  Conv2DTwoBlocks(input, weights, bias, output, input_wh, in_channel_block_length,
                  out_channel_block_length, output_wh, kernel_wh, stride_wh, padding_wh,
                  dilation_wh, kernel_size, index / out_width_blocks, index % out_width_blocks, bh,
                  true, activation_type, activation_alpha);
}
