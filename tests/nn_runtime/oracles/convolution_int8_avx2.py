"""The AVX2 int8 convolution layouts, rendered from their written rules
(convolution_int8.h) for convolution_int8_families_test.cc: the packed direct
weights (output groups of 8 first), the gemm and Winograd tile rules and the
weight tiles they cut (row groups of 8 first), each entry by entry."""

import numpy as np

from vexa_export import Case, fixture


def ceil_div(a, b):
    return (a + b - 1) // b


def up(x, unit):
    return ceil_div(x, unit) * unit


def down(x, unit):
    return int(x / unit) * unit  # truncation toward zero, as in C


def gemm_tiles(M, N, K, threads, l2, cores):
    """The im2col gemm rule: TM, TN (None when N is 0), TK."""
    tk = max(down((l2 - 32) // 8, 8), 8)
    tk = min(tk, up(ceil_div(K, ceil_div(K, tk)), 8))
    tm = max(up(ceil_div(M, ceil_div(M, 32)), 8), 8)
    tm *= min(threads, cores)
    tm = min(tm, up(ceil_div(M, ceil_div(M, tm)), 8))
    if threads >= 2:
        x = tm // threads
        tm = min(tm, up(x if x >= 2 else 1, 8))
    if N <= 0:
        return tm, None, tk
    budget = l2 - tm * tk
    per = tk + (4 * tm if K > tk else 0)
    tn = max(down(max(budget, 0) // per, 4), 4)
    tn = min(tn, up(ceil_div(N, ceil_div(N, tn)), 4))
    return tm, tn, tk


def winograd_tiles(M, N, K, threads, l2, cores):
    """The Winograd rule, in single precision where it says so."""
    L = l2 >> 1
    s = int(np.sqrt(np.float32(L) * np.float32(0.33333334)))
    tm0 = max(down(s, 8), 8)
    S = min(cores, threads) * tm0
    tm = min(up(ceil_div(M, ceil_div(M, S)), 8), S)
    if threads > 1:
        q = tm // threads
        tm = min(up(q if q >= 2 else 1, 8), tm)
    t = int(np.sqrt(np.float32(L)) - np.float32(tm))
    tk0 = max(down(t, 8), 8)
    tk = min(up(ceil_div(K, ceil_div(K, tk0)), 8), tk0)
    if N <= 0:
        return tm, None, tk
    spare = max(L - tm * tk, 0) // (tk + 2 * tm)
    tn0 = max(down(spare, 4), 4)
    tn = min(up(ceil_div(N, ceil_div(N, tn0)), 4), tn0)
    return tm, tn, tk


def groups(n, widest):
    """(start, width): groups of `widest` while they fit, then at most one
    each of the smaller powers of two."""
    out, p, width = [], 0, widest
    while width >= 1:
        while n - p >= width:
            out.append((p, width))
            p += width
            if width < widest:
                break
        width //= 2
    return out


def pair_interleaved(values):
    """values (lines, k): lines in groups of 8, 4, 2, 1; per group, for each
    k pair each line's two values, then each line's odd last one."""
    n, m = values.shape
    out = []
    for p, r in groups(n, 8):
        block = values[p:p + r]
        for q in range(0, m - m % 2, 2):
            out.extend(block[:, q:q + 2].reshape(-1))
        if m % 2:
            out.extend(block[:, m - 1])
    return np.array(out, np.int64)


def direct_records(w):
    """The packed direct stream of w (M, C, area): per output block, per
    input group, per kernel position one record."""
    M, C, area = w.shape
    data = []
    for p, B in groups(M, 8):
        q = 0
        while q < C:
            G = 8 if C - q >= 8 else (2 if C - q >= 2 else 1)
            for k in range(area):
                record = np.zeros(B * G, np.int64)
                for o in range(B):
                    for i in range(G):
                        if B >= 4:
                            n = ((i // 2) * B + o) * 2 + i % 2 if G == 8 else (
                                o * 2 + i if G == 2 else o)
                        elif B == 2:
                            n = o * 8 + i if G == 8 else (i * 2 + o if G == 2 else o)
                        else:
                            n = i
                        record[n] = w[p + o, q + i, k]
                data.append(record)
            q += G
    return np.concatenate(data)


@fixture("convolution_int8_avx2_direct")
def convolution_int8_avx2_direct():
    """bottoms: [weights (M, C, area), (M, C, kernel_w, kernel_h, Mat h, Mat
    c, elemsize)]; top: the blocks' records one after another."""
    cases = []
    for M, C, kw, kh in [(1, 1, 3, 3), (13, 11, 3, 3), (6, 9, 1, 1), (15, 7, 2, 1),
                         (16, 16, 1, 1), (3, 2, 1, 3)]:
        area = kw * kh
        w = (np.arange(M * C * area) * 7 % 255 - 127).reshape(M, C, area)
        h = C // 8 + (C % 8) // 2 + C % 2
        c = M // 8 + (M % 8) // 4 + (M % 4) // 2 + M % 2
        B = 8 if M >= 8 else (4 if M >= 4 else (2 if M >= 2 else 1))
        G = 8 if C >= 8 else (2 if C >= 2 else 1)
        cases.append(Case("direct, M %d, C %d, %dx%d" % (M, C, kw, kh), "Convolution",
                          [w.astype(np.float32),
                           np.array([M, C, kw, kh, h, c, B * G], np.float32)],
                          direct_records(w).astype(np.float32)))
    return cases


@fixture("convolution_int8_avx2_tiles")
def convolution_int8_avx2_tiles():
    """bottoms: [(M, N, K, threads, L2, cores)]; tops: [gemm (TM, TN, TK),
    Winograd (TM, TN, TK)]."""
    rows = [(64, 3136, 576, 1, 262144, 4), (64, 3136, 576, 4, 262144, 4),
            (256, 784, 2304, 1, 262144, 4), (24, 100, 27, 2, 262144, 2),
            (15, 13, 9, 1, 262144, 1), (200, 50, 1000, 3, 4096, 8),
            (40, 7, 5000, 1, 2048, 1), (512, 4096, 4608, 16, 1 << 20, 8)]
    cases = []
    for M, N, K, threads, l2, cores in rows:
        cases.append(Case("M %d, N %d, K %d, %d threads, L2 %d, %d cores" % (
            M, N, K, threads, l2, cores), "Convolution",
            [np.array([M, N, K, threads, l2, cores], np.float32)],
            [np.array(gemm_tiles(M, N, K, threads, l2, cores), np.float32),
             np.array(winograd_tiles(M, N, K, threads, l2, cores), np.float32)]))
    return cases


def k_order(C, area, g):
    """(channel, kernel position) of each k: k = ((p / g) area + t) g + p % g."""
    order = [None] * (C * area)
    for p in range(C):
        for t in range(area):
            order[((p // g) * area + t) * g + p % g] = (p, t)
    return order


@fixture("convolution_int8_avx2_gemm_weights")
def convolution_int8_avx2_gemm_weights():
    """bottoms: [weights (M, C, area), (M, C, area, packing, L2, cores,
    threads, TM, TK)]; top: every A tile's values, tile after tile (M tiles
    outer)."""
    MB = 1 << 20
    rows = [(15, 5, 1, 1, MB, 1, 1), (15, 3, 9, 1, MB, 1, 1), (31, 16, 9, 8, 832, 1, 1),
            (29, 13, 9, 1, 1000, 1, 1), (40, 16, 9, 1, 2048, 4, 4), (7, 8, 4, 8, MB, 1, 1)]
    cases = []
    for M, C, area, g, l2, cores, threads in rows:
        w = (np.arange(M * C * area) * 11 % 255 - 127).reshape(M, C, area)
        K = C * area
        tm, _, tk = gemm_tiles(M, 0, K, threads, l2, cores)
        A = np.array([[w[o, p, t] for p, t in k_order(C, area, g)] for o in range(M)])
        tiles = [pair_interleaved(A[i:i + tm, k:k + tk])
                 for i in range(0, M, tm) for k in range(0, K, tk)]
        cases.append(Case("M %d, C %d, area %d, packing %d, tiles %d x %d" % (
            M, C, area, g, tm, tk), "Convolution",
            [w.astype(np.float32),
             np.array([M, C, area, g, l2, cores, threads, tm, tk], np.float32)],
            np.concatenate(tiles).astype(np.float32)))
    return cases


G23 = np.array([[2, 0, 0], [1, 1, 1], [1, -1, 1], [0, 0, 2]])
G43 = np.array([[6, 0, 0], [-4, -4, -4], [-4, 4, -4], [1, 2, 4], [1, -2, 4], [0, 0, 6]])


@fixture("convolution_int8_avx2_winograd_weights")
def convolution_int8_avx2_winograd_weights():
    """bottoms: [weights (M, C, 9), (M, C, F(4,3) 1 or F(2,3) 0, L2, cores,
    threads, TM, TK)]; top: per (M tile, K tile), per position, the tile's
    transformed weights pair-interleaved. Positions: F(2,3) U[i][j] at 4 j +
    i, F(4,3) U[v][u] at 6 u + v."""
    MB = 1 << 20
    rows = [(15, 5, 0, MB, 1, 1), (13, 3, 1, MB, 1, 1), (29, 17, 0, 2048, 1, 1),
            (20, 9, 1, 2048, 2, 2), (7, 11, 1, MB, 1, 1)]
    cases = []
    for M, C, f43, l2, cores, threads in rows:
        w = np.random.default_rng(M * C).integers(-128, 128, size=(M, C, 3, 3))
        # The orientation: weight (row 0, column 2) alone in one kernel.
        w[0, 0] = 0
        w[0, 0, 0, 2] = 1
        G = G43 if f43 else G23
        n = G.shape[0]
        U = np.array([[(G @ w[o, c] @ G.T).T.reshape(-1) for c in range(C)] for o in range(M)])
        assert U.shape[2] == n * n
        tm, _, tk = winograd_tiles(M, 0, C, threads, l2, cores)
        out = []
        for i in range(0, M, tm):
            for k in range(0, C, tk):
                for b in range(n * n):
                    out.extend(pair_interleaved(U[i:i + tm, k:k + tk, b]))
        cases.append(Case("%s, M %d, C %d, tiles %d x %d" % (
            "F(4,3)" if f43 else "F(2,3)", M, C, tm, tk), "Convolution",
            [w.reshape(M, C, 9).astype(np.float32),
             np.array([M, C, f43, l2, cores, threads, tm, tk], np.float32)],
            np.array(out, np.float32)))
    return cases
