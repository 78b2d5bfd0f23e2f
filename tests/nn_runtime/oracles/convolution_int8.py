"""Case table of the int8 convolution drivers of the baseline class: the
exact int32 sums of an int8 convolution, summed by numpy in int64 on an input
that is already padded (the drivers' caller pads). The C++ test runs every
case through each algorithm that takes its geometry (Winograd F(4,3) and
F(2,3) for 3x3 stride 1, im2col-gemm and packed direct for all), input
packings 1 and 8, int32 packings 1 and 4, thread counts and block sizes.

bottoms: [padded int8 input (C_in, H, W), int8 weights (M, C_in, kh, kw),
geometry (kernel_w, kernel_h, dilation_w, dilation_h, stride_w, stride_h)];
top: the sums (M, outh, outw), exact in float32 (below 2^24)."""

import numpy as np

from vexa_export import Case, fixture


def direct_sums(x, w, dil, stride):
    C, H, W = x.shape
    M, _, kh, kw = w.shape
    dh, dw = dil
    sh, sw = stride
    outh = (H - dh * (kh - 1) - 1) // sh + 1
    outw = (W - dw * (kw - 1) - 1) // sw + 1
    sums = np.zeros((M, outh, outw), np.int64)
    x64, w64 = x.astype(np.int64), w.astype(np.int64)
    for u in range(kh):
        for v in range(kw):
            patch = x64[:, u * dh:u * dh + sh * (outh - 1) + 1:sh,
                        v * dw:v * dw + sw * (outw - 1) + 1:sw]
            sums += np.einsum("mc,chw->mhw", w64[:, :, u, v], patch)
    return sums


def sums_case(name, C, M, outh, outw, k=(3, 3), dil=(1, 1), stride=(1, 1), seed=0,
              full_scale=False, extremes=False):
    """k, dil, stride as (h, w); extremes: every input and weight -128 or 127
    (int8 inputs reach -128 when they come as int8)."""
    rng = np.random.default_rng(seed)
    H = (outh - 1) * stride[0] + dil[0] * (k[0] - 1) + 1
    W = (outw - 1) * stride[1] + dil[1] * (k[1] - 1) + 1
    if extremes:
        x = rng.choice([-128, 127], size=(C, H, W))
        w = rng.choice([-128, 127], size=(M, C, k[0], k[1]))
    elif full_scale:
        # Every value +-127: the largest sums the int8 quantisation gives.
        x = rng.choice([-127, 127], size=(C, H, W))
        w = np.full((M, C, k[0], k[1]), 127)
        w[1::2] *= -1
    else:
        x = rng.integers(-127, 128, size=(C, H, W))
        w = rng.integers(-127, 128, size=(M, C, k[0], k[1]))
    sums = direct_sums(x, w, dil, stride)
    assert np.abs(sums).max() < 2 ** 24
    geometry = np.array([k[1], k[0], dil[1], dil[0], stride[1], stride[0]], np.float32)
    return Case(name, "Convolution", [x.astype(np.float32), w.astype(np.float32), geometry],
                sums.astype(np.float32))


