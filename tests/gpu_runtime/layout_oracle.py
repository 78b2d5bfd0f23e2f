"""numpy rendering of the GPU runtime's conversion layouts.

Reads one case a line on stdin ("<family> <int>..."), prints one line a case:
the values the kernel must produce, in the order the test reads them back
(images row by row, four lanes a pixel; buffers in element order). The inputs
are the same deterministic sequences the C++ test fills in (see
opencl_programs_test.cc).
"""
import sys

import numpy as np

SENTINEL = np.float32(-7777.0)


def floats(count):
    i = np.arange(count, dtype=np.int64)
    return (((i * 7919) % 2003 - 1001) / 64.0).astype(np.float32)


def bytes_(count):
    i = np.arange(count, dtype=np.int64)
    return ((i * 37 + 11) % 256).astype(np.uint8)


def pixels8(count):
    """Float pixels for the 8-bit writers: negatives, halves and values past 255."""
    i = np.arange(count, dtype=np.int64)
    return (((i * 37) % 700 - 150) / 2.0).astype(np.float32)


def ceil4(v):
    return (v + 3) // 4


def channel_scale(c):
    return (0.5 + 0.25 * np.arange(c)).astype(np.float32), (np.arange(c) - 2.0).astype(np.float32)


SCALE4 = np.array([0.5, 0.25, 2.0, 1.0], np.float32)
BIAS4 = np.array([1.0, 2.0, 3.0, 4.0], np.float32)


def nchw_to_image(t, scale_bias):
    n, c, h, w = t.shape
    if scale_bias:
        s, b = channel_scale(c)
        t = t * s[None, :, None, None] + b[None, :, None, None]
    blocks = ceil4(c)
    padded = np.zeros((n, blocks * 4, h, w), np.float32)
    padded[:, :c] = t
    return padded.reshape(n, blocks, 4, h, w).transpose(0, 3, 1, 4, 2).reshape(n * h, blocks * w, 4)


def image_to_nchw(image, n, c, h, w, scale_bias):
    blocks = ceil4(c)
    t = image.reshape(n, h, blocks, w, 4).transpose(0, 2, 4, 1, 3).reshape(n, blocks * 4, h, w)[:, :c]
    if scale_bias:
        s, b = channel_scale(c)
        t = t * s[None, :, None, None] + b[None, :, None, None]
    return t


