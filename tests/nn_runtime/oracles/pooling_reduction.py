"""Case tables of Pooling, Reduction, LRN, MVN, ROIPooling, SPP and Proposal. The input is padded by numpy exactly as the layer
pads (the lowest float for max, 0 for average, the four schemes), then
pooled by PyTorch with no padding of its own in float64; the average that
leaves padding out is a numpy mean over the input elements of each window.
Averages are checked within 1e-5 of the mean of |x| over the window (their
rounding depends on the terms, not on the result); maxima exactly."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32
LOWEST = float(np.finfo(F32).min)
KEEP = -233
INT_MAX = 2**31 - 1


def values(shape, seed):
    return (np.random.default_rng(seed).standard_normal(shape) * 3.0).astype(F32)


def half(v):
    """v / 2 truncated toward zero, as the layer's integer division."""
    return int(v / 2)


def pool_pads(w, h, kw, kh, sw, sh, pads, scheme):
    """(top, bottom, left, right) the layer hands the border (pads:
    left, right, top, bottom). The border refuses a negative amount: such a
    layer has no padded plane. Scheme 0's remainder is taken in [0, stride)
    (Python's %), the completed-window tail of the layer's header."""
    left, right, top, bottom = pads
    if scheme == 0:
        rw = (w + left + right - kw) % sw
        rh = (h + top + bottom - kh) % sh
        return (top, bottom + (sh - rh if rh else 0), left, right + (sw - rw if rw else 0))
    if scheme == 1:
        return (top, bottom, left, right)
    wpad = kw - 1 - (w - 1) % sw
    hpad = kh - 1 - (h - 1) % sh
    if wpad <= 0 and hpad <= 0:
        return (0, 0, 0, 0)
    # A negative total beside a positive one is handed on as it is.
    t = half(hpad) if scheme == 2 else hpad - half(hpad)
    lf = half(wpad) if scheme == 2 else wpad - half(wpad)
    return (t, hpad - t, lf, wpad - lf)


def window_oracle(x, kw, kh, sw, sh, pads, scheme, pool_type, include_pad):
    """x: (c, h, w) float32. Returns (top, bound) in float64."""
    c, h, w = x.shape
    t, b, lf, r = pool_pads(w, h, kw, kh, sw, sh, pads, scheme)
    fill = LOWEST if pool_type == 0 else 0.0
    xp = np.pad(x.astype(np.float64), ((0, 0), (t, b), (lf, r)), constant_values=fill)
    hp, wp = xp.shape[1:]
    tx = torch.from_numpy(xp)[None]
    if pool_type == 0:
        top = F.max_pool2d(tx, (kh, kw), (sh, sw))[0].numpy()
        return top, None
    absx = torch.from_numpy(np.abs(xp))[None]
    if include_pad:
        top = F.avg_pool2d(tx, (kh, kw), (sh, sw))[0].numpy()
        bound = F.avg_pool2d(absx, (kh, kw), (sh, sw))[0].numpy()
        return top, bound
    # Inside: between the explicit pads (in every scheme, whatever was
    # padded), less the tail scheme 0 added.
    pl, pr, pt, pb = pads
    wtail = wp - w - pl - pr if scheme == 0 else 0
    htail = hp - h - pt - pb if scheme == 0 else 0
    rows = np.arange(hp)[:, None]
    cols = np.arange(wp)[None, :]
    mask = ((rows >= pt) & (rows < hp - pb - htail) & (cols >= pl) &
            (cols < wp - pr - wtail)).astype(np.float64)
    outh, outw = (hp - kh) // sh + 1, (wp - kw) // sw + 1
    top = np.zeros((c, outh, outw))
    bound = np.zeros((c, outh, outw))
    for i in range(outh):
        for j in range(outw):
            m = mask[i * sh:i * sh + kh, j * sw:j * sw + kw]
            win = xp[:, i * sh:i * sh + kh, j * sw:j * sw + kw]
            n = m.sum()
            with np.errstate(invalid="ignore"):
                top[:, i, j] = (win * m).sum(axis=(1, 2)) / n
                bound[:, i, j] = (np.abs(win) * m).sum(axis=(1, 2)) / n
    return top, bound


def params_of(pool_type, kw, kh, sw, sh, pads, scheme, include_pad):
    left, right, top, bottom = pads
    return {0: pool_type, 1: kw, 11: kh, 2: sw, 12: sh, 3: left, 14: right, 13: top, 15: bottom,
            5: scheme, 6: include_pad}


# (name, kernel, stride, pads (left, right, top, bottom)): the fixed 2x2 and
# 3x3 stride-2 kernels, and the general window (3x3 stride 1, 5x5 stride 3).
WINDOWS = [("2x2s2", 2, 2, (0, 0, 0, 0)), ("3x3s2", 3, 2, (1, 1, 1, 1)),
           ("3x3s1", 3, 1, (1, 0, 2, 1)), ("5x5s3", 5, 3, (2, 2, 1, 1))]
# Channel counts reach packings 1, 4, 8 and 16 at the levels that have them.
CHANNELS = (1, 4, 7, 8, 16)


