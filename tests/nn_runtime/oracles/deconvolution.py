"""Case tables of Deconvolution and DeconvolutionDepthWise: float64 PyTorch
conv_transpose2d (in groups for the grouped type) with the layer's weights
permuted to torch's (input, output in group, kh, kw), widened by numpy with
the output_pad rows and columns (bias only), activated, then cropped by the
pads (when one is positive) or down to output_w x output_h (-233: the odd row
and column off the bottom and right, -234: off the top and left). The
tolerance is relative to the sum of |w * x| of each output.

Deconvolution's rows cover every pair of input and output packing each
level's class can meet (channel counts 3, 4, 8, 16, 24 and 12 give packings 1
to 16 by level), each on the gemm path and the direct path (gemm_conv off),
strides with 1x1 kernels, dilation, output_pad, explicit and SAME crops,
dynamic weights, and the models and inputs that must be refused;
DeconvolutionDepthWise's the depthwise and grouped cases on channel counts of
every packing, the same crops, weights as inputs and refusals."""

import numpy as np
import torch
import torch.nn.functional as F

from single_precision import madd32
from vexa_export import Case, fixture

F32 = np.float32

(OUT_CH, KW, DW, SW, PL, BIAS, WCOUNT, ACT, ACT_ARGS, KH, DH, SH, PT, PR, PB, OPR, OPB, OW, OH,
 DYNAMIC) = (0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 28)

ACT_ARGUMENTS = {0: None, 1: None, 2: [0.1], 3: [-0.5, 0.5], 4: None, 5: None,
                 6: [1.0 / 6.0, 0.5]}

DIRECT = {"gemm_conv": 0}


def activation(v, t, args):
    if t == 1:
        return np.maximum(v, 0)
    if t == 2:
        return np.where(v > 0, v, v * args[0])
    if t == 3:
        return np.minimum(np.maximum(v, args[0]), args[1])
    if t == 4:
        return 1.0 / (1.0 + np.exp(-np.clip(v, -88.3762589, 88.3762589)))
    if t == 5:
        return v * np.tanh(np.log1p(np.exp(v)))
    if t == 6:
        return v * np.minimum(np.maximum(args[0] * v + args[1], 0.0), 1.0)
    return v


