// 0 at or below min, 1 at or above max, in * alpha + beta between, per
// component. Grid (w, channel block, n * H + h).
__kernel void HardSigmoid(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                          __write_only image2d_t output, __private const float alpha,
                          __private const float beta, __private const float min,
                          __private const float max) {
  const int w = get_global_id(0);
  const int cb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(w, cb, bh);
  const int2 position = (int2)(cb * global_size_dim0 + w, bh);
  const FLOAT4 in = RI_F(input, SAMPLER, position);
  const FLOAT4 low = (FLOAT4)((FLOAT)min);
  const FLOAT4 high = (FLOAT4)((FLOAT)max);
  const FLOAT4 linear = in * (FLOAT)alpha + (FLOAT)beta;
  FLOAT4 out = select(linear, (FLOAT4)(0), in <= low);
  out = select(out, (FLOAT4)(1), in >= high);
  WI_F(output, position, out);
}