@fixture("pooling")
def pooling_cases():
    cases = []
    seed = 0
    # Every window, width (5, 6, 7), pad scheme and pool kind; the channel
    # count turns with the case so every packing meets every kernel.
    for wname, k, s, pads in WINDOWS:
        for width in (5, 6, 7):
            for scheme in (0, 1, 2, 3):
                for pool_type, include_pad in ((0, 0), (1, 1), (1, 0)):
                    seed += 1
                    c = CHANNELS[seed % len(CHANNELS)]
                    x = values((c, 7, width), seed)
                    h = 7
                    t, b, lf, r = pool_pads(width, h, k, k, s, s, pads, scheme)
                    if width + lf + r < k or h + t + b < k:
                        continue
                    top, bound = window_oracle(x, k, k, s, s, pads, scheme, pool_type, include_pad)
                    kind = ("max", "avgpad", "avg")[pool_type + (1 - include_pad) * pool_type]
                    name = "%s_w%d_scheme%d_%s_c%d" % (wname, width, scheme, kind, c)
                    p = params_of(pool_type, k, k, s, s, pads, scheme, include_pad)
                    if pool_type == 0:
                        cases.append(Case(name, "Pooling", [x], top, params=p, check=("ulp", 0)))
                    else:
                        cases.append(Case(name, "Pooling", [x], top, params=p,
                                          check=("bound", 1e-5), bound=bound,
                                          x86=("same",) if include_pad else ("ulp", 1)))
    # A rectangular window and strides, unpacked blobs of 1 and 2 dims.
    x = values((8, 9, 13), 100)
    top, _ = window_oracle(x, 3, 2, 2, 1, (1, 1, 0, 0), 1, 0, 0)
    cases.append(Case("rect_3x2_s2x1_max_c8", "Pooling", [x], top,
                      params=params_of(0, 3, 2, 2, 1, (1, 1, 0, 0), 1, 0), check=("ulp", 0)))
    for name, shape in (("1d29", (29,)), ("2d13x7", (13, 7))):
        x = values(shape, 101)
        x3 = x.reshape((1,) + ((1,) + shape if len(shape) == 1 else shape))
        top, _ = window_oracle(x3, 2, 2 if len(shape) == 2 else 1, 2, 2 if len(shape) == 2 else 1,
                               (0, 0, 0, 0), 0, 0, 0)
        p = params_of(0, 2, 2 if len(shape) == 2 else 1, 2, 2 if len(shape) == 2 else 1,
                      (0, 0, 0, 0), 0, 0)
        cases.append(Case("window_" + name, "Pooling", [x], top, params=p, check=("ulp", 0)))
    # A plane smaller than the window in scheme 0: the tail completes one
    # window, it does not add a window of padding alone.
    x = values((4, 2, 2), 102)
    for pool_type, include_pad in ((0, 0), (1, 0)):
        top, bound = window_oracle(x, 3, 3, 2, 2, (0, 0, 0, 0), 0, pool_type, include_pad)
        cases.append(Case("plane_smaller_than_window_type%d" % pool_type, "Pooling", [x], top,
                          params=params_of(pool_type, 3, 3, 2, 2, (0, 0, 0, 0), 0, include_pad),
                          check=("ulp", 0) if pool_type == 0 else ("bound", 1e-5), bound=bound,
                          x86=("same",) if pool_type == 0 else ("ulp", 1)))
    # Ones, 3x3, pads 1, explicit: without the pads every mean is 1; with
    # them the corners are 4/9 and the edge centres 6/9.
    ones = np.ones((4, 3, 3), F32)
    for include_pad in (0, 1):
        top, bound = window_oracle(ones, 3, 3, 1, 1, (1, 1, 1, 1), 1, 1, include_pad)
        cases.append(Case("ones_3x3_pads1_include%d" % include_pad, "Pooling", [ones], top,
                          params=params_of(1, 3, 3, 1, 1, (1, 1, 1, 1), 1, include_pad),
                          check=("bound", 1e-5), bound=bound,
                          x86=("same",) if include_pad else ("ulp", 1)))

    # Global pooling: one value per channel.
    for c in (1, 4, 7, 16):
        x = values((c, 7, 13), 200 + c)
        x64 = x.astype(np.float64)
        cases.append(Case("global_max_c%d" % c, "Pooling", [x], x64.max(axis=(1, 2)),
                          params={0: 0, 4: 1}, check=("ulp", 0)))
        cases.append(Case("global_avg_c%d" % c, "Pooling", [x], x64.mean(axis=(1, 2)),
                          params={0: 1, 4: 1}, check=("bound", 1e-5),
                          bound=np.abs(x64).mean(axis=(1, 2))))
    # global_pool 2 is as much a global pooling as 1, on every path
    # (also the unpacked 2x2 stride-2 max window of the wider levels).
    x = values((8, 6, 6), 300)
    cases.append(Case("global_pool_2_with_2x2s2", "Pooling", [x],
                      x.astype(np.float64).max(axis=(1, 2)),
                      params={0: 0, 1: 2, 2: 2, 4: 2}, check=("ulp", 0)))

    # Adaptive pooling (the bins of F.adaptive_*_pool2d).
    for c, (h, w), (oh, ow) in ((4, (5, 5), (3, 3)), (7, (7, 13), (3, 5)), (16, (6, 5), (4, 2))):
        x = values((c, h, w), 400 + c)
        tx = torch.from_numpy(x.astype(np.float64))[None]
        top = F.adaptive_max_pool2d(tx, (oh, ow))[0].numpy()
        cases.append(Case("adaptive_max_%dx%d_to_%dx%d" % (h, w, oh, ow), "Pooling", [x], top,
                          params={0: 0, 7: 1, 8: ow, 18: oh}, check=("ulp", 0)))
        top = F.adaptive_avg_pool2d(tx, (oh, ow))[0].numpy()
        bound = F.adaptive_avg_pool2d(torch.from_numpy(np.abs(x.astype(np.float64)))[None],
                                      (oh, ow))[0].numpy()
        cases.append(Case("adaptive_avg_%dx%d_to_%dx%d" % (h, w, oh, ow), "Pooling", [x], top,
                          params={0: 1, 7: 1, 8: ow, 18: oh}, check=("bound", 1e-5), bound=bound))
    x = values((4, 5, 6), 450)
    cases.append(Case("adaptive_keep_size", "Pooling", [x], x, params={0: 1, 7: 1, 8: KEEP},
                      check=("ulp", 0)))
    # A column of ones to one row fewer: an index times the height passes an
    # int in the last bins (50000 read far outside the plane; 46341 gave -0
    # for the last row). Each bin of ones averages to 1, and its maximum is 1.
    for h in (50000, 46341):
        ones = np.ones((1, h, 1), F32)
        for pool_type, kind in ((1, "avg"), (0, "max")):
            cases.append(Case("adaptive_%s_ones_%d_to_%d" % (kind, h, h - 1), "Pooling", [ones],
                              np.ones((1, h - 1, 1)), params={0: pool_type, 7: 1, 8: 1, 18: h - 1},
                              check=("ulp", 0)))

    # Negative amounts reach the border, which refuses them: explicit pads
    # in schemes 0 and 1, and a same total below 0 beside a positive one
    # (a 1-wide window of stride 2 on an even width, a 3-high one of stride
    # 1); no padded plane, -100. A negative adaptive size makes no top.
    x = values((4, 5, 6), 510)
    for name, p in (("pad_left_negative_full", {1: 2, 3: -1}),
                    ("pad_top_negative_explicit", {1: 2, 3: 0, 13: -1, 5: 1}),
                    ("same_end_negative_width_total", {1: 1, 11: 3, 2: 2, 12: 1, 5: 2}),
                    ("same_start_negative_width_total", {1: 1, 11: 3, 2: 2, 12: 1, 5: 3}),
                    ("adaptive_negative", {7: 1, 8: -3})):
        cases.append(Case(name, "Pooling", [x], None, params=p, expect="empty"))
    # Explicit pads in a same scheme only set the bounds of an average that
    # leaves padding out: negative ones count every column or row on their
    # side, positive ones leave the last column and row out, wherever the
    # same padding put its cells. With both same totals at most 0 nothing
    # is padded.
    for name, k, s, pads, scheme, pool_type in (
            ("same_end_negative_pads_avg", (3, 3), (2, 2), (-1, -2, -1, -1), 2, 1),
            ("same_start_mixed_pads_avg", (3, 3), (2, 2), (-2, 1, -3, 1), 3, 1),
            ("same_totals_below_1_max", (1, 1), (2, 2), (0, 0, 0, 0), 2, 0)):
        (kw, kh), (sw, sh) = k, s
        top, bound = window_oracle(x, kw, kh, sw, sh, pads, scheme, pool_type, 0)
        cases.append(Case(name, "Pooling", [x], top,
                          params=params_of(pool_type, kw, kh, sw, sh, pads, scheme, 0),
                          check=("ulp", 0) if pool_type == 0 else ("bound", 1e-5), bound=bound,
                          x86=("same",) if pool_type == 0 else ("ulp", 1)))
    # Parameters a damaged file may carry, refused at load; a window larger
    # than the padded plane, refused at forward.
    x = values((4, 5, 5), 500)
    for name, p in (("stride_w_0", {1: 2, 2: 0}), ("stride_h_0", {1: 2, 2: 1, 12: 0}),
                    ("kernel_0", {1: 0}), ("kernel_h_negative", {1: 2, 11: -1}),
                    ("pool_type_2", {0: 2, 1: 2})):
        cases.append(Case("refused_" + name, "Pooling", [x], None, params=p, expect="load"))
    cases.append(Case("window_larger_than_plane", "Pooling", [x], None,
                      params={1: 7, 5: 1}, expect="forward"))
    # Pads that carry a padded side past an int, refused at forward in every
    # class and route (a wrapped size gave a 1x1 or 2x2 top of pad values):
    # on every side, alone or summed, and by one through the tail scheme 0
    # adds.
    for name, p in (("pad_left_int_max_max_2x2s2", {0: 0, 1: 2, 2: 2, 3: INT_MAX}),
                    ("pad_left_int_max_avg_explicit", {0: 1, 1: 3, 3: INT_MAX, 5: 1}),
                    ("pads_left_right_past_int", {1: 3, 3: 2**30, 14: 2**30, 13: 0}),
                    ("pad_bottom_one_past_int", {0: 1, 1: 3, 3: 0, 15: INT_MAX - 4, 5: 1}),
                    ("full_tail_one_past_int", {1: 2, 2: 2, 3: 0, 15: INT_MAX - 5})):
        cases.append(Case("refused_" + name, "Pooling", [x], None, params=p, expect="refused"))

    # The benchmark shape, plain build only.
    x = values((64, 56, 56), 600)
    for k, s, pads in ((2, 2, (0, 0, 0, 0)), (3, 2, (1, 1, 1, 1))):
        top, _ = window_oracle(x, k, k, s, s, pads, 1, 0, 0)
        cases.append(Case("large_max_%dx%ds%d" % (k, k, s), "Pooling", [x], top,
                          params=params_of(0, k, k, s, s, pads, 1, 0), check=("ulp", 0),
                          large=True))
    return cases


