// in where in >= 0, in * slope where in < 0; the slope image holds one pixel
// per channel block in row 0.
__kernel void PRelu(GLOBAL_SIZE_2_DIMS __read_only image2d_t input, __private const int width,
                    __read_only image2d_t scope, __write_only image2d_t output) {
  const int cw = get_global_id(0);
  const int bh = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(cw, bh);
  const FLOAT4 in = RI_F(input, SAMPLER, (int2)(cw, bh));
  const FLOAT4 slope = RI_F(scope, SAMPLER, (int2)(cw / width, 0));
  WI_F(output, (int2)(cw, bh), select(in, in * slope, in < (FLOAT4)(0)));
}

// Grid (w, channel block, n * H + h); width = global_size_dim0.
__kernel void PReluGS3D(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                        __read_only image2d_t scope, __write_only image2d_t output) {
  const int w = get_global_id(0);
  const int cb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(w, cb, bh);
  const int2 position = (int2)(cb * global_size_dim0 + w, bh);
  const FLOAT4 in = RI_F(input, SAMPLER, position);
  const FLOAT4 slope = RI_F(scope, SAMPLER, (int2)(cb, 0));
  WI_F(output, position, select(in, in * slope, in < (FLOAT4)(0)));
}
