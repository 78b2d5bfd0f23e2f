// Max pooling, or average pooling with POOL_AVG (accumulated in float; the
// divisor counts the in-range window positions, the others add zero). Grid
// (channel block, out w, n * out H + out h); the output width is
// global_size_dim1.

__kernel void Pooling(GLOBAL_SIZE_3_DIMS __read_only image2d_t input, __private const int2 input_wh,
                      __private const int output_height, __private const int2 pad_wh,
                      __private const int2 stride_wh, __private const int2 kernel_wh,
                      __write_only image2d_t output) {
  const int cb = get_global_id(0);
  const int w = get_global_id(1);
  const int bh = get_global_id(2);
  DEAL_NON_UNIFORM_DIM3(cb, w, bh);
  const int output_width = global_size_dim1;
  const int n = bh / output_height;
  const int h = bh % output_height;
  const int hs = h * stride_wh.y - pad_wh.y;
  const int ws = w * stride_wh.x - pad_wh.x;
  const int column0 = cb * input_wh.x;
  const int row0 = n * input_wh.y;
#ifdef POOL_AVG
  float4 sum = (float4)(0.f);
  for (int kh = 0; kh < kernel_wh.y; ++kh) {
    const int y = hs + kh;
    for (int kw = 0; kw < kernel_wh.x; ++kw) {
      const int x = ws + kw;
      float4 value = read_imagef(input, SAMPLER, (int2)(column0 + x, row0 + y));
      // Channel blocks sit side by side in the image and batches one under
      // another, so a position past this plane's edge reads a neighbour's
      // pixel, not the border: zero it on every device.
      if (x < 0 || x >= input_wh.x || y < 0 || y >= input_wh.y) {
        value = (float4)(0.f);
      }
      sum += value;
    }
  }
  const int rows = min(hs + kernel_wh.y, input_wh.y) - max(0, hs);
  const int columns = min(ws + kernel_wh.x, input_wh.x) - max(0, ws);
  write_imagef(output, (int2)(cb * output_width + w, bh), sum / (float)(rows * columns));
#else
  FLOAT4 result = (FLOAT4)(-FLT_MAX);
  for (int kh = 0; kh < kernel_wh.y; ++kh) {
    const int y = hs + kh;
    if (y < 0 || y >= input_wh.y) {
      continue;
    }
    for (int kw = 0; kw < kernel_wh.x; ++kw) {
      const int x = ws + kw;
      if (x < 0 || x >= input_wh.x) {
        continue;
      }
      result = fmax(result, RI_F(input, SAMPLER, (int2)(column0 + x, row0 + y)));
    }
  }
  WI_F(output, (int2)(cb * output_width + w, bh), result);
#endif
}

// One work-group per output pixel: dimension 0 is cb * local_block_size +
// local id; the window is split over a local block of
// local_block_size_wh work items, reduced in local memory (block extents
// powers of two). Averages are summed in float whatever the precision (a
// half sum of a 56x56 window of values above 21 overflows), maxima in the
// runtime's precision.
#ifdef POOL_AVG
#define POOL_LOCAL_T float4
#else
#define POOL_LOCAL_T FLOAT4
#endif
__kernel void PoolingLocal(GLOBAL_SIZE_3_DIMS __read_only image2d_t input,
                           __private const int2 input_wh, __private const int output_height,
                           __private const int2 pad_wh, __private const int2 stride_wh,
                           __private const int2 kernel_wh, __private const int local_block_size,
                           __private const int2 local_block_size_wh,
                           __private const int2 local_block_count_wh,
                           __write_only image2d_t output, __local POOL_LOCAL_T* local_output) {
  const int index = get_global_id(0);
  const int w = get_global_id(1);
  const int bh = get_global_id(2);
  const int local_id = get_local_id(0);
  const int cb = index / local_block_size;
  const bool active = index < global_size_dim0 && w < global_size_dim1 && bh < global_size_dim2;
  const int output_width = global_size_dim1;
  const int n = bh / output_height;
  const int h = bh % output_height;
  const int hs = h * stride_wh.y - pad_wh.y;
  const int ws = w * stride_wh.x - pad_wh.x;
  const int local_x = local_id % local_block_size_wh.x;
  const int local_y = local_id / local_block_size_wh.x;
  const int column0 = cb * input_wh.x;
  const int row0 = n * input_wh.y;
#ifdef POOL_AVG
  float4 partial = (float4)(0.f);
#else
  FLOAT4 partial = (FLOAT4)(-FLT_MAX);
#endif
  if (active) {
    for (int by = 0; by < local_block_count_wh.y; ++by) {
      const int kh = local_y + by * local_block_size_wh.y;
      if (kh >= kernel_wh.y) {
        break;
      }
      const int y = hs + kh;
      for (int bx = 0; bx < local_block_count_wh.x; ++bx) {
        const int kw = local_x + bx * local_block_size_wh.x;
        if (kw >= kernel_wh.x) {
          break;
        }
        const int x = ws + kw;
#ifdef POOL_AVG
        float4 value = read_imagef(input, SAMPLER, (int2)(column0 + x, row0 + y));
        // A neighbour's pixel past the plane's edge, as in Pooling.
        if (x < 0 || x >= input_wh.x || y < 0 || y >= input_wh.y) {
          value = (float4)(0.f);
        }
        partial += value;
#else
        if (y >= 0 && y < input_wh.y && x >= 0 && x < input_wh.x) {
          partial = fmax(partial, RI_F(input, SAMPLER, (int2)(column0 + x, row0 + y)));
        }
#endif
      }
    }
  }
  local_output[local_id] = partial;
  barrier(CLK_LOCAL_MEM_FENCE);
  // Halve over rows, then over columns.
  for (int rows = local_block_size_wh.y >> 1; rows > 0; rows >>= 1) {
    if (local_y < rows) {
      const int other = local_id + rows * local_block_size_wh.x;
#ifdef POOL_AVG
      local_output[local_id] += local_output[other];
#else
      local_output[local_id] = fmax(local_output[local_id], local_output[other]);
#endif
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  for (int columns = local_block_size_wh.x >> 1; columns > 0; columns >>= 1) {
    if (local_y == 0 && local_x < columns) {
#ifdef POOL_AVG
      local_output[local_id] += local_output[local_id + columns];
#else
      local_output[local_id] = fmax(local_output[local_id], local_output[local_id + columns]);
#endif
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (local_id == 0 && active) {
#ifdef POOL_AVG
    const int rows = min(hs + kernel_wh.y, input_wh.y) - max(0, hs);
    const int columns = min(ws + kernel_wh.x, input_wh.x) - max(0, ws);
    write_imagef(output, (int2)(cb * output_width + w, bh),
                 local_output[0] / (float)(rows * columns));
#else
    WI_F(output, (int2)(cb * output_width + w, bh), local_output[0]);
#endif
  }
}