# ---------------------------------------------------------------- Reduction

SUM, SUMABS, SUMSQ, MEAN, MAX, MIN, PROD, L1, L2, LOGSUM, LOGSUMEXP = range(11)
OPERATIONS = ("sum", "asum", "sumsq", "mean", "max", "min", "prod", "l1", "l2", "logsum",
              "logsumexp")


def reduction_oracle(x, operation, axes, keepdims, coefficient):
    """(top, check) in float64 from PyTorch; the first seven times the
    coefficient (Mean: divided by the count), the rest unscaled."""
    t = torch.from_numpy(x.astype(np.float64))
    dim = tuple(axes)
    kd = bool(keepdims)
    absolute = torch.from_numpy(np.abs(x.astype(np.float64)))
    count = float(np.prod([x.shape[a] for a in axes]))
    if operation in (SUM, SUMABS, SUMSQ, MEAN, L1):
        top = {SUM: lambda: torch.sum(t, dim, kd), SUMABS: lambda: t.abs().sum(dim, kd),
               SUMSQ: lambda: t.square().sum(dim, kd), MEAN: lambda: torch.sum(t, dim, kd),
               L1: lambda: torch.linalg.vector_norm(t, 1, dim, kd)}[operation]()
        bound = (absolute.square() if operation == SUMSQ else absolute).sum(dim, kd)
        scale = 1.0 if operation == L1 else coefficient / (count if operation == MEAN else 1.0)
        return top.numpy() * scale, ("bound", 1e-5), bound.numpy() * abs(scale)
    if operation in (MAX, MIN):
        top = torch.amax(t, dim, kd) if operation == MAX else torch.amin(t, dim, kd)
        return top.numpy() * coefficient, ("ulp", 0), None
    if operation == PROD:
        top = t
        for a in sorted(dim, reverse=True):
            top = torch.prod(top, a, keepdim=kd)
        return top.numpy() * coefficient, ("rel", 1e-5, 1e-30), None
    if operation == L2:
        return torch.linalg.vector_norm(t, 2, dim, kd).numpy(), ("rel", 2e-6, 1e-30), None
    if operation == LOGSUM:
        return torch.log(torch.sum(t, dim, kd)).numpy(), ("rel", 1e-5, 1e-5), None
    return torch.logsumexp(t, dim, kd).numpy(), ("rel", 1e-5, 1e-5), None


def reduction_values(shape, seed, operation):
    r = np.random.default_rng(seed)
    if operation == PROD:
        # Near 1, so that a product of 100 values stays a normal float.
        x = r.uniform(0.8, 1.25, shape) * r.choice((-1.0, 1.0), shape)
    elif operation == LOGSUM:
        x = r.uniform(0.1, 2.0, shape)
    else:
        x = r.standard_normal(shape) * 3.0
    return x.astype(F32)


def reduction_case(name, x, operation, axes, keepdims, coefficient=1.0, reduce_all=False):
    dims = x.ndim
    folded = tuple(range(dims)) if reduce_all else tuple(sorted(a % dims for a in axes))
    top, check, bound = reduction_oracle(x, operation, folded, keepdims, coefficient)
    if not keepdims and len(folded) == dims:
        top = np.asarray(top).reshape(1)
        bound = None if bound is None else np.asarray(bound).reshape(1)
    params = {0: operation, 1: 1 if reduce_all else 0, 2: float(coefficient), 4: keepdims}
    if not reduce_all:
        params[3] = list(axes)
        params[5] = 1
    return Case(name, "Reduction", [x], top, params=params, check=check, bound=bound)


# The layer's order of sums, rendered in float32 step by step: a run of n
# values into a running value s (one by one below 8; else two four-lane
# accumulators A = (s, e, e, e) and B, blocks one by one for transformed
# folds and grouped x3 + ((x2 + x1) + (x0 + A)) for plain ones, then
# (C1 + C3) + (C0 + C2) and the tail), and the table of which runs each
# axis set folds, where a fold of c with other axes sums per channel first.
ORDERED_FOLDS = {
    SUM: (lambda a, x: F32(a + x), lambda a, b: F32(a + b), F32(0), False),
    SUMABS: (lambda a, x: F32(a + abs(x)), lambda a, b: F32(a + b), F32(0), True),
    SUMSQ: (lambda a, x: F32(a + F32(x * x)), lambda a, b: F32(a + b), F32(0), True),
}


