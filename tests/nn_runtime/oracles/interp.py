"""Case tables of Interp. Bilinear and bicubic resizes are PyTorch's
interpolate in float64 (its sample indices clamp into the row, which is what
the layer's border folding gives); nearest and the 1-D broadcast are numpy
with the layer's float step, so they are exact. The fused x86 classes may
differ from the generic one in the last bits; the others must not."""

from fractions import Fraction

import numpy as np
import torch
import torch.nn.functional as F

from single_precision import fma32
from vexa_export import Case, fixture

F32 = np.float32
MODES = {1: "nearest", 2: "bilinear", 3: "bicubic"}
EXTENTS = (1, 2, 3, 4, 7, 13)


def data(shape, seed):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, shape).astype(F32)


def nearest_index(n_in, n_out, step=None):
    step = F32(n_in) / F32(n_out) if step is None else F32(step)
    idx = (np.arange(n_out, dtype=F32) * step).astype(np.int64)
    return np.minimum(idx, n_in - 1)


def resize(x, outh, outw, mode, align, rows_only=False):
    """x: (c, h, w), or (h, w) resized along w only."""
    plane = x[None] if rows_only else x
    c, h, w = plane.shape
    if rows_only:
        outh = h
    if mode == 1:
        out = plane[:, nearest_index(h, outh)][:, :, nearest_index(w, outw)]
    else:
        t = torch.from_numpy(plane.astype(np.float64))[None]
        out = F.interpolate(t, size=(outh, outw), mode=MODES[mode],
                            align_corners=bool(align))[0].numpy()
    return out[0] if rows_only else out


def tolerances(mode):
    if mode == 1:
        return ("same",), ("same",)
    # The fused classes round the bicubic weights differently: a few 1e-7
    # per weight, summed over sixteen taps of values up to 1.
    if mode == 2:
        return ("rel", 0, 2e-6), ("rel", 1e-6, 1e-6)
    return ("rel", 0, 1e-5), ("rel", 1e-6, 4e-6)


def sized(name, x, outw, outh, mode, align=0, rows_only=False, large=False):
    check, x86 = tolerances(mode)
    return Case(name, "Interp", [x], resize(x, outh, outw, mode, align, rows_only),
                params={0: mode, 3: outh, 4: outw, 6: align}, check=check, x86=x86,
                large=large)