@fixture("convolution_int8_sums")
def convolution_int8_sums():
    return [
        # The Winograd threshold (9 channels) and M = 6 (row groups 4 + 2);
        # N = 10 and 13 tiles or pixels.
        sums_case("3x3 s1, 9 in, 6 out, 5x5", 9, 6, 5, 5, seed=1),
        sums_case("3x3 s1, 8 in, 12 out, 2x5", 8, 12, 2, 5, seed=2),
        sums_case("3x3 s1, 16 in, 8 out, 13x1", 16, 8, 13, 1, seed=3),
        # Odd len_k: K = 27.
        sums_case("3x3 s1, 3 in, 7 out, 7x7", 3, 7, 7, 7, seed=4),
        # Each unfolding routine, then the general one.
        sums_case("1x1 s2, 16 in, 5 out", 16, 5, 4, 7, k=(1, 1), stride=(2, 2), seed=5),
        sums_case("3x3 s2, 13 in, 4 out", 13, 4, 5, 3, stride=(2, 2), seed=6),
        sums_case("5x5 s1, 8 in, 9 out", 8, 9, 3, 4, k=(5, 5), seed=7),
        sums_case("5x5 s2, 5 in, 4 out", 5, 4, 2, 5, k=(5, 5), stride=(2, 2), seed=8),
        sums_case("7x7 s2, 16 in, 3 out", 16, 3, 3, 2, k=(7, 7), stride=(2, 2), seed=9),
        sums_case("1x1 d2, 11 in, 4 out", 11, 4, 3, 3, k=(1, 1), dil=(2, 2), seed=10),
        sums_case("3x3 d2, 8 in, 6 out", 8, 6, 4, 3, dil=(2, 2), seed=11),
        sums_case("2x3 s(1,2), 7 in, 1 out", 7, 1, 5, 4, k=(2, 3), stride=(1, 2), seed=12),
        sums_case("3x1 s2 d3, 2 in, 2 out", 2, 2, 3, 4, k=(3, 1), dil=(3, 3), stride=(2, 2),
                  seed=13),
        # Enough K to cut into blocks under a small L2.
        sums_case("3x3 s1, 40 in, 5 out, 4x3", 40, 5, 4, 3, seed=14),
        sums_case("3x3 s1, 64 in, 4 out, 3x3", 64, 4, 3, 3, seed=15),
        # Full scale: F(4,3) at its largest exact channel count, F(2,3) at 64.
        sums_case("full scale 3x3, 25 in, 4 out", 25, 4, 5, 6, seed=16, full_scale=True),
        sums_case("full scale 3x3, 64 in, 4 out", 64, 4, 5, 6, seed=17, full_scale=True),
        # Row groups 4 + 4 + 4 + 1 and 7 x 4 + 1 over odd and wide K; the
        # extremes of int8 on both sides (pairs of (-128)^2 sum to 2^15).
        sums_case("3x3 s1, 29 in, 13 out, 7x13", 29, 13, 7, 13, seed=18),
        sums_case("1x1, 72 in, 29 out, 29x7", 72, 29, 29, 7, k=(1, 1), seed=19),
        sums_case("extremes 3x3, 16 in, 7 out, 5x9", 16, 7, 5, 9, seed=20, extremes=True),
        # Groups of 8 rows (the AVX2 layouts) at the extremes.
        sums_case("extremes 3x3, 8 in, 16 out, 4x9", 8, 16, 4, 9, seed=21, extremes=True),
    ]


def sums_case_on(name, C, M, H, W, k=(3, 3), dil=(1, 1), stride=(1, 1), seed=0, fill=None):
    """As sums_case on an H x W padded input (the rows and columns no output
    reaches dropped); fill: every input and weight that value."""
    outh = (H - dil[0] * (k[0] - 1) - 1) // stride[0] + 1
    outw = (W - dil[1] * (k[1] - 1) - 1) // stride[1] + 1
    case = sums_case(name, C, M, outh, outw, k=k, dil=dil, stride=stride, seed=seed)
    if fill is not None:
        x = np.full(case.bottoms[0].shape, fill)
        w = np.full(case.bottoms[1].shape, fill)
        sums = direct_sums(x, w, dil, stride)
        assert np.abs(sums).max() < 2 ** 24
        case.bottoms[0], case.bottoms[1] = x.astype(np.float32), w.astype(np.float32)
        case.tops = [sums.astype(np.float32)]
    return case