def ordered_fold_run(x, s, fold, combine, e, transformed):
    x = [F32(v) for v in np.ravel(x)]
    n = len(x)
    if n < 8:
        r = s
        for v in x:
            r = fold(r, v)
        return r
    m = n // 8
    a = [s, e, e, e]
    b = [e, e, e, e]
    k = 0
    if not transformed:
        while k + 4 <= m:
            for lane in range(4):
                for acc, off in ((a, lane), (b, 4 + lane)):
                    x0 = 8 * k + off
                    acc[lane] = combine(x[x0 + 24], combine(combine(x[x0 + 16], x[x0 + 8]),
                                                            combine(x[x0], acc[lane])))
            k += 4
    for k in range(k, m):
        for lane in range(4):
            a[lane] = fold(a[lane], x[8 * k + lane])
            b[lane] = fold(b[lane], x[8 * k + 4 + lane])
    c = [combine(a[lane], b[lane]) for lane in range(4)]
    r = combine(combine(c[1], c[3]), combine(c[0], c[2]))
    for v in x[8 * m:]:
        r = fold(r, v)
    return r


def ordered_reduce(x, folded, op):
    """The layer's fold of x (runtime axis order) over the axis names in
    `folded` ("w", "h", "d", "c"), in float32; keepdims shape."""
    fold, combine, e, transformed = ORDERED_FOLDS[op]

    def run(v, s=e):
        return ordered_fold_run(v, s, fold, combine, e, transformed)

    def partials(v):
        return ordered_fold_run(v, e, combine, combine, e, False)

    def accumulate(acc, v, f):
        return [f(p, F32(q)) for p, q in zip(acc, v)]

    if x.ndim == 1:
        return np.array([run(x)], F32)
    if x.ndim == 2:
        h, w = x.shape
        if {"w", "h"} <= folded:
            return np.array([[partials([run(x[i]) for i in range(h)])]], F32)
        if "w" in folded:
            return np.array([[run(x[i])] for i in range(h)], F32)
        out = [e] * w
        for i in range(h):
            out = accumulate(out, x[i], fold)
        return np.array([out], F32)
    x4 = x[:, None] if x.ndim == 3 else x
    c, d, h, w = x4.shape
    fw, fh, fd = "w" in folded, "h" in folded, "d" in folded

    def channel(block):
        """One channel (d, h, w) folded over w, h, d as flagged."""
        if fw and fh and fd:
            return np.array([[[run(block)]]], F32)
        if fw and fh:
            return np.array([[[run(block[z])]] for z in range(d)], F32)
        if fw and fd:
            v = [e] * h
            for z in range(d):
                for i in range(h):
                    v[i] = run(block[z, i], v[i])
            return np.array([[[t] for t in v]], F32)
        if fh and fd:
            v = [e] * w
            for z in range(d):
                for i in range(h):
                    v = accumulate(v, block[z, i], fold)
            return np.array([[v]], F32)
        if fw:
            return np.array([[[run(block[z, i])] for i in range(h)] for z in range(d)], F32)
        if fh:
            out = []
            for z in range(d):
                v = [e] * w
                for i in range(h):
                    v = accumulate(v, block[z, i], fold)
                out.append([v])
            return np.array(out, F32)
        if fd:
            v = [[e] * w for _ in range(h)]
            for z in range(d):
                for i in range(h):
                    v[i] = accumulate(v[i], block[z, i], fold)
            return np.array([v], F32)
        return block.astype(F32)

    planes = fw and fh and (fd or x.ndim == 3)
    if "c" not in folded:
        out = np.stack([channel(x4[q]) for q in range(c)])
    elif planes:
        out = np.array([[[[partials([run(x4[q]) for q in range(c)])]]]], F32)
    else:
        # Per channel first (the channel itself when only c folds), then
        # the channels one after another.
        f = combine if (fw or fh or fd) else fold
        acc = None
        for q in range(c):
            part = channel(x4[q]).ravel()
            acc = [e] * len(part) if acc is None else acc
            acc = accumulate(acc, part, f)
        shape = channel(x4[0]).shape
        out = np.array(acc, F32).reshape((1,) + shape)
    return out[:, 0] if x.ndim == 3 else out


def fold_order_case(name, x, op, axes, keepdims):
    names = {2: "hw", 3: "chw", 4: "cdhw"}[x.ndim]
    folded = {names[a % x.ndim] for a in axes}
    top = ordered_reduce(x, folded, op)
    if not keepdims:
        kept = [n for k, n in enumerate(top.shape) if names[k] not in folded]
        top = top.reshape(kept if kept else (1,))
    return Case(name, "Reduction", [x], top, check=("ulp", 0),
                params={0: op, 1: 0, 3: list(axes), 4: keepdims, 5: 1})