@fixture("interp")
def interp_cases():
    cases = []
    seed = 0
    # Extents in and out, up and down, on a plane each way, every mode and
    # both coordinate mappings; channels reach every packing and the odd ones.
    for mode in (1, 2, 3):
        for align in ((0,) if mode == 1 else (0, 1)):
            for n_in in EXTENTS:
                for n_out in EXTENTS:
                    if (n_in + n_out) % 3 and n_in not in (1, 4) and n_out not in (1, 13):
                        continue
                    seed += 1
                    c = (3, 4, 8, 16, 29)[seed % 5]
                    x = data((c, n_in, (n_in + 2) % 7 + 1), seed)
                    outw = (n_out * 2 + 1) % 13 + 1
                    cases.append(sized("m%d_a%d_h%d_to%d_c%d" % (mode, align, n_in, n_out, c),
                                       x, outw, n_out, mode, align))
            # 2-D blobs: rows kept, width resized; h reaches packings too.
            for rows, w, outw in ((8, 5, 11), (13, 7, 3), (16, 4, 9), (4, 1, 6), (32, 3, 2)):
                seed += 1
                cases.append(sized("m%d_a%d_2d%dx%d_to%d" % (mode, align, rows, w, outw),
                                   data((rows, w), seed), outw, 1, mode, align, rows_only=True))
    # One large resize per mode for the plain build (row cache, wide rows).
    for mode in (1, 2, 3):
        cases.append(sized("m%d_large_48x29x31_to_64x57" % mode, data((48, 29, 31), 90 + mode),
                           64, 57, mode, large=True))

    # Target from the scales: an explicit width without a height is ignored.
    x = data((8, 10, 10), 100)
    cases.append(Case("scale_ignores_lone_width", "Interp", [x], resize(x, 20, 20, 2, 0),
                      params={0: 2, 1: 2.0, 2: 2.0, 4: 64}, check=("rel", 0, 2e-6),
                      x86=("rel", 1e-6, 1e-6)))
    # Nearest with scales steps by 1 / scale, not by w / outw.
    x = data((4, 7, 6), 101)
    out = x[:, nearest_index(7, 10, 1 / F32(1.5))][:, :, nearest_index(6, 15, 1 / F32(2.5))]
    cases.append(Case("nearest_scale_step", "Interp", [x], out,
                      params={0: 1, 1: 1.5, 2: 2.5}, check=("same",)))

    # dynamic_target_size: the second bottom's w and h; nearest keeps step 1.
    x = data((16, 5, 6), 102)
    ref = np.zeros((1, 9, 11), F32)
    out = x[:, np.minimum(np.arange(9), 4)][:, :, np.minimum(np.arange(11), 5)]
    cases.append(Case("dynamic_nearest_step1", "Interp", [x, ref], out,
                      params={0: 1, 5: 1}, check=("same",)))
    cases.append(Case("dynamic_bilinear", "Interp", [x, ref], resize(x, 9, 11, 2, 0),
                      params={0: 2, 5: 1}, check=("rel", 0, 2e-6), x86=("rel", 1e-6, 1e-6)))
    cases.append(Case("dynamic_bicubic_align", "Interp", [x, ref], resize(x, 9, 11, 3, 1),
                      params={0: 3, 5: 1, 6: 1}, check=("rel", 0, 1e-5),
                      x86=("rel", 1e-6, 4e-6)))

    # 1-D blobs broadcast into channels, whatever the resize type.
    for n, mode in ((3, 3), (8, 0), (29, 1), (16, 2)):
        v = data((n,), 110 + n)
        out = np.broadcast_to(v[:, None, None], (n, 2, 4)).copy()
        cases.append(Case("broadcast_%d_type%d" % (n, mode), "Interp", [v], out,
                          params={0: mode, 1: 2.0, 2: 4.0}, check=("same",)))

    # Equal sizes share the bottom (2-D: whatever the height).
    x = data((13, 6, 5), 120)
    cases.append(Case("same_size_3d", "Interp", [x], x, params={0: 2, 3: 6, 4: 5},
                      check=("same",)))
    x = data((8, 5), 121)
    cases.append(Case("same_width_2d", "Interp", [x], x, params={0: 3, 3: 9, 4: 5},
                      check=("same",)))

    # Refused: parameters at load, inputs and scales at forward.
    x = data((4, 5, 5), 130)
    for name, params in (("type_5", {0: 5}), ("type_minus1", {0: -1}),
                         ("negative_width", {0: 2, 3: 4, 4: -3})):
        cases.append(Case("bad_" + name, "Interp", [x], None, params=params, expect="load"))
    for name, params, bottoms in (
            ("type0_3d", {0: 0, 3: 7, 4: 7}, [x]),
            ("type0_2d", {0: 0, 4: 7}, [data((8, 5), 131)]),
            ("negative_scale", {0: 1, 1: 2.0, 2: -2.0}, [x]),
            ("inf_scale", {0: 2, 1: float("inf"), 2: 2.0}, [x]),
            ("nan_scale", {0: 2, 1: 2.0, 2: float("nan")}, [x]),
            ("scale_beyond_int", {0: 1, 1: 1e9, 2: 1e9}, [x]),
            ("depth_4d", {0: 2, 3: 7, 4: 7}, [data((4, 2, 5, 5), 132)]),
            ("dynamic_one_bottom", {0: 2, 5: 1}, [x])):
        cases.append(Case("bad_" + name, "Interp", bottoms, None, params=params,
                          expect="forward"))
    # A scale of 0 gives a target extent of 0, for which no top is made.
    cases.append(Case("zero_scale", "Interp", [x], None, params={0: 2, 1: 0.0, 2: 2.0},
                      expect="empty"))
    # A 4-D blob of the target size is still shared.
    x4 = data((4, 2, 5, 5), 133)
    cases.append(Case("same_size_4d", "Interp", [x4], x4, params={0: 2, 3: 5, 4: 5},
                      check=("same",)))
    return cases


