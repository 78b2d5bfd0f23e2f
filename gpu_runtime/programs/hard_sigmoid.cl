// alpha * in + beta limited to [0, 1], per component, through the thresholds
// min = -beta/alpha and max = (1 - beta)/alpha: with alpha >= 0, 0 at or
// below min, the line below max, 1 from max on; with alpha < 0 the line
// falls and the thresholds swap roles: 0 at or above min, the line above
// max, 1 at or below it. Grid (w, channel block, n * H + h).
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
  FLOAT4 out;
  if (alpha < 0.f) {
    out = select((FLOAT4)(1), linear, in > high);
    out = select(out, (FLOAT4)(0), in >= low);
  } else {
    out = select((FLOAT4)(1), linear, in < high);
    out = select(out, (FLOAT4)(0), in <= low);
  }
  WI_F(output, position, out);
}