@fixture("reduction")
def reduction_cases():
    import itertools
    cases = []
    # Rows of 7, 9 and 32 values: one by one, one block and a tail, and
    # four blocks in one group.
    shapes = {2: (5, 9), 3: (3, 4, 7), 4: (2, 3, 2, 32)}
    n = 0
    # Every axis set of 2-D to 4-D blobs, keepdims off and on; the operation
    # turns with the case so every one meets every dims.
    for dims, shape in shapes.items():
        for size in range(1, dims + 1):
            for axes in itertools.combinations(range(dims), size):
                for keepdims in (0, 1):
                    n += 1
                    op = n % 11
                    x = reduction_values(shape, n, op)
                    name = "%s_%dd_axes%s_keep%d" % (OPERATIONS[op], dims, "".join(map(str, axes)),
                                                     keepdims)
                    coefficient = 1.0 if op >= L1 else (0.5, 1.0, -2.0)[n % 3]
                    cases.append(reduction_case(name, x, op, axes, keepdims, coefficient))
    # Every operation on a run of 32 with negative axes, and over all axes.
    for op in range(11):
        x = reduction_values((4, 3, 32), 100 + op, op)
        cases.append(reduction_case("%s_3d_axes_neg1_neg2" % OPERATIONS[op], x, op, (-1, -2), 0,
                                    1.5 if op < L1 else 1.0))
        x = reduction_values((13, 7), 120 + op, op)
        cases.append(reduction_case("%s_2d_reduce_all" % OPERATIONS[op], x, op, (), 0,
                                    reduce_all=True))
    for w in (7, 9, 32):
        x = reduction_values((w,), 140 + w, SUM)
        cases.append(reduction_case("sum_1d_%d" % w, x, SUM, (0,), 0))
    # Large values: the maximum comes off before the exponentials.
    x = (reduction_values((3, 9), 160, SUM) + 100.0).astype(F32)
    cases.append(reduction_case("logsumexp_large_values", x, LOGSUMEXP, (1,), 0))
    # The same past either end of the float range, over axis sets whose
    # results lie in channels with gaps, keepdims off and on.
    for k, (shape, axes, keepdims, shift) in enumerate((
            ((3, 4, 7), (0, 2), 1, 100.0), ((3, 4, 7), (1,), 0, -200.0),
            ((2, 3, 2, 5), (1, 3), 0, 100.0), ((2, 3, 2, 5), (0, 2), 1, -200.0),
            ((2, 3, 2, 5), (), 0, 100.0))):
        x = (reduction_values(shape, 161 + k, SUM) + shift).astype(F32)
        cases.append(reduction_case("logsumexp_out_of_range_%d" % k, x, LOGSUMEXP, axes,
                                    keepdims, reduce_all=not axes))
    # L2 over rows of 3 into a run of 7 roots (a group of four and three
    # single values): a NaN row gives NaN and a row whose sum of squares
    # overflows the float gives +infinity, at every position.
    x = reduction_values((7, 3), 165, L2)
    x[:, 1] = np.nan
    cases.append(Case("l2_nan_every_position", "Reduction", [x], np.full(7, np.nan, F32),
                      params={0: L2, 1: 0, 3: [1], 5: 1}, check=("ulp", 0)))
    x = np.full((7, 3), 1.5e19, F32)
    cases.append(Case("l2_overflow_every_position", "Reduction", [x], np.full(7, np.inf, F32),
                      params={0: L2, 1: 0, 3: [1], 5: 1}, check=("ulp", 0)))
    # The order of the sums, bit for bit: 1 + 0 in channel 0 and
    # 2^-24 + 2^-24 in channel 1 make 1 + 2^-23, where one running value
    # through both channels would round 1 + 2^-24 back to 1 twice.
    tiny = 2.0 ** -24
    x = np.array([[[1.0], [0.0]], [[tiny], [tiny]]], F32)
    cases.append(fold_order_case("sum_fold_order_hc_tiny", x, SUM, (1, 0), 0))
    # Every axis set of 3-D and 4-D blobs over values of six decades, rows
    # of 9 and 33 values (one block and a tail, four blocks in a group).
    for dims, shape in ((3, (5, 3, 9)), (4, (3, 2, 3, 9)), (4, (2, 3, 2, 33))):
        for size in range(1, dims + 1):
            for axes in itertools.combinations(range(dims), size):
                n += 1
                op = (SUM, SUMABS, SUMSQ)[n % 3]
                r = np.random.default_rng(300 + n)
                x = (r.choice((-1.0, 1.0), shape) * 10.0 ** r.uniform(-3, 3, shape)).astype(F32)
                name = "%s_fold_order_%dd_%s_axes%s" % (OPERATIONS[op], dims, "x".join(
                    map(str, shape)), "".join(map(str, axes)))
                cases.append(fold_order_case(name, x, op, axes, n % 2))
    # A 1-D bottom without values folds to the start value of its
    # operation, scaled like any result.
    for op, coefficient, value in ((MAX, 1.0, -3.40282347e38), (MAX, 0.5, -1.70141173e38),
                                   (MIN, 1.0, 3.40282347e38), (SUM, 2.0, 0.0), (PROD, 3.0, 3.0)):
        cases.append(Case("%s_1d_empty_coefficient_%g" % (OPERATIONS[op], coefficient),
                          "Reduction", [np.zeros(0, F32)], np.array([value], F32),
                          params={0: op, 1: 0, 2: coefficient, 3: [0], 5: 1}, check=("ulp", 0)))
    # Parameters a damaged file may carry, refused at load; axes the bottom
    # does not have or that fold nothing, refused at forward.
    x = reduction_values((3, 4, 5), 170, SUM)
    for name, p in (("operation_11", {0: 11}), ("operation_negative", {0: -1}),
                    ("axis_4", {1: 0, 3: [4], 5: 1}), ("axis_minus_5", {1: 0, 3: [-5], 5: 1}),
                    ("old_format_axes", {1: 0, 3: [1]})):
        cases.append(Case("refused_" + name, "Reduction", [x], None, params=p, expect="load"))
    for name, p in (("axis_3_of_3d", {1: 0, 3: [3], 5: 1}),
                    ("axis_minus_4_of_3d", {1: 0, 3: [-4], 5: 1}),
                    ("no_axes", {1: 0})):
        cases.append(Case("refused_" + name, "Reduction", [x], None, params=p, expect="forward"))
    return cases


# ---------------------------------------------------------------- LRN

def lrn_oracle(x, region, n, alpha, beta, bias):
    """numpy in float64 on (c, d, h, w) (d = 1 for 3-D): across n // 2
    channels each side (n + 1 channels for an even n), within rows and
    columns from n // 2 before to n - n // 2 - 1 after."""
    sq = x.astype(np.float64) ** 2
    s = np.zeros_like(sq)
    c, _, h, w = x.shape
    if region == 0:
        half = n // 2
        for q in range(c):
            s[q] = sq[max(0, q - half):q + half + 1].sum(axis=0)
        scale = alpha / n
    else:
        before, after = n // 2, n - n // 2 - 1
        padded = np.pad(sq, ((0, 0), (0, 0), (before, after), (before, after)))
        for i in range(n):
            for j in range(n):
                s += padded[:, :, i:i + h, j:j + w]
        scale = alpha / (n * n)
    return x.astype(np.float64) * (bias + scale * s) ** (-beta)