# ------------------------------------------------- each class's own roundings
#
# The tables and weighted sums step by step as each class rounds them, from
# the integer extents: the generic, SSE2 and AVX classes round every product
# and sum on their own; FMA and AVX-512 fuse the half-pixel coordinate (in
# double), the bicubic weights and the sums, AVX-512 with the weights of whole
# groups of 16 positions in its second form. Every lane is computed as a
# single float, so the case is the same at every packing.

INTERP_LEVELS = (("generic", False, False), ("sse2", False, False), ("avx", False, False),
                 ("fma", True, False), ("avx512", True, True))
C = {v: F32(v) for v in (0.0, 0.5, 0.75, 1.0, 1.25, 2.25, 3.0, 3.75, -6.0, -0.75, -2.25)}


def source_f32(n, m, align, fused, cubic):
    """The source coordinate of every output position, rounded to float."""
    if align:
        if m == 1:
            # Linear: (n - 1) / 0 is infinite and 0 x inf is NaN. Cubic: the
            # first sample, the class's rule for this open case.
            return np.array([np.nan if not cubic else 0.0], F32)
        scale = (n - 1) / (m - 1)
        return np.array([d * scale for d in range(m)]).astype(F32)
    scale = n / m
    if fused:
        exact = [(Fraction(d) + Fraction(1, 2)) * Fraction(scale) - Fraction(1, 2)
                 for d in range(m)]
        return np.array([float(t) for t in exact]).astype(F32)
    return np.array([(d + 0.5) * scale - 0.5 for d in range(m)]).astype(F32)


def linear_table(n, m, align, fused):
    f = source_f32(n, m, align, fused, False)
    idx = np.empty(m, np.int64)
    wt = np.empty((m, 2), F32)
    for d in range(m):
        # NaN has no floor; x86 converts it to the lowest int, below 0.
        s = int(np.floor(f[d])) if np.isfinite(f[d]) else -2 ** 31
        fd = C[0.0] if s < 0 else F32(f[d] - F32(s))
        s = max(s, 0)
        if s >= n - 1:
            s, fd = n - 2, C[1.0]
        idx[d] = s
        wt[d] = (C[1.0] - fd, fd)
    return idx, wt


def cubic_table(n, m, align, fused, form_v):
    f = source_f32(n, m, align, fused, True)
    fl = np.floor(f)
    s_all = fl.astype(np.int64)
    f = f - fl
    x0 = f + C[1.0]
    x2 = C[1.0] - f
    if not fused:
        w0 = (C[3.75] - C[0.75] * x0) * (x0 * x0) + (C[-6.0] * x0 + C[3.0])
        w1 = (C[1.25] * f - C[2.25]) * (f * f) + C[1.0]
        p2 = (C[1.25] * x2 - C[2.25]) * (x2 * x2)
        w3 = -((p2 + w0) + w1)
    else:
        p2 = (x2 * x2) * fma32(x2, C[1.25], C[-2.25])
        w0 = fma32(x0 * x0, C[3.75] - C[0.75] * x0, fma32(x0, C[-6.0], C[3.0]))
        w1 = fma32(f * f, C[1.25] * f - C[2.25], C[1.0])
        w3 = -(w1 + (p2 + w0))
        if form_v:
            v = np.arange(m) < m // 16 * 16
            w0v = fma32(x0 * x0, fma32(x0, C[-0.75], C[3.75]), fma32(x0, C[-6.0], C[3.0]))
            w1v = fma32(f * f, fma32(f, C[1.25], C[-2.25]), C[1.0])
            w3v = -((p2 + w1v) + w0v)
            w0, w1, w3 = np.where(v, w0v, w0), np.where(v, w1v, w1), np.where(v, w3v, w3)
    w2 = p2 + C[1.0]
    idx = np.empty(m, np.int64)
    wt = np.empty((m, 4), F32)
    for d in range(m):
        s, w = int(s_all[d]), [w0[d], w1[d], w2[d], w3[d]]
        if s < 0:
            w, s = [C[1.0] - w[3], w[3], C[0.0], C[0.0]], 1
        elif s == 0:
            w, s = [w[0] + w[1], w[2], w[3], C[0.0]], 1
        if s == n - 2:
            w, s = [C[0.0], w[0], w[1], w[2] + w[3]], n - 3
        elif s >= n - 1:
            w, s = [C[0.0], C[0.0], w[0], C[1.0] - w[0]], n - 3
        idx[d] = s
        wt[d] = w
    return idx, wt


