// One raw copy: input[x + y * width] to pixel (x, y).
__kernel void CopyBufferToImage2d(__global const float4* input, __write_only image2d_t output,
                                  __private const int width, __private const int height) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x < width && y < height) {
    write_imagef(output, (int2)(x, y), input[x + y * width]);
  }
}