@fixture("lrn")
def lrn_cases():
    cases = []
    seed = 700
    # 7 x 13 = 91 values per channel leave a tail of 3 after the blocks of 8.
    shapes = [(c, 7, 13) for c in (1, 4, 7, 16)] + [(29, 4, 8)]
    for region in (0, 1):
        for n in (1, 2, 3, 5):
            for shape in shapes:
                seed += 1
                x = (np.random.default_rng(seed).standard_normal(shape) * 2.0).astype(F32)
                alpha, beta, bias = (1.0, 0.75, 1.0) if seed % 2 else (2.5e-4 * 100, 0.6, 2.0)
                top = lrn_oracle(x[:, None], region, n, alpha, beta, bias)[:, 0]
                if region == 0 and n % 2 == 1:
                    # PyTorch agrees where the window is centred.
                    t = torch.from_numpy(x.astype(np.float64))[None]
                    top = F.local_response_norm(t, n, alpha, beta, bias)[0].numpy()
                cases.append(Case("region%d_n%d_%dx%dx%d" % ((region, n) + shape), "LRN", [x], top,
                                  params={0: region, 1: n, 2: alpha, 3: beta, 4: bias},
                                  check=("rel", 1e-5, 1e-30), x86=("rel", 1e-5, 1e-30)))
    # Defaults; a window wider than the blob; a 4-D blob over all its depth
    # slices; a 2-D blob is one channel; an unknown region leaves the blob.
    x = values((8, 5, 6), 720)
    cases.append(Case("defaults", "LRN", [x], lrn_oracle(x[:, None], 0, 5, 1.0, 0.75, 1.0)[:, 0],
                      check=("rel", 1e-5, 1e-30), x86=("rel", 1e-5, 1e-30)))
    for region in (0, 1):
        x = values((3, 2, 3), 730 + region)
        cases.append(Case("region%d_window_wider_than_blob" % region, "LRN", [x],
                          lrn_oracle(x[:, None], region, 7, 1.0, 0.75, 1.0)[:, 0],
                          params={0: region, 1: 7}, check=("rel", 1e-5, 1e-30),
                          x86=("rel", 1e-5, 1e-30)))
        x = values((4, 3, 5, 6), 740 + region)
        cases.append(Case("region%d_4d_every_slice" % region, "LRN", [x],
                          lrn_oracle(x, region, 3, 1.0, 0.75, 1.0),
                          params={0: region, 1: 3}, check=("rel", 1e-5, 1e-30),
                          x86=("rel", 1e-5, 1e-30)))
    x = values((13, 7), 750)
    cases.append(Case("2d_one_channel", "LRN", [x], lrn_oracle(x[None, None], 0, 3, 1.0, 0.75,
                                                               1.0)[0, 0],
                      params={1: 3}, check=("rel", 1e-5, 1e-30), x86=("rel", 1e-5, 1e-30)))
    x = values((4, 3, 5), 760)
    cases.append(Case("region_2_unchanged", "LRN", [x], x, params={0: 2}, check=("ulp", 0)))
    for name, n in (("window_0", 0), ("window_negative", -3)):
        cases.append(Case("refused_" + name, "LRN", [x], None, params={1: n}, expect="load"))
    # Wide windows: 128 in both regions, 46341 (whose square passes an int)
    # across channels.
    x = values((3, 2, 3), 770)
    for region, n in ((0, 128), (1, 128), (0, 46341)):
        cases.append(Case("region%d_window_%d" % (region, n), "LRN", [x],
                          lrn_oracle(x[:, None], region, n, 1.0, 0.75, 1.0)[:, 0],
                          params={0: region, 1: n}, check=("rel", 1e-5, 1e-30),
                          x86=("rel", 1e-5, 1e-30)))
    return cases


# ---------------------------------------------------------------- MVN

@fixture("mvn")
def mvn_cases():
    cases = []
    shapes = [("3d7x13x5", (7, 13, 5)), ("3d16x4x8", (16, 4, 8)), ("2d13x7", (13, 7)),
              ("1d29", (29,))]
    for name, shape in shapes:
        for variance_norm in (0, 1):
            for cross in (0, 1):
                x = (values(shape, 800 + len(cases)) + 1.5).astype(F32)
                x64 = x.astype(np.float64).reshape((-1,) + x.shape[-2:] if x.ndim >= 2
                                                   else (1, 1, x.shape[0]))
                axes = (0, 1, 2) if cross else (1, 2)
                y = x64 - x64.mean(axis=axes, keepdims=True)
                bound = np.abs(x64).mean(axis=axes, keepdims=True) + np.abs(y)
                if variance_norm:
                    d = np.sqrt(y.var(axis=axes, keepdims=True) + 0.0) + 1e-4
                    y = y / d
                    bound = bound / d
                bound = np.broadcast_to(bound, y.shape)
                top = y if x.ndim == 3 else y.reshape((1,) + y.shape[-2:])
                cases.append(Case("%s_var%d_cross%d" % (name, variance_norm, cross), "MVN", [x],
                                  top, params={0: variance_norm, 1: cross},
                                  check=("bound", 1e-5), bound=bound.reshape(top.shape)))
    # A constant plane: 0, also divided by epsilon alone.
    x = np.full((2, 3, 4), 2.5, F32)
    cases.append(Case("constant_plane", "MVN", [x], np.zeros_like(x), params={0: 1},
                      check=("ulp", 0)))
    cases.append(Case("refused_4d", "MVN", [values((2, 2, 3, 4), 850)], None, expect="forward"))
    return cases


# ---------------------------------------------------------------- ROIPooling

def roi_pooling_oracle(x, region, pooled_w, pooled_h, scale):
    """numpy: corners scaled in float32 and rounded half away from zero,
    float32 bin edges, empty bins 0."""
    c, h, w = x.shape
    corners = [int(np.sign(v) * np.floor(abs(v) + 0.5))
               for v in (np.float32(r) * np.float32(scale) for r in region)]
    x1, y1, x2, y2 = corners
    bin_w = np.float32(max(x2 - x1, 0) + 1) / np.float32(pooled_w)
    bin_h = np.float32(max(y2 - y1, 0) + 1) / np.float32(pooled_h)
    top = np.zeros((c, pooled_h, pooled_w), np.float64)
    for ph in range(pooled_h):
        hs = min(max(int(np.floor(np.float32(ph) * bin_h)) + y1, 0), h)
        he = min(max(int(np.ceil(np.float32(ph + 1) * bin_h)) + y1, 0), h)
        for pw in range(pooled_w):
            ws = min(max(int(np.floor(np.float32(pw) * bin_w)) + x1, 0), w)
            we = min(max(int(np.ceil(np.float32(pw + 1) * bin_w)) + x1, 0), w)
            if he > hs and we > ws:
                top[:, ph, pw] = x[:, hs:he, ws:we].max(axis=(1, 2))
    return top


