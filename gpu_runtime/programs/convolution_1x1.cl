// 1x1 convolution without pads, image weights, on a 2-D grid: dimension 0 is
// ob * output_w_updiv_4 + wb, dimension 1 the output image row.

__kernel void Conv2D1x1_S1(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                           __read_only image2d_t weights, __read_only image2d_t bias,
                           __write_only image2d_t output, __private const int2 wh,
                           __private const int input_c_blocks,
                           __private const int output_w_updiv_4,
                           __private const int activation_type,
                           __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
  Conv2D1x1FourColumns(input, weights, bias, output, wh, input_c_blocks, wh, (int2)(1, 1),
                       index / output_w_updiv_4, index % output_w_updiv_4, bh, activation_type,
                       activation_alpha);
}

__kernel void Conv2D1x1(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                        __read_only image2d_t weights, __read_only image2d_t bias,
                        __write_only image2d_t output, __private const int2 input_wh,
                        __private const int input_c_blocks, __private const int2 output_wh,
                        __private const int2 stride_wh, __private const int output_w_updiv_4,
                        __private const int activation_type,
                        __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
  Conv2D1x1FourColumns(input, weights, bias, output, input_wh, input_c_blocks, output_wh,
                       stride_wh, index / output_w_updiv_4, index % output_w_updiv_4, bh,
                       activation_type, activation_alpha);
}
