// Shared by the convolution programs (put after the preamble): the fused
// activations, the bounded reads and writes, and the per-work-item bodies
// that two programs (a 2-D grid and a 3-D grid) both run.
//
// Tensors are NHC4W4 images: pixel (cb * W + w, n * H + h) holds channels
// 4 * cb .. 4 * cb + 3. Weight images: pixel (ic, ob * kernel_h * kernel_w +
// ky * kernel_w + kx) holds the weights of output channels 4 * ob .. 4 * ob + 3
// for input channel ic; bias images: pixel (ob, 0).

// The values of the layer parameter's activation_type.
enum ActivationType {
  ActivationType_None = 0x0000,
  ActivationType_ReLU = 0x0001,
  ActivationType_ReLU6 = 0x0002,
  ActivationType_LeakyReLU = 0x0010,
  ActivationType_Sigmoid = 0x0011,
  ActivationType_SIGMOID_MUL = 0x0100,
};

inline FLOAT4 ActivationProcess(FLOAT4 out, int type, float alpha) {
  if (type == ActivationType_ReLU)
    return fmax(out, (FLOAT4)0);
  if (type == ActivationType_ReLU6)
    return clamp(out, (FLOAT4)0, (FLOAT4)6);
  if (type == ActivationType_LeakyReLU)
    return select(out, out * (FLOAT)alpha, out < (FLOAT4)0);
  if (type == ActivationType_Sigmoid) {
    const float4 value = convert_float4(out);
    return CONVERT_FLOAT4(native_recip((float4)1 + native_exp(-value)));
  }
  if (type == ActivationType_SIGMOID_MUL) {
    const float4 value = convert_float4(out);
    return CONVERT_FLOAT4(value * native_recip((float4)1 + native_exp(-value)));
  }
  return out;
}

inline bool InRange(int2 coordinate, int2 extent) {
  return coordinate.x >= 0 && coordinate.x < extent.x && coordinate.y >= 0 &&
         coordinate.y < extent.y;
}

// A pixel, or zero where the coordinate is outside the image's own extent
// (the sampler gives zero there too; devices that mishandle negative
// coordinates build with CHECK_INPUT_COOR).
#ifdef CHECK_INPUT_COOR
#define READ_CHECKED(image, coordinate, extent) \
  (InRange(coordinate, extent) ? RI_F(image, SAMPLER, coordinate) : (FLOAT4)0)
#else
#define READ_CHECKED(image, coordinate, extent) RI_F(image, SAMPLER, coordinate)
#endif

// Reads in{i} at input column in_width{i} + base of channel block in_idx / W
// and image row in_hb_value; columns outside the input read zero.
#define READ_INPUT_IMAGE(i, base)                                                              \
  {                                                                                            \
    int column##i = in_width##i + (base);                                                      \
    column##i = (column##i < 0 || column##i >= input_wh.x) ? -1 : in_idx + column##i;         \
    in##i = READ_CHECKED(input, (int2)(column##i, in_hb_value), input_dims);                   \
  }

// out0..out3 at x..x+3 of row y, only the first `remain` of them.
inline void WriteOutputAntiOutOfBounds(__write_only image2d_t output, FLOAT4 out0, FLOAT4 out1,
                                       FLOAT4 out2, FLOAT4 out3, int x, int y, int remain) {
  if (remain >= 4) {
    WI_F(output, (int2)(x, y), out0);
    WI_F(output, (int2)(x + 1, y), out1);
    WI_F(output, (int2)(x + 2, y), out2);
    WI_F(output, (int2)(x + 3, y), out3);
  } else if (remain == 3) {
    WI_F(output, (int2)(x, y), out0);
    WI_F(output, (int2)(x + 1, y), out1);
    WI_F(output, (int2)(x + 2, y), out2);
  } else if (remain == 2) {
    WI_F(output, (int2)(x, y), out0);
    WI_F(output, (int2)(x + 1, y), out1);
  } else if (remain == 1) {
    WI_F(output, (int2)(x, y), out0);
  }
}

// out0 at x always, out1..out3 while remain is at least 2, 3, 4.
inline void WriteSliceOutputAntiOutOfBounds(__write_only image2d_t output, FLOAT4 out0,
                                            FLOAT4 out1, FLOAT4 out2, FLOAT4 out3, int x, int y,
                                            int remain) {
  WI_F(output, (int2)(x, y), out0);
  if (remain >= 2)
    WI_F(output, (int2)(x + 1, y), out1);
  if (remain >= 3)
    WI_F(output, (int2)(x + 2, y), out2);
  if (remain >= 4)
    WI_F(output, (int2)(x + 3, y), out3);
}

