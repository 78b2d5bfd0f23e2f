// Space to depth (and back) on plain NCHW buffers, one work item per input
// element.
__kernel void Reorg(GLOBAL_SIZE_1_DIMS __global const FLOAT* input, __global FLOAT* output,
                    __private const int w, __private const int h, __private const int c,
                    __private const int batch, __private const int stride,
                    __private const int stride_pow2, __private const int forward,
                    __private const int mode) {
  const int i = get_global_id(0);
  DEAL_NON_UNIFORM_DIM1(i);
  const int in_w = i % w;
  const int in_h = (i / w) % h;
  const int in_c = (i / (w * h)) % c;
  const int b = (i / (w * h * c)) % batch;
  const int out_c = c / (stride * stride);
  int c2;
  int offset;
  if (mode == 0) {
    c2 = in_c % out_c;
    offset = in_c / out_c;
  } else {
    c2 = in_c / stride_pow2;
    offset = in_c % stride_pow2;
  }
  const int w2 = in_w * stride + offset % stride;
  const int h2 = in_h * stride + offset / stride;
  const int out_index = w2 + w * stride * (h2 + h * stride * (c2 + out_c * b));
  if (forward) {
    output[out_index] = input[i];
  } else {
    output[i] = input[out_index];
  }
}