def torch_weights(W, groups):
    """The layer's (O, C / groups, kh, kw) as torch's (C, O / groups, kh, kw)."""
    O, cin_g, kh, kw = W.shape
    return np.ascontiguousarray(W.reshape(groups, O // groups, cin_g, kh, kw)
                                .transpose(0, 2, 1, 3, 4).reshape(groups * cin_g, O // groups,
                                                                  kh, kw))


def collapse_zero_steps(a, magnitudes, axis_steps):
    """Sums a and its magnitudes along each axis whose step is 0 (keeping
    the axis at length 1); the steps with each 0 taken as 1."""
    for axis, step in axis_steps:
        if step == 0:
            a = a.sum(axis=axis, keepdims=True)
            magnitudes = magnitudes.sum(axis=axis, keepdims=True)
    return a, magnitudes, tuple(step if step else 1 for _, step in axis_steps)


def deconv64(x, W, b, stride, dilation, output_pad, groups=1):
    """x (C, H, W), W (O, C / groups, kh, kw) as the layer stores it: the
    full-size float64 result (bias in the output_pad rows and columns) and
    the sum of |w * x| per output."""
    # A stride of 0 puts the window of every input row (column) of that
    # axis on the same origin: one input row holding the axis's sum. A
    # dilation of 0 puts every kernel position of that axis on the window's
    # origin: one position holding the sum of the axis's weights. The
    # magnitudes, for the sums of |w * x|, are summed alike.
    x = x.astype(np.float64)
    x, X, stride = collapse_zero_steps(x, np.abs(x), ((1, stride[0]), (2, stride[1])))
    xt = torch.from_numpy(x)[None]
    W = W.astype(np.float64)
    W, A, dilation = collapse_zero_steps(W, np.abs(W), ((2, dilation[0]), (3, dilation[1])))
    Wt = torch.from_numpy(torch_weights(W, groups))
    At = torch.from_numpy(torch_weights(A, groups))

    def run(xs, ws, bs):
        out = F.conv_transpose2d(xs, ws, None, stride=stride, dilation=dilation,
                                 groups=groups)[0].numpy()
        out = np.pad(out, ((0, 0), (0, output_pad[0]), (0, output_pad[1])))
        if bs is not None:
            out = out + bs[:, None, None]
        return out

    bias = None if b is None else b.astype(np.float64)
    return run(xt, Wt, bias), run(torch.from_numpy(X)[None], At,
                                  None if bias is None else np.abs(bias))


def crop(a, pads, output_size):
    """pads (left, right, top, bottom); output_size (w, h) or None."""
    left, right, top, bottom = pads
    H, W = a.shape[1:]
    if max(pads) > 0:
        return a[:, top:H - bottom, left:W - right]
    if output_size and output_size[0] > 0 and output_size[1] > 0:
        wcut, hcut = W - output_size[0], H - output_size[1]
        if -233 in pads:
            t, l = hcut // 2, wcut // 2
        elif -234 in pads:
            t, l = hcut - hcut // 2, wcut - wcut // 2
        else:
            raise ValueError("no crop mode")
        return a[:, t:t + output_size[1], l:l + output_size[0]]
    return a


def params_of(C_out, C_in, kh, kw, stride, dilation, pads, output_pad, output_size, bias, act,
              dynamic=False):
    p = {OUT_CH: C_out, KW: kw, KH: kh, SW: stride[1], SH: stride[0], DW: dilation[1],
         DH: dilation[0], PL: pads[0], PR: pads[1], PT: pads[2], PB: pads[3],
         OPB: output_pad[0], OPR: output_pad[1], BIAS: int(bias),
         WCOUNT: 0 if dynamic else C_out * C_in * kh * kw, ACT: act}
    if output_size:
        p[OW], p[OH] = output_size
    if ACT_ARGUMENTS[act] is not None:
        p[ACT_ARGS] = [float(a) for a in ACT_ARGUMENTS[act]]
    if dynamic:
        p[DYNAMIC] = 1
    return p


def deconv_case(name, C_in, C_out, h, w, k=(3, 3), stride=(1, 1), dilation=(1, 1),
                pads=(0, 0, 0, 0), output_pad=(0, 0), output_size=None, bias=True, act=0, seed=0,
                options=None, large=False, dynamic=False):
    """k, stride, dilation, output_pad as (h, w); pads as (left, right, top,
    bottom); output_size as (w, h)."""
    rng = np.random.default_rng(seed)
    kh, kw = k
    x = rng.uniform(-1, 1, (C_in, h, w)).astype(F32)
    W = rng.uniform(-1, 1, (C_out, C_in, kh, kw)).astype(F32)
    b = rng.uniform(-1, 1, C_out).astype(F32) if bias else None
    full, mag = deconv64(x, W, b, stride, dilation, output_pad)
    top = crop(activation(full, act, ACT_ARGUMENTS[act]), pads, output_size)
    mag = crop(mag, pads, output_size)
    bound = 1e-5 * mag + 1e-6 * np.abs(top) + 1e-6
    params = params_of(C_out, C_in, kh, kw, stride, dilation, pads, output_pad, output_size, bias,
                       act, dynamic)
    if dynamic:
        # The weight blob is torch's layout: (input, output, kh, kw).
        bottoms = [x, np.ascontiguousarray(W.transpose(1, 0, 2, 3))] + ([b] if bias else [])
        weights = []
    else:
        bottoms = [x]
        weights = [(W, "float32")] + ([b] if bias else [])
    return Case(name, "Deconvolution", bottoms, top.astype(F32), params=params, weights=weights,
                check=("bound", 1), x86=("bound", 2), bound=bound, options=options, large=large)


def refused(name, params, weights, bottoms, expect="load"):
    return Case(name, "Deconvolution", bottoms, None, params=params, weights=weights,
                expect=expect)


@fixture("deconvolution")
def deconvolution_cases():
    cases = []
    seed = 3000

    def add(name, *args, **kwargs):
        nonlocal seed
        seed += 1
        cases.append(deconv_case(name, *args, seed=seed, **kwargs))

    # Every pair of input and output packing, on both paths: 3 channels pack
    # to 1, 4 to 4, 8 to 8 (4 at SSE2), 16 to 16 (8 at AVX and FMA, 4 at
    # SSE2). Kernel, stride, dilation, crop and activation vary along the
    # table; odd sizes leave partial rows everywhere.
    counts = [3, 4, 8, 16]
    shapes = [((3, 3), (2, 2), (1, 1)), ((4, 4), (2, 2), (1, 1)), ((3, 2), (1, 2), (1, 1)),
              ((2, 3), (1, 1), (2, 1)), ((1, 1), (2, 2), (1, 1))]
    n = 0
    for C_in in counts:
        for C_out in counts:
            for path, options in (("gemm", None), ("direct", DIRECT)):
                k, s, d = shapes[n % len(shapes)]
                act = n % 7
                pads = (1, 1, 1, 1) if n % 3 == 1 else (0, 0, 0, 0)
                add("%s_%dto%d_k%dx%d_s%d%d_d%d%d_act%d" % (path, C_in, C_out, k[0], k[1], s[0],
                                                           s[1], d[0], d[1], act),
                    C_in, C_out, 5 + n % 3, 7 - n % 2, k=k, stride=s, dilation=d, pads=pads,
                    act=act, bias=n % 4 != 3, options=options)
                n += 1
    for path, options in (("gemm", None), ("direct", DIRECT)):
        # Stride 2 with a 1x1 kernel: odd rows and columns hold the
        # activated bias only.
        add("%s_1x1_s2_12to24" % path, 12, 24, 5, 6, k=(1, 1), stride=(2, 2), act=2,
            options=options)
        # Dilation 2 with a 3x3 kernel at stride 1: outw = w + 4.
        add("%s_3x3_d2_8to12" % path, 8, 12, 7, 6, dilation=(2, 2), act=1, options=options)
        # output_pad: the extra column and rows hold the activated bias.
        add("%s_output_pad_1x2_4to8" % path, 4, 8, 5, 5, stride=(2, 2), output_pad=(2, 1),
            act=3, options=options)
        # SAME crops to output_w x output_h: the odd row and column at the end
        # (-233) and at the start (-234).
        add("%s_same233_to_8x8_16to4" % path, 16, 4, 4, 4, stride=(2, 2), pads=(-233,) * 4,
            output_size=(8, 8), act=6, options=options)
        add("%s_same234_to_8x7_5to16" % path, 5, 16, 4, 4, stride=(2, 2), pads=(-234,) * 4,
            output_size=(8, 7), options=options)
        # Explicit pads differ per side and take precedence over output_w/h.
        add("%s_pads_over_output_size_8to8" % path, 8, 8, 6, 5, k=(4, 4), stride=(2, 2),
            pads=(1, 2, 0, 3), output_size=(5, 5), act=4, options=options)
    # A requested size with output_h 0 and no positive pad: no crop.
    add("output_w_without_output_h_4to4", 4, 4, 5, 5, pads=(-233,) * 4, output_size=(3, 0))
    # Only -233 in one pad is enough for the mode.
    add("same233_in_pad_bottom_only_3to4", 3, 4, 5, 6, stride=(2, 2),
        pads=(0, 0, 0, -233), output_size=(10, 9))
    # Dynamic weights: the weight blob (C_in, C_out, kh, kw) and bias blob as
    # bottoms 1 and 2; packed and plain channel counts.
    add("dynamic_4x4_s2_8to16", 8, 16, 5, 4, k=(4, 4), stride=(2, 2), pads=(1, 1, 1, 1), act=1,
        dynamic=True)
    add("dynamic_3x2_3to5_nobias", 3, 5, 4, 6, k=(3, 2), stride=(1, 2), bias=False, dynamic=True)

    # Models that must not load, inputs that must not run.
    rng = np.random.default_rng(7)
    w36 = rng.uniform(-1, 1, 36).astype(F32)
    x = rng.uniform(-1, 1, (2, 5, 5)).astype(F32)
    base = {OUT_CH: 2, KW: 3, WCOUNT: 36}
    for name, change in [("output_channels_0", {OUT_CH: 0}), ("kernel_0", {KW: 0}),
                         ("kernel_h_negative", {KH: -1}), ("stride_0", {SW: 0}),
                         ("stride_h_negative", {SH: -2}), ("dilation_0", {DW: 0}),
                         ("output_pad_negative", {OPR: -3}),
                         ("weight_count_not_a_multiple", {WCOUNT: 35}),
                         ("weight_count_short_of_one_input", {WCOUNT: 9}),
                         ("leaky_relu_without_slope", {ACT: 2}),
                         ("clip_with_one_argument", {ACT: 3, ACT_ARGS: [0.0]})]:
        cases.append(refused(name, {**base, **change}, [(w36, "float32")], [x]))
    cases += [
        refused("int8_weights", base, [(np.arange(36) % 7 - 3, "int8")], [x]),
        refused("input_channels_not_c_in", base, [(w36, "float32")],
                [rng.uniform(-1, 1, (3, 5, 5)).astype(F32)], expect="forward"),
        # The full result is 7x7: a larger output size or a negative pad
        # beside a positive one would crop by a negative amount.
        refused("output_size_beyond_the_result", {**base, PL: -233, OW: 9, OH: 7},
                [(w36, "float32")], [x], expect="forward"),
        refused("negative_pad_beside_a_positive_one", {**base, PL: 1, PR: -2},
                [(w36, "float32")], [x], expect="forward"),
        # A requested size without a crop mode leaves the (empty) top as it
        # was.
        refused("output_size_without_crop_mode", {**base, OW: 5, OH: 5}, [(w36, "float32")], [x],
                expect="forward"),
        refused("dynamic_weight_blob_short", {OUT_CH: 2, KW: 3, DYNAMIC: 1}, [],
                [x, rng.uniform(-1, 1, (1, 2, 3, 3)).astype(F32)], expect="forward"),
        refused("dynamic_bias_missing", {OUT_CH: 2, KW: 3, DYNAMIC: 1, BIAS: 1}, [],
                [x, rng.uniform(-1, 1, (2, 2, 3, 3)).astype(F32)], expect="forward"),
    ]
    # Benchmark-sized shapes for the plain build.
    for path, options in (("gemm", None), ("direct", DIRECT)):
        add("large_%s_4x4_s2_64to32_28" % path, 64, 32, 28, 28, k=(4, 4), stride=(2, 2),
            pads=(1, 1, 1, 1), act=1, large=True, options=options)
        add("large_%s_3x3_s1_32to32_28" % path, 32, 32, 28, 28, pads=(1, 1, 1, 1), large=True,
            options=options)
    return cases


GROUPS = 7


# The x86 levels of Deconvolution: the widest packing, fused multiply-adds,
# and the SSE2 grouping of a 4-lane input element.
DECONV_LEVELS = [("sse2", 4, False, True), ("avx", 8, False, False), ("fma", 8, True, False),
                 ("avx512", 16, True, False)]


def widest_packing(channels, widest):
    return next(p for p in (16, 8, 4, 1) if p <= widest and channels % p == 0)


def deconv_direct32(x, W, b, stride, dilation, output_pad, level):
    """The uncropped result of an x86 class's direct path in single
    precision, in its order. Every output element gathers, for each input
    group q (in_pack channels), kernel row y and column x of the turned
    kernel whose input pixel exists, and each input lane l, the product of
    input and weight. Vector outputs (out_pack 4 or more): one sum from the
    bias, lane after lane (fused or not by level; on SSE2 a 4-lane element
    joins as ((p2 + p1) + (p0 + acc)) + p3). Scalar outputs from packed
    input: a partial sum per input lane from 0, folded by halves to s0 and
    s1, then (bias + s0) + s1. Both packings 1: one sum from the bias."""
    _, widest, fused, paired = level
    C_in, h, w = x.shape
    C_out, _, kh, kw = W.shape
    in_pack, out_pack = widest_packing(C_in, widest), widest_packing(C_out, widest)
    outh = (h - 1) * stride[0] + dilation[0] * (kh - 1) + 1 + output_pad[0]
    outw = (w - 1) * stride[1] + dilation[1] * (kw - 1) + 1 + output_pad[1]
    bias = np.zeros(C_out, F32) if b is None else b

    def taps(out, kernel, d, s, extent):
        """Per kernel position of the turned kernel: which outputs take it,
        and the input coordinate each reads."""
        for y in range(kernel):
            offset = np.arange(out) + (y - (kernel - 1)) * d
            valid = (offset >= 0) & (offset % s == 0) & (offset // s < extent)
            yield y, valid, np.clip(offset // s, 0, extent - 1)

    lanes = in_pack if out_pack == 1 and in_pack > 1 else 1
    acc = np.zeros((C_out, lanes, outh, outw), F32)
    if lanes == 1:
        acc[:, 0] = bias[:, None, None]
    for q in range(C_in // in_pack):
        for y, rows, sy in taps(outh, kh, dilation[0], stride[0], h):
            for xk, columns, sx in taps(outw, kw, dilation[1], stride[1], w):
                take = rows[:, None] & columns[None, :]
                inputs = [x[q * in_pack + l][sy[:, None], sx[None, :]] for l in range(in_pack)]
                weights = [W[:, q * in_pack + l, kh - 1 - y, kw - 1 - xk][:, None, None]
                           for l in range(in_pack)]
                if lanes > 1:
                    new = np.stack([madd32(inputs[l], weights[l], acc[:, l], fused)
                                    for l in range(in_pack)], axis=1)
                elif paired and in_pack == 4:
                    p = [inputs[l] * weights[l] for l in range(4)]
                    new = (((p[2] + p[1]) + (p[0] + acc[:, 0])) + p[3])[:, None]
                else:
                    new = acc[:, 0]
                    for l in range(in_pack):
                        new = madd32(inputs[l], weights[l], new, fused)
                    new = new[:, None]
                acc = np.where(take[None, None], new, acc)
    if lanes == 1:
        return acc[:, 0]
    half = lanes // 2
    folded = acc
    while half >= 2:
        folded = folded[:, :half] + folded[:, half:2 * half]
        half //= 2
    return (bias[:, None, None] + folded[:, 0]) + folded[:, 1]


@fixture("deconvolution_direct_order")
def deconvolution_direct_order_cases():
    """Each x86 class's direct path to the bit, named "<level>/<shape>"."""
    shapes = [
        # (in, out) packings (4,4) on SSE2, (8,8) elsewhere.
        ("in8_out8_k3_s2", 8, 8, 5, 4, dict(k=(3, 3), stride=(2, 2))),
        # Scalar outputs from packed input: (16,1), (8,1), (4,1).
        ("in16_out6_k2x3_s1x2_d2x1", 16, 6, 4, 5,
         dict(k=(2, 3), stride=(1, 2), dilation=(2, 1))),
        # (1,4) with three output groups, a crop and an output pad column.
        ("in3_out12_k3_pads1_relu", 3, 12, 4, 4,
         dict(pads=(1, 1, 1, 1), output_pad=(0, 1), act=1)),
        # (1,1) in a group of four channels and one alone.
        ("in5_out5_k3x2_s2_d2", 5, 5, 3, 4, dict(k=(3, 2), stride=(2, 2), dilation=(2, 2))),
        # The widest packings, four output groups side by side.
        ("in32_out64_k3_s2", 32, 64, 3, 3, dict(stride=(2, 2), bias=False)),
        # (8,16) on AVX-512.
        ("in24_out16_k2_s2", 24, 16, 3, 4, dict(k=(2, 2), stride=(2, 2))),
    ]
    cases = []
    for n, (name, C_in, C_out, h, w, kw) in enumerate(shapes):
        k, stride = kw.get("k", (3, 3)), kw.get("stride", (1, 1))
        dilation, pads = kw.get("dilation", (1, 1)), kw.get("pads", (0, 0, 0, 0))
        output_pad, act, bias = kw.get("output_pad", (0, 0)), kw.get("act", 0), kw.get("bias", True)
        rng = np.random.default_rng(300 + n)
        x = rng.uniform(-1, 1, (C_in, h, w)).astype(F32)
        W = rng.uniform(-1, 1, (C_out, C_in) + k).astype(F32)
        b = rng.uniform(-1, 1, C_out).astype(F32) if bias else None
        params = params_of(C_out, C_in, k[0], k[1], stride, dilation, pads, output_pad, None,
                           bias, act)
        weights = [(W, "float32")] + ([b] if bias else [])
        for level in DECONV_LEVELS:
            full = deconv_direct32(x, W, b, stride, dilation, output_pad, level)
            top = crop(np.where(full > 0, full, F32(0)) if act == 1 else full, pads, None)
            cases.append(Case(level[0] + "/" + name, "Deconvolution", [x], top.astype(F32),
                              params=params, weights=weights, check=("bits",), x86=("same",),
                              options=DIRECT))
    return cases


def depthwise_case(name, C_in, C_out, group, h, w, k=(3, 3), stride=(1, 1), dilation=(1, 1),
                   pads=(0, 0, 0, 0), output_pad=(0, 0), output_size=None, bias=True, act=0,
                   seed=0, options=None, large=False, dynamic=False):
    rng = np.random.default_rng(seed)
    kh, kw = k
    x = rng.uniform(-1, 1, (C_in, h, w)).astype(F32)
    W = rng.uniform(-1, 1, (C_out, C_in // group, kh, kw)).astype(F32)
    b = rng.uniform(-1, 1, C_out).astype(F32) if bias else None
    full, mag = deconv64(x, W, b, stride, dilation, output_pad, group)
    top = crop(activation(full, act, ACT_ARGUMENTS[act]), pads, output_size)
    mag = crop(mag, pads, output_size)
    bound = 1e-5 * mag + 1e-6 * np.abs(top) + 1e-6
    params = params_of(C_out, C_in // group, kh, kw, stride, dilation, pads, output_pad,
                       output_size, bias, act, dynamic)
    params[GROUPS] = group
    if dynamic:
        # The weight blob: (input channel, output channel in its group, kh, kw).
        bottoms = [x, torch_weights(W, group)] + ([b] if bias else [])
        weights = []
    else:
        bottoms = [x]
        weights = [(W, "float32")] + ([b] if bias else [])
    return Case(name, "DeconvolutionDepthWise", bottoms, top.astype(F32), params=params,
                weights=weights, check=("bound", 1), x86=("bound", 2), bound=bound,
                options=options, large=large)


@fixture("deconvolution_depthwise")
def deconvolution_depthwise_cases():
    cases = []
    seed = 4000

    def add(name, *args, **kwargs):
        nonlocal seed
        seed += 1
        cases.append(depthwise_case(name, *args, seed=seed, **kwargs))

    # Depthwise on channel counts that pack to 1, 4, 8 and 16 by level, with
    # every kernel shape; grouped with 4 inputs and 6 outputs per group (the
    # group outputs unpacked, repacked into the blob); one group.
    shapes = [((1, 1), (1, 1), (1, 1)), ((3, 3), (2, 2), (1, 1)), ((4, 4), (2, 2), (1, 1)),
              ((3, 3), (1, 1), (2, 2))]
    for n, C in enumerate([3, 6, 12, 24, 32, 48]):
        k, s, d = shapes[n % len(shapes)]
        add("depthwise_%d_k%dx%d_s%d_d%d_act%d" % (C, k[0], k[1], s[0], d[0], n % 7), C, C, C,
            5 + n % 2, 7 - n % 3, k=k, stride=s, dilation=d, act=n % 7, bias=n % 3 != 2,
            pads=(1, 1, 1, 1) if n % 2 else (0, 0, 0, 0))
    for n, (C_in, C_out, group) in enumerate([(8, 12, 2), (16, 24, 4), (12, 18, 3), (6, 12, 6),
                                              (4, 8, 1), (32, 32, 8)]):
        k, s, d = shapes[(n + 1) % len(shapes)]
        add("grouped_%dto%d_g%d_k%dx%d_s%d_d%d_act%d" % (C_in, C_out, group, k[0], k[1], s[0],
                                                       d[0], (n + 3) % 7),
            C_in, C_out, group, 6, 5, k=k, stride=s, dilation=d, act=(n + 3) % 7,
            bias=n % 3 != 1)
    # A dilation of 0: every kernel position of that axis on the origin.
    add("depthwise_dilation_0_8", 8, 8, 8, 4, 5, stride=(2, 2), dilation=(0, 0), act=4)
    add("depthwise_dilation_0x2_16", 16, 16, 16, 5, 4, k=(2, 3), dilation=(2, 0),
        output_pad=(1, 1), pads=(1, 1, 1, 1))
    # output_pad, SAME crops to a requested size, pads over the size.
    add("depthwise_extra_1x2_8", 8, 8, 8, 4, 5, stride=(2, 2), output_pad=(2, 1), act=3)
    add("grouped_extra_2x1_8to12", 8, 12, 2, 4, 5, stride=(2, 2), dilation=(2, 1),
        output_pad=(1, 2), act=2)
    add("depthwise_same233_to_8x8_16", 16, 16, 16, 4, 4, stride=(2, 2), pads=(-233,) * 4,
        output_size=(8, 8), act=5)
    add("grouped_same234_to_8x7_8to12", 8, 12, 2, 4, 4, stride=(2, 2), pads=(-234,) * 4,
        output_size=(8, 7), act=4)
    add("grouped_pads_over_size_4to6", 4, 6, 2, 5, 6, k=(4, 4), stride=(2, 2),
        pads=(1, 2, 0, 3), output_size=(5, 5), act=6)
    # Weights as inputs: depthwise and grouped.
    add("weights_as_inputs_depthwise_8", 8, 8, 8, 5, 4, k=(4, 4), stride=(2, 2),
        pads=(1, 1, 1, 1), act=1, dynamic=True)
    add("weights_as_inputs_grouped_6to4_nobias", 6, 4, 2, 4, 6, k=(3, 2), stride=(1, 2),
        bias=False, dynamic=True)

    rng = np.random.default_rng(8)
    w = rng.uniform(-1, 1, 36).astype(F32)
    x = rng.uniform(-1, 1, (4, 5, 5)).astype(F32)
    # 4 outputs in 2 groups of 2 inputs, 3x3: 36 weights.
    base = {OUT_CH: 4, KW: 3, WCOUNT: 36, GROUPS: 2}
    for name, change in [("group_count_0", {GROUPS: 0}), ("outputs_not_a_multiple_of_groups",
                                                          {GROUPS: 3}),
                         ("kernel_0", {KW: 0}), ("stride_negative", {SW: -1}),
                         ("dilation_negative", {DH: -1}),
                         ("extra_negative", {OPB: -1}),
                         ("weight_count_not_whole_inputs", {WCOUNT: 35}),
                         ("clip_with_one_argument", {ACT: 3, ACT_ARGS: [0.0]})]:
        cases.append(Case(name, "DeconvolutionDepthWise", [x], None, params={**base, **change},
                          weights=[(w, "float32")], expect="load"))
    for name, params, bottoms in [
            ("input_channels_not_the_models", base,
             [rng.uniform(-1, 1, (6, 5, 5)).astype(F32)]),
            ("target_beyond_the_result", {**base, PL: -233, OW: 9, OH: 8}, [x]),
            ("weights_as_inputs_blob_short", {OUT_CH: 4, KW: 3, GROUPS: 2, DYNAMIC: 1},
             [x, rng.uniform(-1, 1, (2, 2, 3, 3)).astype(F32)]),
            ("weights_as_inputs_bias_missing", {OUT_CH: 4, KW: 3, GROUPS: 2, DYNAMIC: 1, BIAS: 1},
             [x, rng.uniform(-1, 1, (4, 2, 3, 3)).astype(F32)])]:
        cases.append(Case(name, "DeconvolutionDepthWise", bottoms, None, params=params,
                          weights=[] if DYNAMIC in params else [(w, "float32")],
                          expect="forward"))
    # A target size while no border is positive, -233 or -234: the top is
    # not written, so it comes out empty.
    cases.append(Case("target_without_same_mode", "DeconvolutionDepthWise",
                      [rng.uniform(-1, 1, (2, 5, 5)).astype(F32)], None,
                      params={**base, OW: 5, OH: 5}, weights=[(w, "float32")], expect="empty"))
    # Benchmark-sized shapes for the plain build.
    add("large_depthwise_3x3_s2_64_56", 64, 64, 64, 56, 56, stride=(2, 2), pads=(1, 1, 1, 1),
        output_pad=(1, 1), large=True)
    add("large_grouped_4x4_s2_64to64_g8_28", 64, 64, 8, 28, 28, k=(4, 4), stride=(2, 2),
        pads=(1, 1, 1, 1), large=True)
    return cases


@fixture("deconvolution_depthwise_stride_0")
def deconvolution_depthwise_stride_0_cases():
    """A stride of 0 on the generic class (named "generic/..."): the window of
    every input row or column of that axis on the same origin. The x86
    classes refuse these models (their gather divides by the stride)."""
    cases = []
    for n, (name, C_in, C_out, group, stride, kw) in enumerate([
            ("depthwise_s0x2_8", 8, 8, 8, (2, 0), dict(act=1)),
            ("depthwise_s0_extra_pads_4", 4, 4, 4, (0, 0),
             dict(output_pad=(1, 1), pads=(1, 1, 1, 1), dilation=(2, 1))),
            ("grouped_s1x0_6to4_g2", 6, 4, 2, (0, 1), dict(k=(2, 3), act=4)),
            ("weights_as_inputs_s0_8", 8, 8, 8, (0, 2), dict(dynamic=True))]):
        c = depthwise_case("generic/" + name, C_in, C_out, group, 4, 5, stride=stride,
                           seed=4100 + n, **kw)
        cases.append(c)
    return cases