// Four adjacent output columns 4 * wb .. of output block ob, image row bh
// (n * Hout + h). Input rows outside the input are skipped, and the weight
// rows start at the first kernel row that falls inside.
inline void Conv2DFourColumns(__read_only image2d_t input, __read_only image2d_t weights,
                              __read_only image2d_t bias, __write_only image2d_t output,
                              int2 input_wh, int in_channel_block_length, int2 output_wh,
                              int2 kernel_wh, int2 stride_wh, int2 padding_wh, int2 dilation_wh,
                              int ob, int wb, int bh, int activation_type,
                              float activation_alpha) {
#ifdef CHECK_INPUT_COOR
  const int2 input_dims = get_image_dim(input);
#endif
  FLOAT4 out0 = RI_F(bias, SAMPLER, (int2)(ob, 0));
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
  const int weight_row_base = ob * kernel_wh.y * kernel_wh.x + skip * kernel_wh.x;
  FLOAT4 in0, in1, in2, in3;
  FLOAT4 weights0, weights1, weights2, weights3;
  for (int icb = 0; icb < in_channel_block_length; ++icb) {
    const int in_idx = icb * input_wh.x;
    const int weight_x = icb * 4;
    int weight_y = weight_row_base;
    for (int row = row_start; row < row_end; row += dilation_wh.y) {
      const int in_hb_value = row + batch_base;
      for (int kx = 0; kx < kernel_wh.x; ++kx) {
        const int base = kx * dilation_wh.x;
        READ_INPUT_IMAGE(0, base);
        READ_INPUT_IMAGE(1, base);
        READ_INPUT_IMAGE(2, base);
        READ_INPUT_IMAGE(3, base);
        weights0 = RI_F(weights, SAMPLER, (int2)(weight_x, weight_y));
        weights1 = RI_F(weights, SAMPLER, (int2)(weight_x + 1, weight_y));
        weights2 = RI_F(weights, SAMPLER, (int2)(weight_x + 2, weight_y));
        weights3 = RI_F(weights, SAMPLER, (int2)(weight_x + 3, weight_y));
        ++weight_y;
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

// Output blocks 2 * slice and 2 * slice + 1 for the same four columns; the
// second is written only where it exists. check_coordinates: zero the reads
// outside the input image under CHECK_INPUT_COOR.
inline void Conv2DTwoBlocks(__read_only image2d_t input, __read_only image2d_t weights,
                            __read_only image2d_t bias, __write_only image2d_t output,
                            int2 input_wh, int in_channel_block_length,
                            int out_channel_block_length, int2 output_wh, int2 kernel_wh,
                            int2 stride_wh, int2 padding_wh, int2 dilation_wh, int kernel_size,
                            int slice, int wb, int bh, bool check_coordinates,
                            int activation_type, float activation_alpha) {
  const int2 input_dims = get_image_dim(input);
  const int ob = slice * 2;
  FLOAT4 out_w0_s0 = RI_F(bias, SAMPLER, (int2)(ob, 0));
  FLOAT4 out_w1_s0 = out_w0_s0;
  FLOAT4 out_w2_s0 = out_w0_s0;
  FLOAT4 out_w3_s0 = out_w0_s0;
  FLOAT4 out_w0_s1 = RI_F(bias, SAMPLER, (int2)(ob + 1, 0));
  FLOAT4 out_w1_s1 = out_w0_s1;
  FLOAT4 out_w2_s1 = out_w0_s1;
  FLOAT4 out_w3_s1 = out_w0_s1;
  const int in_width0 = wb * 4 * stride_wh.x - padding_wh.x;
  const int hs = (bh % output_wh.y) * stride_wh.y - padding_wh.y;
  const int skip = hs < 0 ? (-hs + dilation_wh.y - 1) / dilation_wh.y : 0;
  const int row_start = hs + skip * dilation_wh.y;
  const int row_end = min(hs + kernel_wh.y * dilation_wh.y, input_wh.y);
  const int batch_base = (bh / output_wh.y) * input_wh.y;
  int weight_y0 = ob * kernel_size + skip * kernel_wh.x;
  int weight_y1 = weight_y0 + kernel_size;
  for (int row = row_start; row < row_end; row += dilation_wh.y) {
    const int in_hb_value = row + batch_base;
    for (int kx = 0; kx < kernel_wh.x; ++kx) {
      const int column = in_width0 + kx * dilation_wh.x;
      for (int icb = 0; icb < in_channel_block_length; ++icb) {
        const int in_idx = icb * input_wh.x;
        int2 at[4];
        FLOAT4 in[4];
        for (int k = 0; k < 4; ++k) {
          const int c = column + k * stride_wh.x;
          at[k] = (int2)((c < 0 || c >= input_wh.x) ? -1 : in_idx + c, in_hb_value);
          in[k] = RI_F(input, SAMPLER, at[k]);
#ifdef CHECK_INPUT_COOR
          if (check_coordinates && !InRange(at[k], input_dims))
            in[k] = (FLOAT4)0;
#endif
        }
        const FLOAT4 in_w0 = in[0];
        const FLOAT4 in_w1 = in[1];
        const FLOAT4 in_w2 = in[2];
        const FLOAT4 in_w3 = in[3];
        const int weight_x = icb * 4;
        const FLOAT4 weights_c0_s0 = RI_F(weights, SAMPLER, (int2)(weight_x, weight_y0));
        const FLOAT4 weights_c1_s0 = RI_F(weights, SAMPLER, (int2)(weight_x + 1, weight_y0));
        const FLOAT4 weights_c2_s0 = RI_F(weights, SAMPLER, (int2)(weight_x + 2, weight_y0));
        const FLOAT4 weights_c3_s0 = RI_F(weights, SAMPLER, (int2)(weight_x + 3, weight_y0));
        const FLOAT4 weights_c0_s1 = RI_F(weights, SAMPLER, (int2)(weight_x, weight_y1));
        const FLOAT4 weights_c1_s1 = RI_F(weights, SAMPLER, (int2)(weight_x + 1, weight_y1));
        const FLOAT4 weights_c2_s1 = RI_F(weights, SAMPLER, (int2)(weight_x + 2, weight_y1));
        const FLOAT4 weights_c3_s1 = RI_F(weights, SAMPLER, (int2)(weight_x + 3, weight_y1));
        CALCULATE_SLICE_OUTPUT(0);
        CALCULATE_SLICE_OUTPUT(1);
      }
      ++weight_y0;
      ++weight_y1;
    }
  }
  (void)input_dims;
  (void)check_coordinates;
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

// A 1x1 kernel without pads: four output columns of block ob. Input columns
// past the input width are moved to the most negative int, so that they stay
// outside the image whatever block offset is added, and read zero.
inline void Conv2D1x1FourColumns(__read_only image2d_t input, __read_only image2d_t weights,
                                 __read_only image2d_t bias, __write_only image2d_t output,
                                 int2 input_wh, int input_c_blocks, int2 output_wh,
                                 int2 stride_wh, int ob, int wb, int bh, int activation_type,
                                 float activation_alpha) {
  FLOAT4 out0 = RI_F(bias, SAMPLER, (int2)(ob, 0));
  FLOAT4 out1 = out0;
  FLOAT4 out2 = out0;
  FLOAT4 out3 = out0;
  int in_width0 = wb * 4 * stride_wh.x;
  int in_width1 = in_width0 + stride_wh.x;
  int in_width2 = in_width1 + stride_wh.x;
  int in_width3 = in_width2 + stride_wh.x;
  in_width0 = in_width0 >= input_wh.x ? INT_MIN : in_width0;
  in_width1 = in_width1 >= input_wh.x ? INT_MIN : in_width1;
  in_width2 = in_width2 >= input_wh.x ? INT_MIN : in_width2;
  in_width3 = in_width3 >= input_wh.x ? INT_MIN : in_width3;
  const int row = (bh % output_wh.y) * stride_wh.y + (bh / output_wh.y) * input_wh.y;
  FLOAT4 in0, in1, in2, in3;
  FLOAT4 weights0, weights1, weights2, weights3;
  int column_base = 0;
  for (int icb = 0; icb < input_c_blocks; ++icb) {
    const int weight_x = icb * 4;
    weights0 = RI_F(weights, SAMPLER, (int2)(weight_x, ob));
    weights1 = RI_F(weights, SAMPLER, (int2)(weight_x + 1, ob));
    weights2 = RI_F(weights, SAMPLER, (int2)(weight_x + 2, ob));
    weights3 = RI_F(weights, SAMPLER, (int2)(weight_x + 3, ob));
    in0 = RI_F(input, SAMPLER, (int2)(column_base + in_width0, row));
    in1 = RI_F(input, SAMPLER, (int2)(column_base + in_width1, row));
    in2 = RI_F(input, SAMPLER, (int2)(column_base + in_width2, row));
    in3 = RI_F(input, SAMPLER, (int2)(column_base + in_width3, row));
    CALCULATE_OUTPUT(0);
    CALCULATE_OUTPUT(1);
    CALCULATE_OUTPUT(2);
    CALCULATE_OUTPUT(3);
    column_base += input_wh.x;
  }
  out0 = ActivationProcess(out0, activation_type, activation_alpha);
  out1 = ActivationProcess(out1, activation_type, activation_alpha);
  out2 = ActivationProcess(out2, activation_type, activation_alpha);
  out3 = ActivationProcess(out3, activation_type, activation_alpha);
  const int x = ob * output_wh.x + wb * 4;
  WriteOutputAntiOutOfBounds(output, out0, out1, out2, out3, x, bh, output_wh.x - wb * 4);
}
