// Depthwise convolution (one channel block in, the same block out) with a
// filter image, pixel (ky * kernel_w + kx, cb), and a bias image. Grid
// (cb * ceil(Wout / 4) + wb, output image row); four output columns a work
// item.

// Reads pixel `at` of the input, zero where the coordinate is outside the
// image under CHECK_INPUT_COOR (coordinate -1 reads zero through the sampler).
#define READ_DEPTHWISE_INPUT(at) READ_CHECKED(input, at, input_dims)

// Stride 1, dilation 1: per kernel row three columns are read once and the
// fourth per kernel column, the four inputs sliding by one each step.
__kernel void DepthwiseConv2DS1(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                __read_only image2d_t filter, __read_only image2d_t bias,
                                __write_only image2d_t output, __private const int2 input_wh,
                                __private const int2 output_wh, __private const int2 kernel_wh,
                                __private const int2 padding_wh,
                                __private const int activation_type,
                                __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
#ifdef CHECK_INPUT_COOR
  const int2 input_dims = get_image_dim(input);
#endif
  const int width_blocks = (output_wh.x + 3) / 4;
  const int cb = index / width_blocks;
  const int wb = index % width_blocks;
  FLOAT4 out0 = RI_F(bias, SAMPLER, (int2)(cb, 0));
  FLOAT4 out1 = out0;
  FLOAT4 out2 = out0;
  FLOAT4 out3 = out0;
  const int out_h = bh % output_wh.y;
  const int batch_base = (bh / output_wh.y) * input_wh.y;
  const int in_width0 = wb * 4 - padding_wh.x;
  const int column_base = cb * input_wh.x;
  for (int ky = 0; ky < kernel_wh.y; ++ky) {
    const int in_h = out_h - padding_wh.y + ky;
    const int row = (in_h < 0 || in_h >= input_wh.y) ? -1 : batch_base + in_h;
    int c = in_width0;
    FLOAT4 in0 = READ_DEPTHWISE_INPUT(
        (int2)((c < 0 || c >= input_wh.x) ? -1 : column_base + c, row));
    c = in_width0 + 1;
    FLOAT4 in1 = READ_DEPTHWISE_INPUT(
        (int2)((c < 0 || c >= input_wh.x) ? -1 : column_base + c, row));
    c = in_width0 + 2;
    FLOAT4 in2 = READ_DEPTHWISE_INPUT(
        (int2)((c < 0 || c >= input_wh.x) ? -1 : column_base + c, row));
    for (int kx = 0; kx < kernel_wh.x; ++kx) {
      c = in_width0 + 3 + kx;
      const FLOAT4 in3 = READ_DEPTHWISE_INPUT(
          (int2)((c < 0 || c >= input_wh.x) ? -1 : column_base + c, row));
      const FLOAT4 weights = RI_F(filter, SAMPLER, (int2)(ky * kernel_wh.x + kx, cb));
      out0 = mad(in0, weights, out0);
      out1 = mad(in1, weights, out1);
      out2 = mad(in2, weights, out2);
      out3 = mad(in3, weights, out3);
      in0 = in1;
      in1 = in2;
      in2 = in3;
    }
  }
  out0 = ActivationProcess(out0, activation_type, activation_alpha);
  out1 = ActivationProcess(out1, activation_type, activation_alpha);
  out2 = ActivationProcess(out2, activation_type, activation_alpha);
  out3 = ActivationProcess(out3, activation_type, activation_alpha);
  WriteOutputAntiOutOfBounds(output, out0, out1, out2, out3, cb * output_wh.x + wb * 4, bh,
                             output_wh.x - wb * 4);
}

__kernel void DepthwiseConv2D(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                              __read_only image2d_t filter, __read_only image2d_t bias,
                              __write_only image2d_t output, __private const int2 input_wh,
                              __private const int2 output_wh, __private const int2 kernel_wh,
                              __private const int2 padding_wh, __private const int2 dilation_wh,
                              __private const int2 stride_wh,
                              __private const int activation_type,
                              __private const float activation_alpha) {
  const int index = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(index, bh);
#ifdef CHECK_INPUT_COOR
  const int2 input_dims = get_image_dim(input);
#endif
  const int width_blocks = (output_wh.x + 3) / 4;
  const int cb = index / width_blocks;
  const int wb = index % width_blocks;
  FLOAT4 out0 = RI_F(bias, SAMPLER, (int2)(cb, 0));
  FLOAT4 out1 = out0;
  FLOAT4 out2 = out0;
  FLOAT4 out3 = out0;
  const int out_h = bh % output_wh.y;
  const int batch_base = (bh / output_wh.y) * input_wh.y;
  const int in_width0 = wb * 4 * stride_wh.x - padding_wh.x;
  const int in_width1 = in_width0 + stride_wh.x;
  const int in_width2 = in_width1 + stride_wh.x;
  const int in_width3 = in_width2 + stride_wh.x;
  const int in_idx = cb * input_wh.x;
  FLOAT4 in0, in1, in2, in3;
  for (int ky = 0; ky < kernel_wh.y; ++ky) {
    const int in_h = out_h * stride_wh.y - padding_wh.y + ky * dilation_wh.y;
    const int in_hb_value = (in_h < 0 || in_h >= input_wh.y) ? -1 : batch_base + in_h;
    for (int kx = 0; kx < kernel_wh.x; ++kx) {
      const int base = kx * dilation_wh.x;
      READ_INPUT_IMAGE(0, base);
      READ_INPUT_IMAGE(1, base);
      READ_INPUT_IMAGE(2, base);
      READ_INPUT_IMAGE(3, base);
      const FLOAT4 weights = RI_F(filter, SAMPLER, (int2)(ky * kernel_wh.x + kx, cb));
      out0 = mad(in0, weights, out0);
      out1 = mad(in1, weights, out1);
      out2 = mad(in2, weights, out2);
      out3 = mad(in3, weights, out3);
    }
  }
  out0 = ActivationProcess(out0, activation_type, activation_alpha);
  out1 = ActivationProcess(out1, activation_type, activation_alpha);
  out2 = ActivationProcess(out2, activation_type, activation_alpha);
  out3 = ActivationProcess(out3, activation_type, activation_alpha);
  WriteOutputAntiOutOfBounds(output, out0, out1, out2, out3, cb * output_wh.x + wb * 4, bh,
                             output_wh.x - wb * 4);
}