@fixture("convolution_int8_avx512_sums")
def convolution_int8_avx512_sums():
    """The AVX-512 level's int8 algorithms: output channels 1 to 64 (blocks
    of 16, 8, 4, 2, 1), input channels 1 to 40 (steps of 16, 8, 2, 1), the
    fixed and general im2col shapes, inputs of 7 x 13, 29 x 7 and exactly the
    kernel's extent, and the extreme value -128 everywhere."""
    rows = [
        # name, C, M, H, W, kernel, dilation, stride
        ("3x3 s1, 29 in, 29 out, 7x13", 29, 29, 7, 13, (3, 3), (1, 1), (1, 1)),
        ("3x3 s1, 40 in, 22 out, 29x7", 40, 22, 29, 7, (3, 3), (1, 1), (1, 1)),
        ("3x3 s1, 13 in, 13 out, 3x3", 13, 13, 3, 3, (3, 3), (1, 1), (1, 1)),
        ("3x3 s1, 9 in, 1 out, 7x13", 9, 1, 7, 13, (3, 3), (1, 1), (1, 1)),
        ("1x1 s1, 9 in, 64 out, 7x13", 9, 64, 7, 13, (1, 1), (1, 1), (1, 1)),
        ("1x1 s1, 1 in, 22 out, 29x7", 1, 22, 29, 7, (1, 1), (1, 1), (1, 1)),
        ("1x1 s2, 40 in, 16 out, 29x7", 40, 16, 29, 7, (1, 1), (1, 1), (2, 2)),
        ("3x3 s2, 8 in, 12 out, 7x13", 8, 12, 7, 13, (3, 3), (1, 1), (2, 2)),
        ("5x5 s1, 3 in, 5 out, 7x13", 3, 5, 7, 13, (5, 5), (1, 1), (1, 1)),
        ("5x5 s2, 1 in, 13 out, 29x7", 1, 13, 29, 7, (5, 5), (1, 1), (2, 2)),
        ("5x5 s1, 40 in, 64 out, 5x5", 40, 64, 5, 5, (5, 5), (1, 1), (1, 1)),
        ("7x7 s2, 13 in, 29 out, 29x7", 13, 29, 29, 7, (7, 7), (1, 1), (2, 2)),
        ("7x7 s1, 9 in, 13 out, 7x13", 9, 13, 7, 13, (7, 7), (1, 1), (1, 1)),
        ("3x3 d2, 29 in, 5 out, 7x13", 29, 5, 7, 13, (3, 3), (2, 2), (1, 1)),
        ("1x1 d2 s1, 8 in, 16 out, 7x13", 8, 16, 7, 13, (1, 1), (2, 2), (1, 1)),
        ("1x1 s2 d3, 3 in, 5 out, 7x13", 3, 5, 7, 13, (1, 1), (3, 3), (2, 2)),
        ("3x3 s2 d2, 16 in, 12 out, 29x7", 16, 12, 29, 7, (3, 3), (2, 2), (2, 2)),
        ("2x3 s(1,2), 29 in, 22 out, 7x13", 29, 22, 7, 13, (2, 3), (1, 1), (1, 2)),
    ]
    cases = [sums_case_on(name, C, M, H, W, k=k, dil=d, stride=s, seed=100 + i)
             for i, (name, C, M, H, W, k, d, s) in enumerate(rows)]
    # -128 everywhere: every product 16384, every pair 32768 (past int16).
    cases.append(sums_case_on("-128 everywhere, 3x3 s1, 40 in, 29 out, 7x13", 40, 29, 7, 13,
                              fill=-128))
    cases.append(sums_case_on("-128 everywhere, 1x1, 29 in, 5 out, 29x7", 29, 5, 29, 7,
                              k=(1, 1), fill=-128))
    return cases