def weighted_sum(terms, fused):
    """terms: [(sample, weight)] in tap order, as arrays of float32."""
    prod = [s * w for s, w in terms]
    if not fused:
        if len(terms) == 2:
            return prod[0] + prod[1]
        return (prod[3] + prod[2]) + (prod[1] + prod[0])
    total = terms[0][1] * terms[0][0]
    for s, w in terms[1:]:
        total = fma32(s, w, total)
    return total


def level_resize(x, outh, outw, mode, align, fused, form_v, rows_only):
    """x: (c, h, w), or (h, w) resized along w only."""
    plane = x[None] if rows_only else x
    _, h, w = plane.shape
    k = 2 if mode == 2 else 4
    first = 0 if k == 2 else -1

    def table(n, m):
        return linear_table(n, m, align, fused) if k == 2 else cubic_table(n, m, align, fused,
                                                                           form_v)

    xi, xw = table(w, outw)
    along_x = weighted_sum([(plane[:, :, xi + first + t], xw[:, t]) for t in range(k)], fused)
    if rows_only:
        return along_x[0]
    yi, yw = table(h, outh)
    return weighted_sum([(along_x[:, yi + first + t, :], yw[:, t, None]) for t in range(k)],
                        fused)


@fixture("interp_order")
def interp_order_cases():
    """Each class's own roundings, to the bit, named "<level>/<shape>"."""
    shapes = [
        # (name, input shape, outw, outh or the scales, 2-D)
        ("up_5x6_to_11x9", (16, 6, 5), 11, 9),
        ("down_13x20_to_7x6", (16, 20, 13), 7, 6),
        # 20 and 32 positions: AVX-512's two weight forms along x, one along y.
        ("form_groups_9x10_to_20x32", (16, 10, 9), 20, 32),
        ("halving_8x8_to_4x4", (32, 8, 8), 4, 4),
        ("width_1_7x5", (16, 5, 7), 1, 5),
        ("unpacked_3ch_6x7_to_21x17", (3, 7, 6), 21, 17),
        ("scales_6x10_by_2.5x0.7", (16, 10, 6), 2.5, 0.7),
        ("rows_16x6_to_12", (16, 6), 12, 1),
        ("rows_8x5_to_1", (8, 5), 1, 1),
    ]
    cases = []
    for s, (name, shape, outw, outh) in enumerate(shapes):
        x = data(shape, 300 + s)
        rows_only = len(shape) == 2
        for mode in (2, 3):
            for align in (0, 1):
                if isinstance(outw, float):
                    params = {0: mode, 1: outh, 2: outw, 6: align}
                    tw = int(F32(shape[-1]) * F32(outw))
                    th = int(F32(shape[-2]) * F32(outh))
                else:
                    params = {0: mode, 3: outh, 4: outw, 6: align}
                    tw, th = outw, outh
                for level, fused, form_v in INTERP_LEVELS:
                    top = level_resize(x, th, tw, mode, align, fused, form_v, rows_only)
                    cases.append(Case("%s/m%d_a%d_%s" % (level, mode, align, name), "Interp", [x],
                                      top, params=params, check=("bits",), x86=("same",)))
    return cases