@fixture("roi_pooling")
def roi_pooling_cases():
    cases = []
    rows = [("plain_2x2", (4, 4, 4), (0, 0, 3, 3), 2, 2, 1.0),
            ("overlapping_bins", (3, 4, 4), (0, 0, 3, 3), 3, 2, 1.0),
            ("scaled_half_up", (5, 5, 6), (1.2, 0.9, 9.0, 7.4), 3, 2, 0.5),
            ("reversed_corners", (2, 6, 7), (5, 4, 1, 1), 2, 3, 1.0),
            ("far_outside", (3, 4, 4), (-100, -100, -100, -100), 2, 2, 1.0),
            ("partly_outside", (7, 7, 13), (-3, 2, 20, 9), 4, 3, 1.0),
            ("negative_half", (2, 5, 5), (-0.5, 0.5, 2.5, 3.5), 3, 3, 1.0),
            ("map_16x13x29", (16, 13, 29), (2.7, 1.1, 24.4, 11.9), 7, 5, 1.0)]
    for i, (name, shape, region, pw, ph, scale) in enumerate(rows):
        x = values(shape, 900 + i)
        r = np.asarray(region, F32)
        cases.append(Case(name, "ROIPooling", [x, r], roi_pooling_oracle(x, r, pw, ph, scale),
                          params={0: pw, 1: ph, 2: float(scale)}, check=("ulp", 0)))
    # Corners whose span passes an int: the oracle's sizes and edges are exact.
    x = values((2, 4, 5), 940)
    for name, region in (("span_past_int", (-2147483520.0, 1, 2147483520.0, 2)),
                         ("rows_past_int_columns_reversed", (3, -2147483520.0, 1, 2147483520.0))):
        r = np.asarray(region, F32)
        cases.append(Case(name, "ROIPooling", [x, r], roi_pooling_oracle(x, r, 3, 2, 1.0),
                          params={0: 3, 1: 2}, check=("ulp", 0)))
    x = values((2, 4, 4), 950)
    cases.append(Case("refused_short_region", "ROIPooling", [x, np.zeros(3, F32)], None,
                      params={0: 2, 1: 2}, expect="forward"))
    # Corners that are not finite or do not fit an int once scaled.
    for name, region, scale in (("nan", (0, np.nan, 2, 2), 1.0), ("inf", (0, 0, np.inf, 2), 1.0),
                                ("infinite_scale", (0, 0, 3, 3), np.inf),
                                ("product_overflows", (0, 0, 3e38, 3), 10.0),
                                ("corner_2_pow_31", (0, 0, 2147483648.0, 3), 1.0),
                                ("corner_below_int", (-3e9, 0, 2, 3), 1.0)):
        cases.append(Case("refused_%s_region" % name, "ROIPooling",
                          [x, np.asarray(region, F32)], None,
                          params={0: 2, 1: 2, 2: float(scale)}, expect="refused"))
    # A negative pooled size is a top that cannot be made (-100), as 0 is.
    cases.append(Case("negative_size_no_top", "ROIPooling", [x, np.zeros(4, F32)], None,
                      params={0: -2, 1: 2}, expect="empty"))
    return cases


# ---------------------------------------------------------------- SPP

def spp_oracle(x, kind, levels):
    """numpy: per level, the plane padded by (extra + 1) // 2 zeros on each
    side and pooled in windows of ceil(extent / bins) (float32), stride the
    window; levels, then channels, then bins in order."""
    c, h, w = x.shape
    out = []
    for level in range(levels):
        bins = 2 ** level
        win_w = int(np.ceil(np.float32(w) * np.float32(1.0 / bins)))
        win_h = int(np.ceil(np.float32(h) * np.float32(1.0 / bins)))
        pw, ph = (win_w * bins - w + 1) // 2, (win_h * bins - h + 1) // 2
        xp = np.pad(x.astype(np.float64), ((0, 0), (ph, ph), (pw, pw)))
        for q in range(c):
            for i in range(bins):
                for j in range(bins):
                    win = xp[q, i * win_h:(i + 1) * win_h, j * win_w:(j + 1) * win_w]
                    out.append(win.max() if kind == 0 else win.mean())
    return np.asarray(out)


@fixture("spp")
def spp_cases():
    cases = []
    for i, (shape, levels) in enumerate((((4, 8, 8), 3), ((7, 13, 5), 3), ((16, 6, 7), 2),
                                         ((3, 29, 13), 4), ((1, 1, 1), 2))):
        for kind in (0, 1):
            x = values(shape, 1000 + 2 * i + kind)
            cases.append(Case("%s_%dx%dx%d_levels%d" % ((("max", "avg")[kind],) + shape + (levels,)),
                              "SPP", [x], spp_oracle(x, kind, levels), params={0: kind, 1: levels},
                              check=("ulp", 0) if kind == 0 else ("rel", 1e-5, 1e-5)))
    x = values((2, 4, 4), 1050)
    for name, p in (("levels_16", {1: 16}), ("levels_negative", {1: -1}), ("kind_2", {0: 2})):
        cases.append(Case("refused_" + name, "SPP", [x], None, params=p, expect="load"))
    # No levels: no values, and the empty top fails the forward.
    cases.append(Case("levels_0_empty_top", "SPP", [x], None, params={1: 0}, expect="forward"))
    return cases


# ---------------------------------------------------------------- Proposal

PROPOSAL_RATIOS = (0.5, 1.0, 2.0)
PROPOSAL_SCALES = (8.0, 16.0, 32.0)


def proposal_anchors(base):
    """Rows x1, y1, x2, y2 per ratio and scale: sides round(base / sqrt(r))
    and round(r * side), halves away from zero, about the centre base / 2."""
    rows = []
    centre = F32(0.5) * F32(base)
    for r in PROPOSAL_RATIOS:
        ws = F32(np.floor(base / np.sqrt(r) + 0.5))
        hs = F32(np.floor(F32(r) * ws + F32(0.5)))
        for s in PROPOSAL_SCALES:
            half = F32(s) * F32(0.5)
            rows.append([centre - half * ws, centre - half * hs, centre + half * ws, centre + half * hs])
    return np.asarray(rows, F32)


