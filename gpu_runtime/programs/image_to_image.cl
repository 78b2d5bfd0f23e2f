// NHC4W4 and CNH4 images of three-extent tensors {N, C, H} (W = 1).

// Work size {ceil4(H), C * N}: output lane k is lane (c mod 4) of input pixel
// (c / 4, n * H + 4x + k).
__kernel void NHC4W4ImageToCNH4Image(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                     __private const int n, __private const int h,
                                     __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int c = y / n;
  const int batch = y % n;
  const int lane = c % 4;
  const int row = batch * h + (x << 2);
  FLOAT values[4];
  for (int k = 0; k < 4; ++k) {
    const FLOAT4 pixel = RI_F(input, SAMPLER, (int2)(c / 4, row + k));
    values[k] = lane == 0 ? pixel.x : lane == 1 ? pixel.y : lane == 2 ? pixel.z : pixel.w;
  }
  WI_F(output, (int2)(x, y), (FLOAT4)(values[0], values[1], values[2], values[3]));
}

// Work size {ceil4(C), N * H}: output lane k is lane (h mod 4) of input pixel
// (h / 4, (4x + k) * N + n).
__kernel void CNH4ImageToNHC4W4Image(GLOBAL_SIZE_2_DIMS __read_only image2d_t input,
                                     __private const int n, __private const int h,
                                     __write_only image2d_t output) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  DEAL_NON_UNIFORM_DIM2(x, y);
  const int height_index = y % h;
  const int batch = y / h;
  const int lane = height_index % 4;
  FLOAT values[4];
  for (int k = 0; k < 4; ++k) {
    const FLOAT4 pixel = RI_F(input, SAMPLER, (int2)(height_index / 4, ((x << 2) + k) * n + batch));
    values[k] = lane == 0 ? pixel.x : lane == 1 ? pixel.y : lane == 2 ? pixel.z : pixel.w;
  }
  WI_F(output, (int2)(x, y), (FLOAT4)(values[0], values[1], values[2], values[3]));
}