def packed_direct_layout(w):
    """The packed direct weight layout of the AVX-512 level, written from its
    description: w (M, C, maxk) int8; per output block (16s, then one 8, 4,
    2, 1) the records of every input step (16s, one 8, 2s, one 1) and kernel
    point, concatenated over the blocks."""
    M, C, maxk = w.shape

    def blocks(n, sizes):
        start, out = 0, []
        for size in sizes:
            while n - start >= size:
                out.append((start, size))
                start += size
                if size != 16:
                    break
        return out

    def steps(n):
        out, q = [], 0
        while q + 16 <= n:
            out.append((q, 16))
            q += 16
        if q + 8 <= n:
            out.append((q, 8))
            q += 8
        while q + 2 <= n:
            out.append((q, 2))
            q += 2
        if q < n:
            out.append((q, 1))
        return out

    data = []
    for o, B in blocks(M, (16, 8, 4, 2, 1)):
        for q, S in steps(C):
            for t in range(maxk):
                record = np.zeros(B * S, np.int64)
                for b in range(B):
                    for s in range(S):
                        if B >= 4:
                            at = (s // 2) * 2 * B + 2 * b + s % 2 if S >= 2 else b
                        elif B == 2:
                            at = 2 * s + b if S == 2 else b * S + s
                        else:
                            at = s
                        record[at] = w[o + b, q + s, t]
                data.append(record)
    return np.concatenate(data)


@fixture("convolution_int8_avx512_layouts")
def convolution_int8_avx512_layouts():
    """bottoms: [numbered int8 weights (M, C, maxk), (M, C, maxk)]; top: the
    packed direct layout's bytes, the blocks' used bytes one after another."""
    cases = []
    for M, C, maxk in [(31, 27, 9), (2, 2, 9), (3, 11, 1), (16, 16, 1), (1, 1, 9), (9, 1, 9),
                       (5, 3, 1), (64, 40, 4)]:
        w = (np.arange(M * C * maxk) * 7 % 255 - 127).reshape(M, C, maxk)
        cases.append(Case("packed direct, M %d, C %d, %d kernel points" % (M, C, maxk),
                          "Convolution", [w.astype(np.float32), np.array([M, C, maxk], np.float32)],
                          packed_direct_layout(w).astype(np.float32)))
    return cases


def block_cut(n):
    """16s while 16 remain, then at most one each of 8, 4, 2, 1."""
    sizes = [16] * (n // 16)
    rest = n % 16
    for size in (8, 4, 2, 1):
        if rest >= size:
            sizes.append(size)
            rest -= size
    return sizes


def pair_interleaved(values):
    """values (items, m): items cut by the block cut; per block, for each
    reduction pair each item's two values, then each item's odd last one."""
    n, m = values.shape
    out, i0 = [], 0
    for P in block_cut(n):
        block = values[i0:i0 + P]
        for q in range(0, m - m % 2, 2):
            out.extend(block[:, q:q + 2].reshape(-1))
        if m % 2:
            out.extend(block[:, m - 1])
        i0 += P
    return np.array(out, np.int64)


def reduction_order(C, T, pack):
    """(channel, kernel point) of each reduction index: packing 1 channel
    then kernel point; packing 8 channel group, kernel point, lane."""
    if pack == 1:
        return [(r // T, r % T) for r in range(C * T)]
    return [(8 * ((r // 8) // T) + r % 8, (r // 8) % T) for r in range(C * T)]


def im2col_tile(x, geometry, pack, pos_start, pos_count, k_start, k_count):
    kw, kh, dw, dh, sw, sh = geometry
    C, H, W = x.shape
    out_w = (W - (kw - 1) * dw - 1) // sw + 1
    out_h = (H - (kh - 1) * dh - 1) // sh + 1
    assert pos_start + pos_count <= out_w * out_h and k_start + k_count <= C * kw * kh
    order = reduction_order(C, kw * kh, pack)
    B = np.zeros((pos_count, k_count), np.int64)
    for p in range(pos_count):
        y, xx = divmod(pos_start + p, out_w)
        for k in range(k_count):
            c, t = order[k_start + k]
            ky, kx = divmod(t, kw)
            B[p, k] = x[c, y * sh + ky * dh, xx * sw + kx * dw]
    return pair_interleaved(B)


@fixture("convolution_int8_avx512_tiles")
def convolution_int8_avx512_tiles():
    """Input tiles of the im2col-gemm. bottoms: [input (C, H, W), (kernel_w,
    kernel_h, dilation_w, dilation_h, stride_w, stride_h, packing, pos_start,
    pos_count, k_start, k_count)]; top: the tile's bytes."""
    rows = [
        # C, H, W, geometry, packing, pos_start, pos_count, k_start, k_count
        (3, 7, 13, (3, 3, 1, 1, 1, 1), 1, 0, 37, 0, 27),       # blocks 16 16 4 1, odd k
        (3, 9, 19, (3, 3, 1, 1, 1, 1), 1, 5, 37, 3, 1),        # out_w 17: rows crossed, k 1
        (2, 5, 19, (3, 3, 1, 1, 1, 1), 1, 16, 31, 7, 4),       # 16 .. 31 across a row
        (16, 7, 13, (3, 3, 1, 1, 1, 1), 8, 3, 31, 8, 136),     # packing 8
        (16, 7, 13, (3, 3, 1, 1, 1, 1), 1, 3, 31, 8, 136),     # the same data at packing 1
        (8, 9, 13, (1, 1, 1, 1, 1, 1), 8, 0, 40, 0, 8),        # 1x1 s1
        (8, 9, 13, (1, 1, 1, 1, 1, 1), 1, 0, 40, 0, 8),
        (5, 9, 13, (1, 1, 1, 1, 1, 1), 1, 2, 29, 1, 3),
        (16, 9, 13, (1, 1, 3, 3, 2, 2), 8, 1, 30, 8, 8),       # 1x1 s2 (dilation ignored)
        (3, 9, 13, (1, 1, 1, 1, 2, 2), 1, 0, 35, 0, 3),
        (8, 11, 13, (3, 3, 1, 1, 2, 2), 8, 0, 30, 16, 56),     # 3x3 s2
        (3, 11, 13, (3, 3, 1, 1, 2, 2), 1, 1, 29, 0, 27),
        (8, 9, 13, (5, 5, 1, 1, 1, 1), 8, 0, 45, 40, 64),      # 5x5 s1
        (2, 9, 13, (5, 5, 1, 1, 1, 1), 1, 7, 38, 5, 45),
        (8, 13, 11, (5, 5, 1, 1, 2, 2), 8, 0, 20, 0, 200),     # 5x5 s2
        (1, 13, 11, (5, 5, 1, 1, 2, 2), 1, 2, 18, 1, 23),
        (8, 13, 29, (7, 7, 1, 1, 2, 2), 8, 0, 48, 48, 344),    # 7x7 s2
        (2, 13, 29, (7, 7, 1, 1, 2, 2), 1, 1, 40, 9, 77),
        (8, 13, 15, (7, 7, 1, 1, 1, 1), 8, 0, 63, 0, 392),     # general: 7x7 s1
        (3, 13, 15, (3, 3, 2, 2, 2, 2), 1, 0, 25, 2, 25),      # general: 3x3 s2 d2
        (8, 13, 15, (1, 1, 2, 2, 1, 1), 8, 0, 63, 0, 8),       # general: 1x1 d2
        (5, 13, 15, (2, 3, 1, 2, 3, 1), 1, 4, 30, 1, 29),      # general: 2x3
    ]
    cases = []
    rng = np.random.default_rng(77)
    for C, H, W, geometry, pack, pos_start, pos_count, k_start, k_count in rows:
        x = rng.integers(-128, 128, size=(C, H, W))
        tile = im2col_tile(x, geometry, pack, pos_start, pos_count, k_start, k_count)
        cases.append(Case("%dx%d s%d d%d, packing %d, positions %d+%d, k %d+%d" % (
            geometry[0], geometry[1], geometry[4], geometry[2], pack, pos_start, pos_count,
            k_start, k_count), "Convolution",
            [x.astype(np.float32),
             np.array(list(geometry) + [pack, pos_start, pos_count, k_start, k_count],
                      np.float32)], tile.astype(np.float32)))
    return cases


@fixture("convolution_int8_avx512_gemm_weights")
def convolution_int8_avx512_gemm_weights():
    """The im2col-gemm weight tiles. bottoms: [weights (M, C, maxk), (M, C,
    maxk, packing 8 or 1, tile_m, tile_k, L2 size, cores and threads that give
    those tiles)]; top: every tile's values, tile after tile (output tiles
    outer)."""
    MB = 1 << 20
    rows = [(5, 3, 1, 1, 16, 16, MB, 1, 1), (31, 16, 9, 8, 32, 48, 832, 1, 1),
            (31, 13, 9, 1, 32, 48, 832, 1, 1), (17, 16, 9, 8, 16, 144, MB, 4, 4),
            (40, 16, 9, 1, 16, 32, 576, 4, 4), (64, 3, 4, 1, 64, 16, MB, 1, 1)]
    cases = []
    for M, C, maxk, pack, tile_m, tile_k, l2, cores, threads in rows:
        w = (np.arange(M * C * maxk) * 11 % 255 - 127).reshape(M, C, maxk)
        order = reduction_order(C, maxk, pack)
        A = np.array([[w[o, c, t] for c, t in order] for o in range(M)])
        K = C * maxk
        tiles = [pair_interleaved(A[i:i + tile_m, k:k + tile_k])
                 for i in range(0, M, tile_m) for k in range(0, K, tile_k)]
        cases.append(Case("M %d, C %d, %d points, packing %d, tiles %d x %d" % (
            M, C, maxk, pack, tile_m, tile_k), "Convolution",
            [w.astype(np.float32),
             np.array([M, C, maxk, pack, tile_m, tile_k, l2, cores, threads], np.float32)],
            np.concatenate(tiles).astype(np.float32)))
    return cases


G43 = np.array([[6, 0, 0], [-4, -4, -4], [-4, 4, -4], [1, 2, 4], [1, -2, 4], [0, 0, 6]])
G23 = np.array([[2, 0, 0], [1, 1, 1], [1, -1, 1], [0, 0, 2]])
T43 = np.array([[4, 0, -5, 0, 1, 0], [0, -4, -4, 1, 1, 0], [0, 4, -4, -1, 1, 0],
                [0, -2, -1, 2, 1, 0], [0, 2, -1, -2, 1, 0], [0, 4, 0, -5, 0, 1]])
T23 = np.array([[1, 0, -1, 0], [0, 1, 1, 0], [0, -1, 1, 0], [0, -1, 0, 1]])


def by_position(m):
    """An n x n transform indexed [v][u] as positions p = n u + v."""
    return m.T.reshape(-1)


@fixture("convolution_int8_avx512_winograd_weights")
def convolution_int8_avx512_winograd_weights():
    """The Winograd weight tiles. bottoms: [weights (M, C, 9), (M, C, F(4,3)
    1 or F(2,3) 0, tile_m, tile_k, L2 size, cores, threads)]; top: per tile
    (output tiles outer), per position b, the tile's U[b] pair-interleaved."""
    MB = 1 << 20
    rows = [(5, 3, 1, 16, 16, MB, 1, 1), (5, 3, 0, 16, 16, MB, 1, 1),
            (31, 17, 0, 32, 32, MB, 1, 1), (20, 9, 1, 16, 16, 2048, 1, 1),
            (40, 40, 1, 16, 16, 2048, 1, 1)]
    cases = []
    for M, C, f43, tile_m, tile_k, l2, cores, threads in rows:
        w = np.random.default_rng(M * C).integers(-128, 128, size=(M, C, 3, 3))
        # The orientation: weight (0, 0) only at row 0, column 2.
        w[0, 0] = 0
        w[0, 0, 0, 2] = 1
        G = G43 if f43 else G23
        U = np.array([[by_position(G @ w[o, c] @ G.T) for c in range(C)] for o in range(M)])
        out = []
        for i in range(0, M, tile_m):
            for k in range(0, C, tile_k):
                for b in range(U.shape[2]):
                    out.extend(pair_interleaved(U[i:i + tile_m, k:k + tile_k, b]))
        cases.append(Case("%s, M %d, C %d, tiles %d x %d" % (
            "F(4,3)" if f43 else "F(2,3)", M, C, tile_m, tile_k), "Convolution",
            [w.reshape(M, C, 9).astype(np.float32),
             np.array([M, C, f43, tile_m, tile_k, l2, cores, threads], np.float32)],
            np.array(out, np.float32)))
    return cases


@fixture("convolution_int8_avx512_winograd_tiles")
def convolution_int8_avx512_winograd_tiles():
    """Transformed and packed input tiles. bottoms: [padded input (C, H, W),
    (F(4,3) 1 or F(2,3) 0, packing, tile_start, tile_count, k_start,
    k_count)]; top: per position b, the tiles' V[b] pair-interleaved."""
    rows = [(27, 7, 9, 1, 1, 0, 4, 0, 27), (24, 11, 10, 1, 8, 1, 5, 0, 24),
            (3, 6, 5, 0, 1, 0, 4, 0, 3), (40, 10, 13, 0, 8, 2, 19, 16, 24),
            (32, 6, 6, 1, 16, 0, 1, 16, 16), (17, 9, 9, 0, 1, 3, 13, 0, 17)]
    cases = []
    for C, H, W, f43, pack, tile_start, tile_count, k_start, k_count in rows:
        x = np.random.default_rng(C * H * W).integers(-128, 128, size=(C, H, W))
        n = 6 if f43 else 4
        s = n - 2
        T = T43 if f43 else T23
        per_row = (W + 1) // 4 if f43 else (W - 1) // 2
        padded = np.zeros((C, H + n, W + n), np.int64)
        padded[:, :H, :W] = x
        V = np.zeros((tile_count, k_count, n * n), np.int64)
        for t in range(tile_count):
            y0 = s * ((tile_start + t) // per_row)
            x0 = s * ((tile_start + t) % per_row)
            for k in range(k_count):
                d = padded[k_start + k, y0:y0 + n, x0:x0 + n]
                V[t, k] = by_position(T @ d @ T.T)
        out = []
        for b in range(n * n):
            out.extend(pair_interleaved(V[:, :, b]))
        cases.append(Case("%s, packing %d, tiles %d+%d, channels %d+%d" % (
            "F(4,3)" if f43 else "F(2,3)", pack, tile_start, tile_count, k_start, k_count),
            "Convolution",
            [x.astype(np.float32),
             np.array([f43, pack, tile_start, tile_count, k_start, k_count], np.float32)],
            np.array(out, np.float32)))
    return cases
