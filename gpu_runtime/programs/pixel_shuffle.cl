// Depth to space with factor f: output channel k of (h, w) is input channel
// k * f^2 + (h mod f) * f + (w mod f) at (h / f, w / f). Grid (out cw, out bh).
__kernel void PixelShuffle(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                           __write_only image2d_t output, __private const int output_height,
                           __private const int output_width, __private const int input_height,
                           __private const int input_width, __private const int upscale_factor,
                           __private const int upscale_factor_pow) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const int cb = cw / output_width;
  const int w = cw % output_width;
  const int n = bh / output_height;
  const int h = bh % output_height;
  const int source_w = w / upscale_factor;
  const int source_h = h / upscale_factor;
  const int sub = (h % upscale_factor) * upscale_factor + (w % upscale_factor);
  FLOAT values[4];
  for (int k = 0; k < 4; ++k) {
    const int channel = ((cb << 2) + k) * upscale_factor_pow + sub;
    const FLOAT4 pixel = RI_F(input, SAMPLER, (int2)((channel >> 2) * input_width + source_w,
                                                     n * input_height + source_h));
    const int lane = channel & 3;
    values[k] = lane == 0 ? pixel.x : lane == 1 ? pixel.y : lane == 2 ? pixel.z : pixel.w;
  }
  WI_F(output, (int2)(cw, bh), (FLOAT4)(values[0], values[1], values[2], values[3]));
}
