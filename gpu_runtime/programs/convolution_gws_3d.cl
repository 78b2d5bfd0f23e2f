// General convolution with image weights on a 3-D grid: (output block or
// pair of blocks, width block, output image row).

__kernel void Conv2DGS3D(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                         __read_only image2d_t weights, __read_only image2d_t bias,
                         __write_only image2d_t output, __private const int2 input_wh,
                         __private const int in_channel_block_length,
                         __private const int2 output_wh, __private const int2 kernel_wh,
                         __private const int2 stride_wh, __private const int2 padding_wh,
                         __private const int2 dilation_wh, __private const int out_width_blocks,
                         __private const int activation_type,
                         __private const float activation_alpha) {
  const int ob = get_global_id(0);
  const int wb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(ob, wb, bh);
  (void)out_width_blocks;
  Conv2DFourColumns(input, weights, bias, output, input_wh, in_channel_block_length, output_wh,
                    kernel_wh, stride_wh, padding_wh, dilation_wh, ob, wb, bh, activation_type,
                    activation_alpha);
}

__kernel void Conv2DGS3D_CB2(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                             __read_only image2d_t weights, __read_only image2d_t bias,
                             __write_only image2d_t output, __private const int2 input_wh,
                             __private const int in_channel_block_length,
                             __private const int out_channel_block_length,
                             __private const int2 output_wh, __private const int2 kernel_wh,
                             __private const int2 stride_wh, __private const int2 padding_wh,
                             __private const int2 dilation_wh, __private const int kernel_size,
                             __private const int out_width_blocks,
                             __private const int activation_type,
                             __private const float activation_alpha) {
  const int slice = get_global_id(0);
  const int wb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(slice, wb, bh);
  (void)out_width_blocks;
  Conv2DTwoBlocks(input, weights, bias, output, input_wh, in_channel_block_length,
                  out_channel_block_length, output_wh, kernel_wh, stride_wh, padding_wh,
                  dilation_wh, kernel_size, slice, wb, bh, false, activation_type,
                  activation_alpha);
}