def case(family, p):
    if family == "from_nchw":  # N C H W scale_bias
        n, c, h, w, sb = p
        return nchw_to_image(floats(n * c * h * w).reshape(n, c, h, w), sb)
    if family == "to_nchw":
        n, c, h, w, sb = p
        image = floats(n * h * ceil4(c) * w * 4)
        return image_to_nchw(image, n, c, h, w, sb)
    if family == "nhwc_to_image":
        n, c, h, w = p
        return nchw_to_image(floats(n * h * w * c).reshape(n, h, w, c).transpose(0, 3, 1, 2), 0)
    if family == "image_to_nhwc":
        n, c, h, w = p
        return image_to_nchw(floats(n * h * ceil4(c) * w * 4), n, c, h, w, 0).transpose(0, 2, 3, 1)
    if family in ("conv_filter_image", "conv_filter_buffer"):
        o, i, kh, kw = p
        weights = floats(o * i * kh * kw).reshape(o, i, kh, kw)
        ob, ib = ceil4(o), ceil4(i)
        if family == "conv_filter_image":
            padded = np.zeros((ob * 4, i, kh, kw), np.float32)
            padded[:o] = weights
            return padded.reshape(ob, 4, i, kh, kw).transpose(0, 3, 4, 2, 1)
        padded = np.zeros((ob * 4, ib * 4, kh, kw), np.float32)
        padded[:o, :i] = weights
        return padded.reshape(ob, 4, ib, 4, kh, kw).transpose(0, 4, 5, 2, 3, 1)
    if family in ("dw_filter_image", "dw_filter_buffer"):
        m, c, kh, kw = p
        cb = ceil4(c)
        if m != 1:
            fill = 0.0 if family == "dw_filter_image" else SENTINEL
            return np.full((cb, kh * kw, 4), fill, np.float32)
        padded = np.zeros((cb * 4, kh * kw), np.float32)
        padded[:c] = floats(c * kh * kw).reshape(c, kh * kw)
        return padded.reshape(cb, 4, kh * kw).transpose(0, 2, 1)
    if family in ("arg_image", "arg_buffer"):
        count, rows = p
        padded = np.zeros(ceil4(count) * 4, np.float32)
        padded[:count] = floats(count)
        return np.tile(padded, rows)
    if family == "lstm_filter":  # D hidden K
        d, hidden, k = p
        weights = floats(d * 4 * hidden * k).reshape(d, 4, hidden, k)
        padded = np.zeros((d, 4, ceil4(hidden) * 4, k), np.float32)
        padded[:, :, :hidden] = weights
        # pixel (x = (d * 4 + g) * ceil4(hidden) + j, y = k)
        return padded.reshape(d * 4 * ceil4(hidden), 4, k).transpose(2, 0, 1)
    if family == "lstm_bias":  # D hidden
        d, hidden = p
        values = floats(d * 8 * hidden).reshape(d, 8, hidden)
        padded = np.zeros((d, 8, ceil4(hidden) * 4), np.float32)
        padded[:, :, :hidden] = values
        return padded.reshape(d, 8 * ceil4(hidden), 4)
    if family == "from_n8uc4":  # H W channels swap scale_bias
        h, w, channels, swap, sb = p
        v = bytes_(h * w * 4).reshape(h, w, 4).astype(np.float32)
        if channels == 3:
            v[..., 3] = 0
        if swap:
            v = v[..., [2, 1, 0, 3]]
        return v * SCALE4 + BIAS4 if sb else v
    if family == "from_n8uc3":
        h, w, swap, sb = p
        v = np.zeros((h, w, 4), np.float32)
        v[..., :3] = bytes_(h * w * 3).reshape(h, w, 3)
        if swap:
            v = v[..., [2, 1, 0, 3]]
        return v * SCALE4 + BIAS4 if sb else v
    if family == "from_gray":
        h, w, sb = p
        v = np.zeros((h, w, 4), np.float32)
        v[..., 0] = bytes_(h * w).reshape(h, w)
        return v * SCALE4 + BIAS4 if sb else v
    if family == "from_nv21":
        h, w, swap, sb = p
        data = bytes_(w * h + (h + 1) // 2 * w).astype(np.int32)
        y, x = np.mgrid[0:h, 0:w]
        luma = data[y * w + x]
        chroma = w * h + (y >> 1) * w + (x & ~1)
        v = data[chroma] - 128
        u = data[chroma + 1] - 128
        r = np.clip(luma + v + ((v * 103) >> 8), 0, 255)
        g = np.clip(luma - ((u * 88) >> 8) - ((v * 183) >> 8), 0, 255)
        b = np.clip(luma + u + ((u * 198) >> 8), 0, 255)
        out = np.stack([r, g, b, np.zeros_like(r)], -1).astype(np.float32)
        if sb:
            out = out * SCALE4 + BIAS4
        return out[..., [2, 1, 0, 3]] if swap else out
    if family in ("to_n8uc4", "to_n8uc3", "to_gray"):
        h, w, swap, sb = p
        v = pixels8(h * w * 4).reshape(h, w, 4)
        if sb:
            v = v * SCALE4 + BIAS4
        v = np.clip(np.trunc(v), 0, 255).astype(np.uint8)
        if family == "to_gray":
            return v[..., 0]
        if swap:
            v = v[..., [2, 1, 0, 3]]
        return v if family == "to_n8uc4" else v[..., :3]
    if family == "nhc4w4_to_cnh4":  # N C H
        n, c, h = p
        src = floats(n * h * ceil4(c) * 4).reshape(n * h, ceil4(c), 4)
        out = np.zeros((c * n, ceil4(h), 4), np.float32)
        for cc in range(c):
            for nn in range(n):
                for x in range(ceil4(h)):
                    for k in range(4):
                        row = nn * h + 4 * x + k
                        if row < n * h:
                            out[cc * n + nn, x, k] = src[row, cc // 4, cc % 4]
        return out
    if family == "cnh4_to_nhc4w4":
        n, c, h = p
        src = floats(c * n * ceil4(h) * 4).reshape(c * n, ceil4(h), 4)
        out = np.zeros((n * h, ceil4(c), 4), np.float32)
        for nn in range(n):
            for hh in range(h):
                for x in range(ceil4(c)):
                    for k in range(4):
                        row = (4 * x + k) * n + nn
                        if row < c * n:
                            out[nn * h + hh, x, k] = src[row, hh // 4, hh % 4]
        return out
    if family == "cnh4_from_nchw":
        n, c, h = p
        data = floats(n * c * h).reshape(n, c, h)
        padded = np.zeros((n, c, ceil4(h) * 4), np.float32)
        padded[..., :h] = data
        return padded.transpose(1, 0, 2).reshape(c * n, ceil4(h), 4)
    if family == "cnh4_to_nchw":
        n, c, h = p
        image = floats(c * n * ceil4(h) * 4).reshape(c, n, ceil4(h) * 4)
        return image.transpose(1, 0, 2)[..., :h]
    if family in COPY_FAMILIES:
        return COPY_FAMILIES[family](*p)
    raise ValueError(family)


# The "copy" and "arg" programs, rendered work item by work item. Images are
# arrays (rows, columns, 4); a read outside an image is 0.
def read_pixel(image, x, y):
    if 0 <= y < image.shape[0] and 0 <= x < image.shape[1]:
        return image[y, x]
    return np.zeros(4, np.float32)


def pixel_of(p, wh):
    return p[3] + p[1] * wh[0], p[0] * wh[1] + p[2]


def region_position(x, y, w, h):
    return np.array([y // h, x // w, y % h, x % w])


def copy_image(iw, ih, img_w, img_h, ow, oh, out_w, out_h, i0, i1, i2, i3, o0, o1, o2, o3, rw, rh,
               g0, g1):
    src = floats(img_w * img_h * 4).reshape(img_h, img_w, 4)
    out = np.zeros((out_h, out_w, 4), np.float32)
    for y in range(g1):
        for x in range(g0):
            p = region_position(x, y, rw, rh)
            sx, sy = pixel_of(np.array([i0, i1, i2, i3]) + p, (iw, ih))
            dx, dy = pixel_of(np.array([o0, o1, o2, o3]) + p, (ow, oh))
            if 0 <= dy < out_h and 0 <= dx < out_w:
                out[dy, dx] = read_pixel(src, sx, sy)
    return out


def crop(img_w, img_h, start_x, start_y, crop_w, crop_h, src_h, n):
    src = floats(img_w * img_h * 4).reshape(img_h, img_w, 4)
    out = np.zeros((n * crop_h, crop_w, 4), np.float32)
    for y in range(n * crop_h):
        for x in range(crop_w):
            out[y, x] = read_pixel(src, x + start_x, (y // crop_h) * src_h + y % crop_h + start_y)
    return out


def make_border(top, left, src_w, src_h, blocks, dst_w, dst_h, n, border_x4):
    src = floats(blocks * src_w * n * src_h * 4).reshape(n * src_h, blocks * src_w, 4)
    out = np.zeros((n * dst_h, dst_w * blocks, 4), np.float32)
    for y in range(n * dst_h):
        for x in range(dst_w * blocks):
            w, b = x // blocks, x % blocks
            w_in, h_in = w - left, y % dst_h - top
            if 0 <= w_in < src_w and 0 <= h_in < src_h:
                out[y, x] = src[(y // dst_h) * src_h + h_in, b * src_w + w_in]
            else:
                out[y, x] = border_x4 / 4.0
    return out


def copy_buffer(count, out_count, i0, i1, i2, i3, o0, o1, o2, o3, s0, s1, s2, s3, t0, t1, t2, t3,
                rw, rh, g0, g1):
    src = floats(count)
    out = np.full(out_count, SENTINEL, np.float32)
    for y in range(g1):
        for x in range(g0):
            p = region_position(x, y, rw, rh)
            out[np.dot(np.array([o0, o1, o2, o3]) + p, [t0, t1, t2, t3])] = \
                src[np.dot(np.array([i0, i1, i2, i3]) + p, [s0, s1, s2, s3])]
    return out


def image_to_buffer(n, c, h, w, o1):
    """CopyImageToBuffer of a whole NCHW tensor into a buffer with o1 more channels in front."""
    blocks = ceil4(c)
    src = floats(blocks * w * n * h * 4).reshape(n * h, blocks * w, 4)
    total_c = c + o1
    out = np.full(n * total_c * h * w, SENTINEL, np.float32)
    stride = np.array([total_c * h * w, h * w, w, 1])
    for y in range(n * h):
        for x in range(blocks * w):
            p = region_position(x, y, w, h)
            q = np.array([p[0], 4 * p[1], p[2], p[3]])
            pixel = read_pixel(src, *pixel_of(p, (w, h)))
            base = np.dot(np.array([0, o1, 0, 0]) + q, stride)
            out[base] = pixel[0]
            for k in (1, 2, 3):
                if o1 + 4 * p[1] + k < total_c:
                    out[base + k * stride[1]] = pixel[k]
    return out


def buffer_to_image(n, c, h, w):
    """CopyBufferToImage of a whole NCHW tensor, buffer_end the last element."""
    blocks = ceil4(c)
    src = floats(n * c * h * w)
    end = n * c * h * w - 1
    stride = np.array([c * h * w, h * w, w, 1])
    out = np.zeros((n * h, blocks * w, 4), np.float32)
    for y in range(n * h):
        for x in range(blocks * w):
            p = region_position(x, y, w, h)
            q = np.array([p[0], 4 * p[1], p[2], p[3]])
            base = np.dot(q, stride)
            values = [src[base]] + [src[min(max(base + k * stride[1], 0), end)] for k in (1, 2, 3)]
            dx, dy = pixel_of(p, (w, h))
            out[dy, dx] = values
    return out


def arg_values(count):
    """Coarse values, so that ties occur."""
    return np.floor(floats(count) / 8.0).astype(np.float32)


def arg_reduce(values, is_max):
    """Index of the first extreme along axis 0."""
    index = np.zeros(values.shape[1:], np.int64)
    running = values[0].copy()
    for e in range(1, values.shape[0]):
        better = values[e] > running if is_max else values[e] < running
        index[better] = e
        running = np.maximum(running, values[e]) if is_max else np.minimum(running, values[e])
    return index


def arg_op(axis, is_max, n, c, h, w):
    blocks = ceil4(c)
    image = arg_values(n * h * blocks * w * 4).reshape(n, h, blocks, w, 4)
    if axis == 0:  # N: over the batch, per pixel of the first item's rows
        out = arg_reduce(image, is_max)  # (h, blocks, w, 4)
        return out.reshape(h, blocks * w, 4)
    if axis == 1:  # C: over channels 0..c-1, one index a (w, n*h)
        t = image.transpose(2, 4, 0, 1, 3).reshape(blocks * 4, n * h, w)[:c]
        out = np.zeros((n * h, w, 4), np.int64)
        out[..., 0] = arg_reduce(t, is_max)
        return out
    if axis == 2:  # H: over the height, written at (x, n)
        out = arg_reduce(image.transpose(1, 0, 2, 3, 4), is_max)  # (n, blocks, w, 4)
        return out.reshape(n, blocks * w, 4)
    # W: over the width, written at (b, y)
    t = image.transpose(3, 0, 1, 2, 4)  # (w, n, h, blocks, 4)
    return arg_reduce(t, is_max).reshape(n * h, blocks, 4)


# The layer programs. Tensors are NCHW arrays of the float sequence (a second
# input continues the sequence after the first); images as nchw_to_image.
def tensor(n, c, h, w, start=0):
    return floats(start + n * c * h * w)[start:].reshape(n, c, h, w)


def concat(n, c0, c1, h, w):
    a = tensor(n, c0, h, w)
    b = tensor(n, c1, h, w, n * c0 * h * w)
    return nchw_to_image(np.concatenate([a, b], 1), 0)


def pool(is_avg, n, c, h, w, kh, kw, sh, sw, ph, pw, oh, ow):
    t = tensor(n, c, h, w).astype(np.float64)
    out = np.zeros((n, c, oh, ow), np.float64)
    for y in range(oh):
        for x in range(ow):
            hs, ws = y * sh - ph, x * sw - pw
            rows = slice(max(0, hs), min(hs + kh, h))
            cols = slice(max(0, ws), min(ws + kw, w))
            window = t[:, :, rows, cols]
            if is_avg:
                count = (min(hs + kh, h) - max(0, hs)) * (min(ws + kw, w) - max(0, ws))
                out[:, :, y, x] = window.sum(axis=(2, 3)) / count
            else:
                out[:, :, y, x] = window.max(axis=(2, 3))
    return nchw_to_image(out.astype(np.float32), 0)


def cubic_weights(t):
    a = -0.75
    w0 = ((a * (t + 1) + 3.75) * (t + 1) - 6) * (t + 1) + 3
    w1 = (1.25 * t - 2.25) * t * t + 1
    w2 = (1.25 * (1 - t) - 2.25) * (1 - t) * (1 - t) + 1
    return [w0, w1, w2, 1 - w0 - w1 - w2]


def upsample(mode, n, c, h, w, oh, ow):
    """mode 0 nearest, 1 bilinear, 2 bilinear align corners, 3 cubic, 4 cubic align corners."""
    t = tensor(n, c, h, w).astype(np.float64)
    hs, ws = h / oh, w / ow
    if mode in (2, 4):
        hs = (h - 1) / (oh - 1) if oh > 1 else 0.0
        ws = (w - 1) / (ow - 1) if ow > 1 else 0.0
    hs, ws = float(np.float32(hs)), float(np.float32(ws))
    out = np.zeros((n, c, oh, ow))
    for y in range(oh):
        for x in range(ow):
            if mode == 0:
                sy, sx = max(0, int(np.floor(y * hs))), max(0, int(np.floor(x * ws)))
                out[:, :, y, x] = t[:, :, sy, sx]
            elif mode in (1, 2):
                if mode == 1:
                    sy, sx = max(0.0, (y + 0.5) * hs - 0.5), max(0.0, (x + 0.5) * ws - 0.5)
                else:
                    sy, sx = y * hs, x * ws
                y0, x0 = int(np.floor(sy)), int(np.floor(sx))
                y1, x1 = min(h - 1, y0 + 1), min(w - 1, x0 + 1)
                fy, fx = sy - y0, sx - x0
                top = t[:, :, y0, x0] + (t[:, :, y0, x1] - t[:, :, y0, x0]) * fx
                bottom = t[:, :, y1, x0] + (t[:, :, y1, x1] - t[:, :, y1, x0]) * fx
                out[:, :, y, x] = top + (bottom - top) * fy
            else:
                if mode == 3:
                    sy, sx = (y + 0.5) * hs - 0.5, (x + 0.5) * ws - 0.5
                else:
                    sy, sx = y * hs, x * ws
                y0, x0 = int(np.floor(sy)), int(np.floor(sx))
                wy, wx = cubic_weights(sy - y0), cubic_weights(sx - x0)
                value = 0
                for j in range(4):
                    row = min(max(y0 - 1 + j, 0), h - 1)
                    line = 0
                    for i in range(4):
                        col = min(max(x0 - 1 + i, 0), w - 1)
                        line = line + wx[i] * t[:, :, row, col]
                    value = value + wy[j] * line
                out[:, :, y, x] = value
    return nchw_to_image(out.astype(np.float32), 0)


def reorg(forward, mode, n, c, h, w, stride):
    data = floats(n * c * h * w)
    out = np.zeros_like(data)
    out_c = c // (stride * stride)
    for i in range(data.size):
        in_w, in_h = i % w, (i // w) % h
        in_c, b = (i // (w * h)) % c, (i // (w * h * c)) % n
        if mode == 0:
            c2, offset = in_c % out_c, in_c // out_c
        else:
            c2, offset = in_c // (stride * stride), in_c % (stride * stride)
        w2 = in_w * stride + offset % stride
        h2 = in_h * stride + offset // stride
        index = w2 + w * stride * (h2 + h * stride * (c2 + out_c * b))
        if forward:
            out[index] = data[i]
        else:
            out[i] = data[index]
    return out


def pixel_shuffle(n, c, h, w, f):
    t = tensor(n, c, h, w)
    oc = c // (f * f)
    out = t.reshape(n, oc, f, f, h, w).transpose(0, 1, 4, 2, 5, 3).reshape(n, oc, h * f, w * f)
    return nchw_to_image(out, 0)


def elementwise(op, n, c, h, w):
    """op 0: relu, 1: hard sigmoid (alpha 0.2, beta 0.5, min -2.5, max 2.5), 2: prelu with
    slope 0.1 * (c + 1) per channel."""
    t = tensor(n, c, h, w)
    if op == 0:
        out = np.maximum(t, 0)
    elif op == 1:
        # Per pixel component, the zero padding of the last block included.
        image = nchw_to_image(t, 0)
        return np.where(image <= -2.5, 0,
                        np.where(image >= 2.5, 1, image * np.float32(0.2) + np.float32(0.5)))
    else:
        slope = (np.float32(0.1) * (np.arange(c) + 1)).astype(np.float32)[None, :, None, None]
        out = np.where(t < 0, t * slope, t)
    return nchw_to_image(out.astype(np.float32), 0)


def binary_channel(n, c, h, w):
    """BinaryChannel with OPERATOR in0+in1, param values 100 + channel."""
    t = tensor(n, c, h, w)
    return nchw_to_image(t + (100 + np.arange(c, dtype=np.float32))[None, :, None, None], 0)


# Convolutions in float64 over the values the test packs into the kernels'
# weight and bias layouts: input x = tensor / 16, weights (O, I, KH, KW) or
# depthwise (C, KH, KW) = the sequence from element 3 on / 16, bias = the
# sequence from element 7 on / 4. The padding output channels of the last
# block have zero weights and bias. Prints the NHC4W4 output image and then,
# per value, its bound: 1e-4 of the sum of |x * w| and |bias|, plus 1e-6 for
# the rounding of the activation itself.
def activation(t, kind, alpha):
    if kind == 0x1:
        return np.maximum(t, 0)
    if kind == 0x2:
        return np.clip(t, 0, 6)
    if kind == 0x10:
        return np.where(t < 0, t * alpha, t)
    if kind == 0x11:
        return 1 / (1 + np.exp(-t))
    if kind == 0x100:
        return t / (1 + np.exp(-t))
    return t


def conv(depthwise, n, cin, h, w, cout, kh, kw, sh, sw, ph, pw, dh, dw, has_bias, kind, alpha_milli):
    x = tensor(n, cin, h, w).astype(np.float64) / 16
    count = cout * (1 if depthwise else cin) * kh * kw
    weights = floats(3 + count)[3:].astype(np.float64) / 16
    bias = floats(7 + cout)[7:].astype(np.float64) / 4 if has_bias else np.zeros(cout)
    oh = (h + 2 * ph - dh * (kh - 1) - 1) // sh + 1
    ow = (w + 2 * pw - dw * (kw - 1) - 1) // sw + 1
    xp = np.pad(x, ((0, 0), (0, 0), (ph, ph), (pw, pw)))
    out = np.zeros((n, cout, oh, ow))
    absolute = np.zeros((n, cout, oh, ow))
    for ky in range(kh):
        for kx in range(kw):
            patch = xp[:, :, ky * dh:ky * dh + sh * (oh - 1) + 1:sh, kx * dw:kx * dw + sw * (ow - 1) + 1:sw]
            if depthwise:
                k = weights.reshape(cout, kh, kw)[:, ky, kx][None, :, None, None]
                out += patch * k
                absolute += np.abs(patch * k)
            else:
                k = weights.reshape(cout, cin, kh, kw)[:, :, ky, kx]
                out += np.einsum("nchw,oc->nohw", patch, k)
                absolute += np.einsum("nchw,oc->nohw", np.abs(patch), np.abs(k))
    out += bias[None, :, None, None]
    absolute += np.abs(bias)[None, :, None, None]
    blocks = ceil4(cout)
    values = np.zeros((n, blocks * 4, oh, ow))
    values[:, :cout] = out
    values = activation(values, kind, alpha_milli / 1000.0)
    bounds = np.zeros((n, blocks * 4, oh, ow))
    bounds[:, :cout] = 1e-4 * absolute
    bounds += 1e-6

    def image(t):
        return t.reshape(n, blocks, 4, oh, ow).transpose(0, 3, 1, 4, 2).ravel()

    return np.concatenate([image(values), image(bounds)])


COPY_FAMILIES = {
    "conv": conv,
    "concat": concat,
    "pool": pool,
    "upsample": upsample,
    "reorg": reorg,
    "pixel_shuffle": pixel_shuffle,
    "elementwise": elementwise,
    "binary_channel": binary_channel,
    "copy_image": copy_image,
    "crop": crop,
    "make_border": make_border,
    "copy_buffer": copy_buffer,
    "image_to_buffer": image_to_buffer,
    "buffer_to_image": buffer_to_image,
    "arg_op": arg_op,
}


def main():
    for line in sys.stdin:
        words = line.split("#")[0].split()  # a comment may name the kernel
        if not words:
            continue
        values = case(words[0], [int(v) for v in words[1:]])
        if values.dtype == np.uint8:
            print(" ".join(str(int(v)) for v in values.ravel()))
        else:
            print(" ".join("%.9g" % float(v) for v in values.astype(np.float32).ravel()))


main()
