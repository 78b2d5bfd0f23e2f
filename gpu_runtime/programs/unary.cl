// Element-wise operators: OPERATOR is an expression over `in` given at build
// time (e.g. fmax(in,(FLOAT4)0)). Grid (w, channel block, n * H + h).
__kernel void Unary(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                    __write_only image2d_t output) {
  const int w = get_global_id(0);
  const int cb = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(w, cb, bh);
  const int2 position = (int2)(cb * global_size_dim0 + w, bh);
  const FLOAT4 in = RI_F(input, SAMPLER, position);
  WI_F(output, position, OPERATOR);
}