def proposal_sort(boxes, scores, left, right):
    """Descending partition sort; ties end where this partition puts them."""
    while left < right:
        i, j = left, right
        p = scores[(left + right) // 2]
        while i <= j:
            while scores[i] > p:
                i += 1
            while scores[j] < p:
                j -= 1
            if i <= j:
                boxes[[i, j]] = boxes[[j, i]]
                scores[[i, j]] = scores[[j, i]]
                i += 1
                j -= 1
        if left < j:
            proposal_sort(boxes, scores, left, j)
        left = i


def proposal_oracle(scores, deltas, info, stride=16, base=16, pre=6000, post=300, threshold=0.7,
                    min_size=16):
    """numpy in float32, step by step as the layer: decode each anchor at each
    position, clip, drop small boxes, sort, cut, suppress, cut."""
    anchors = proposal_anchors(base)
    a = len(anchors)
    _, h, w = scores.shape
    image_h, image_w, image_scale = (F32(v) for v in info[:3])
    boxes, kept_scores = [], []
    for q in range(a):
        ax1, ay1, ax2, ay2 = anchors[q]
        aw, ah = ax2 - ax1, ay2 - ay1
        hw, hh = aw * F32(0.5), ah * F32(0.5)
        x = ax1 + np.arange(w, dtype=F32) * F32(stride)
        y = ay1 + np.arange(h, dtype=F32)[:, None] * F32(stride)
        dx, dy, dw, dh = deltas[4 * q:4 * q + 4]
        cx = x + (dx + F32(0.5)) * aw
        cy = y + (dy + F32(0.5)) * ah
        pw = np.exp(dw.astype(np.float64)).astype(F32) * hw
        ph = np.exp(dh.astype(np.float64)).astype(F32) * hh
        clip_x = lambda v: np.maximum(np.minimum(v, image_w - F32(1)), F32(0))
        clip_y = lambda v: np.maximum(np.minimum(v, image_h - F32(1)), F32(0))
        box = np.stack([clip_x(cx - pw), clip_y(cy - ph), clip_x(cx + pw), clip_y(cy + ph)], -1)
        box = box.reshape(-1, 4).astype(F32)
        limit = F32(min_size) * image_scale
        keep = ((box[:, 2] + F32(1)) - box[:, 0] >= limit) & ((box[:, 3] + F32(1)) - box[:, 1] >= limit)
        boxes.append(box[keep])
        kept_scores.append(scores[a + q].reshape(-1)[keep])
    boxes = np.concatenate(boxes).astype(F32)
    order_scores = np.concatenate(kept_scores).astype(F32)
    if len(boxes):
        proposal_sort(boxes, order_scores, 0, len(boxes) - 1)
    if 0 < pre < len(boxes):
        boxes, order_scores = boxes[:pre], order_scores[:pre]
    areas = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
    kept = []
    with np.errstate(invalid="ignore", divide="ignore"):
        for m in range(len(boxes)):
            if kept:
                k = np.asarray(kept)
                b, a_box = boxes[k], boxes[m]
                apart = (a_box[0] > b[:, 2]) | (a_box[2] < b[:, 0]) | (a_box[1] > b[:, 3]) | (a_box[3] < b[:, 1])
                inter = ((np.minimum(a_box[2], b[:, 2]) - np.maximum(a_box[0], b[:, 0])) *
                         (np.minimum(a_box[3], b[:, 3]) - np.maximum(a_box[1], b[:, 1]))).astype(F32)
                inter = np.where(apart, F32(0), inter)
                overlap = inter / ((areas[m] - inter) + areas[k])
                if np.any(overlap > F32(threshold)):
                    continue
            kept.append(m)
    n = min(post, len(kept))
    if n <= 0:
        return None
    k = np.asarray(kept[:n], int)
    return boxes[k].reshape(n, 1, 4), order_scores[k].reshape(n, 1, 1)


def proposal_inputs(w, h, seed, spread=0.3, a=9):
    """Scores as a permutation (distinct values) and small random deltas."""
    rng = np.random.default_rng(seed)
    scores = (rng.permutation(2 * a * h * w).astype(np.float64) / (2 * a * h * w)).astype(F32)
    deltas = (rng.standard_normal((4 * a, h, w)) * spread).astype(F32)
    return scores.reshape(2 * a, h, w), deltas


@fixture("proposal")
def proposal_cases():
    cases = []
    # name, w, h, image (h, w, scale), params as the layer's ids
    rows = [("defaults_13x7", 13, 7, (120.0, 200.0, 1.0), {}),
            ("cut_20_5_overlap_0.5", 7, 13, (210.0, 110.0, 1.0), {2: 20, 3: 5, 4: 0.5}),
            ("no_cut_stride_8_base_8", 29, 5, (40.0, 232.0, 0.5), {0: 8, 1: 8, 2: 0, 5: 4}),
            ("negative_pre_limit", 5, 5, (90.0, 90.0, 1.0), {2: -1, 3: 1000, 4: 0.3, 5: 2}),
            ("base_10_scale_2", 9, 6, (100.0, 150.0, 2.0), {1: 10, 4: 0.6})]
    for i, (name, w, h, info, params) in enumerate(rows):
        scores, deltas = proposal_inputs(w, h, 1100 + i)
        info = np.asarray(info, F32)
        top = proposal_oracle(scores, deltas, info, stride=params.get(0, 16), base=params.get(1, 16),
                              pre=params.get(2, 6000), post=params.get(3, 300),
                              threshold=F32(params.get(4, 0.7)), min_size=params.get(5, 16))
        cases.append(Case(name, "Proposal", [scores, deltas, info], list(top), params=params))
    # Only the boxes asked for: one top.
    scores, deltas = proposal_inputs(13, 7, 1150)
    info = np.asarray((120.0, 200.0, 1.0), F32)
    cases.append(Case("boxes_only", "Proposal", [scores, deltas, info],
                      proposal_oracle(scores, deltas, info)[0]))
    # Zero deltas put the anchors on the grid: with stride 64 the 128-wide
    # squares at (1, 1) and (1, 2) overlap by exactly a third, which is not
    # above a threshold of a third, so both stay; min size 1 lets the
    # clipped zero-area boxes in, and their twins' overlap (0 / 0) keeps them.
    scores, _ = proposal_inputs(4, 3, 1160)
    scores *= F32(0.5)
    scores[9 + 3, 1, 1], scores[9 + 3, 1, 2] = 1.0, 0.75  # the two squares first
    deltas = np.zeros((36, 3, 4), F32)
    info = np.asarray((1000.0, 1000.0, 1.0), F32)
    third = F32(8192.0) / F32(24576.0)
    p = {0: 64, 4: third, 5: 1}
    cases.append(Case("zero_deltas_overlap_at_threshold", "Proposal", [scores, deltas, info],
                      list(proposal_oracle(scores, deltas, info, stride=64, threshold=third,
                                           min_size=1)), params=p))
    info_edge = np.asarray((1.0, 1.0, 1.0), F32)
    cases.append(Case("zero_area_twins", "Proposal", [scores, deltas, info_edge],
                      list(proposal_oracle(scores, deltas, info_edge, stride=64, threshold=third,
                                           min_size=1)), params=p))
    # Equal scores: the partition decides their order.
    scores, deltas = proposal_inputs(6, 5, 1170)
    scores = np.round(scores * 4) / 4
    info = np.asarray((120.0, 120.0, 1.0), F32)
    cases.append(Case("tied_scores", "Proposal", [scores, deltas, info],
                      list(proposal_oracle(scores, deltas, info, threshold=F32(0.7))),
                      params={4: 0.7}))
    # Failures: the same outcome for a bad bottom as for no box at all.
    scores, deltas = proposal_inputs(5, 4, 1180)
    info = np.asarray((64.0, 80.0, 1.0), F32)
    refusals = [("no_box_passes", [scores, deltas, np.asarray((64.0, 80.0, 100.0), F32)]),
                ("two_bottoms", [scores, deltas]),
                ("deltas_35_channels", [scores, deltas[:35], info]),
                ("deltas_other_width", [scores, deltas[:, :, :4], info]),
                ("scores_17_channels", [scores[:17], deltas, info]),
                ("info_two_floats", [scores, deltas, info[:2]])]
    for name, bottoms in refusals:
        cases.append(Case("refused_" + name, "Proposal", bottoms, None, expect="forward",
                          top_count=2))
    return cases
