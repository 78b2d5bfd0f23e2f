"""Case table of Convolution: float64 PyTorch conv2d after a constant border
(the explicit pads, or the SAME amounts: total = dilation * (k - 1) -
(size - 1) % stride, split with the odd pixel at the end for -233 and at the
start for -234), stride, dilation and bias, then the fused activation. int8
as numpy of the layer's quantisation (round half away from zero, saturate to
+-127, exact int32 sums, factor 1 / (ws * is), bias, activation, and from
int8_scale_mode 101 the requantised output).

The rows force every path of the baseline class through shape and options
(the harness runs each with packing off and on): the Winograd kinds, the 3x3
pack1-to-4 kernels,
the general packed kernel over every output and input grouping, the gemm
path (1x1 kernels, many channels, dilation), the dilated sub-image path with
packing off (and its outputs narrower than the dilation), 1-D inputs,
dynamic weights, SAME modes on even and odd sizes, and the models and inputs
that must be refused."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32

(OUT_CH, KW, DW, SW, PL, BIAS, WCOUNT, INT8, ACT, ACT_ARGS, KH, DH, SH, PT, PR, PB, PAD_VALUE,
 DYNAMIC) = (0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19)

ACT_ARGUMENTS = {0: None, 1: None, 2: [0.1], 3: [-0.5, 0.5], 4: None, 5: None,
                 6: [1.0 / 6.0, 0.5]}

# The direct kernels: neither the gemm nor the Winograd path.
DIRECT = {"gemm_conv": 0, "winograd_conv": 0}
NO_WINOGRAD = {"winograd_conv": 0}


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


def pad_amounts(pads, h, w, kh, kw, sh, sw, dh, dw):
    """(top, bottom, left, right) as the layer borders the input."""
    left, right, top, bottom = pads
    if max(pads) > 0:
        return top, bottom, left, right
    if all(p == -233 for p in pads) or all(p == -234 for p in pads):
        wp = dw * (kw - 1) - (w - 1) % sw
        hp = dh * (kh - 1) - (h - 1) % sh
        if wp <= 0 and hp <= 0:
            return 0, 0, 0, 0
        wp, hp = max(wp, 0), max(hp, 0)
        if pads[0] == -233:
            return hp // 2, hp - hp // 2, wp // 2, wp - wp // 2
        return hp - hp // 2, hp // 2, wp - wp // 2, wp // 2
    return 0, 0, 0, 0


def conv64(x, W, b, pads, stride, dilation, pad_value):
    """x (C, H, W), W (O, C, kh, kw): the float64 result and the sum of
    |w * x| per output."""
    c, h, w = x.shape
    kh, kw = W.shape[2:]
    t, bo, l, r = pad_amounts(pads, h, w, kh, kw, stride[0], stride[1], dilation[0], dilation[1])
    xt = torch.from_numpy(x.astype(np.float64))[None]
    xt = F.pad(xt, (l, r, t, bo), value=float(pad_value))
    Wt = torch.from_numpy(W.astype(np.float64))
    bt = None if b is None else torch.from_numpy(b.astype(np.float64))
    out = F.conv2d(xt, Wt, bt, stride=stride, dilation=dilation)[0].numpy()
    mag = F.conv2d(xt.abs(), Wt.abs(), None if b is None else bt.abs(), stride=stride,
                   dilation=dilation)[0].numpy()
    return out, mag


def params_of(C_out, C_in, kh, kw, stride, dilation, pads, pad_value, bias, act, dynamic=False):
    p = {OUT_CH: C_out, KW: kw, KH: kh, SW: stride[1], SH: stride[0], DW: dilation[1],
         DH: dilation[0], PL: pads[0], PR: pads[1], PT: pads[2], PB: pads[3], BIAS: int(bias),
         WCOUNT: 0 if dynamic else C_out * C_in * kh * kw, ACT: act}
    if pad_value:
        p[PAD_VALUE] = float(pad_value)
    if ACT_ARGUMENTS[act] is not None:
        p[ACT_ARGS] = [float(a) for a in ACT_ARGUMENTS[act]]
    if dynamic:
        p[DYNAMIC] = 1
    return p


def fp32_case(name, C_in, C_out, h, w, k=(3, 3), stride=(1, 1), dilation=(1, 1),
              pads=(0, 0, 0, 0), pad_value=0.0, bias=True, act=0, seed=0, options=None,
              large=False, dynamic=False, input_1d=False, winograd=None, hints=None):
    """k, stride, dilation as (h, w); pads as (left, right, top, bottom)."""
    rng = np.random.default_rng(seed)
    kh, kw = k
    x = rng.uniform(-1, 1, (C_in, h, w)).astype(F32)
    W = rng.uniform(-1, 1, (C_out, C_in, kh, kw)).astype(F32)
    if input_1d:
        # Values a half holds exactly: the fully connected layer this runs
        # on may keep half weights (fp16_storage).
        W = W.astype(np.float16).astype(F32)
    b = rng.uniform(-1, 1, C_out).astype(F32) if bias else None
    out, mag = conv64(x, W, b, pads, stride, dilation, pad_value)
    top = activation(out, act, ACT_ARGUMENTS[act])
    bound = 1e-5 * mag + 1e-6 * np.abs(top) + 1e-6
    params = params_of(C_out, C_in, kh, kw, stride, dilation, pads, pad_value, bias, act, dynamic)
    if dynamic:
        bottoms = [x, W] + ([b] if bias else [])
        weights = []
    else:
        bottoms = [x.reshape(C_in) if input_1d else x]
        weights = [(W, "float32")] + ([b] if bias else [])
    if input_1d:
        top, bound = top.reshape(C_out), bound.reshape(C_out)
    # The Winograd transforms round in proportion to the output's largest
    # magnitude: within `winograd` of it.
    x86 = ("bound", 2) if winograd is None else ("rel", 1e-5, winograd * np.abs(top).max())
    return Case(name, "Convolution", bottoms, top.astype(F32), params=params, weights=weights,
                check=("bound", 1), x86=x86, bound=bound, options=options, large=large,
                hints=hints)


def conv_blocks(count, packed):
    """The channel blocks (first, size) of the general packed kernel: all of
    4 for a packed blob, else 4 while 4 remain, then 2, then 1."""
    blocks, q = [], 0
    while q < count:
        size = 4 if packed or q + 3 < count else 2 if q + 1 < count else 1
        blocks.append((q, size))
        q += size
    return blocks


def conv_packed32(xp, W, b, stride, dilation, pi, po):
    """The baseline class's general packed kernel in single precision, in
    its order, over the bordered input xp. A block of 4 output channels keeps
    four accumulators A0..A3 by input lane (A0 from the bias): lane l of each
    input block of 4 or 2 into Al, single channels into A0, input blocks in
    order and kernel positions row by row within each; the value is
    ((A2 + A3) + A1) + A0. A block of 2 or 1 output channels keeps a 4-lane
    accumulator per output over the input blocks of 4, reduced as
    (h1 + h3) + ((h0 + h2) + bias) (one output: ((h0 + h2) + bias) + (h1 + h3)),
    then adds the products of the input blocks of 2 and 1 one by one. Each
    product is rounded, then added."""
    C_in, hp, wp = xp.shape
    C_out, _, kh, kw = W.shape
    outh = (hp - dilation[0] * (kh - 1) - 1) // stride[0] + 1
    outw = (wp - dilation[1] * (kw - 1) - 1) // stride[1] + 1
    bias = np.zeros(C_out, F32) if b is None else b
    out = np.zeros((C_out, outh, outw), F32)
    positions = [(y, x) for y in range(kh) for x in range(kw)]

    def window(c, y, x):
        return xp[c, y * dilation[0]:y * dilation[0] + (outh - 1) * stride[0] + 1:stride[0],
                  x * dilation[1]:x * dilation[1] + (outw - 1) * stride[1] + 1:stride[1]]

    for first, og in conv_blocks(C_out, po == 4):
        for o in range(first, first + og):
            if og == 4:
                a = [np.full((outh, outw), bias[o], F32)] + [np.zeros((outh, outw), F32)
                                                             for _ in range(3)]
                for p, size in conv_blocks(C_in, pi == 4):
                    for y, x in positions:
                        for l in range(size):
                            a[l] = a[l] + W[o, p + l, y, x] * window(p + l, y, x)
                out[o] = ((a[2] + a[3]) + a[1]) + a[0]
                continue
            h = [np.zeros((outh, outw), F32) for _ in range(4)]
            blocks = conv_blocks(C_in, pi == 4)
            for p, size in blocks:
                if size == 4:
                    for y, x in positions:
                        for l in range(4):
                            h[l] = h[l] + window(p + l, y, x) * W[o, p + l, y, x]
            if og == 2:
                value = (h[1] + h[3]) + ((h[0] + h[2]) + bias[o])
            else:
                value = ((h[0] + h[2]) + bias[o]) + (h[1] + h[3])
            for p, size in blocks:
                if size < 4:
                    for y, x in positions:
                        for l in range(size):
                            value = value + window(p + l, y, x) * W[o, p + l, y, x]
            out[o] = value
    return out


@fixture("convolution_packed_order")
def convolution_packed_order_cases():
    """The baseline class's general packed kernel to the bit (named
    "sse2/<shape>"; the gemm and Winograd paths off)."""
    shapes = [
        # Packings 4 and 4: blocks of 4 over input blocks of 4.
        ("in8_out8_k3", 8, 8, 6, 7, dict()),
        # Packing 1 on both sides: output blocks 4, 2, 1 over input blocks
        # 4, 2, 1, strided and dilated, with a border of its own value.
        ("in7_out7_k2x3_s2x1_d1x2", 7, 7, 7, 8,
         dict(k=(2, 3), stride=(2, 1), dilation=(1, 2), pads=(1, 1, 0, 1), pad_value=0.5)),
        # Packing 1 into packing 4 (not 3x3): input blocks of 4 and 2.
        ("in6_out12_k2_s2_relu", 6, 12, 7, 9, dict(k=(2, 2), stride=(2, 2), act=1)),
        # Packing 4 into a block of 4 and one of 2 at packing 1.
        ("in12_out6_k3_s2", 12, 6, 7, 7, dict(stride=(2, 2))),
        # A block of 2 and a single channel over input blocks of 4 and 1.
        ("in5_out3_k3_no_bias_relu", 5, 3, 6, 5, dict(bias=False, act=1)),
    ]
    cases = []
    for n, (name, C_in, C_out, h, w, kw) in enumerate(shapes):
        k, stride = kw.get("k", (3, 3)), kw.get("stride", (1, 1))
        dilation, pads = kw.get("dilation", (1, 1)), kw.get("pads", (0, 0, 0, 0))
        pad_value, act, bias = kw.get("pad_value", 0.0), kw.get("act", 0), kw.get("bias", True)
        rng = np.random.default_rng(400 + n)
        x = rng.uniform(-1, 1, (C_in, h, w)).astype(F32)
        W = rng.uniform(-1, 1, (C_out, C_in) + k).astype(F32)
        b = rng.uniform(-1, 1, C_out).astype(F32) if bias else None
        t, bo, l, r = pad_amounts(pads, h, w, k[0], k[1], stride[0], stride[1], dilation[0],
                                  dilation[1])
        xp = np.pad(x, ((0, 0), (t, bo), (l, r)), constant_values=F32(pad_value))
        pi = 4 if C_in % 4 == 0 else 1
        po = 4 if C_out % 4 == 0 else 1
        out = conv_packed32(xp, W, b, stride, dilation, pi, po)
        top = np.where(out > 0, out, F32(0)) if act == 1 else out
        params = params_of(C_out, C_in, k[0], k[1], stride, dilation, pads, pad_value, bias, act)
        cases.append(Case("sse2/" + name, "Convolution", [x], top.astype(F32), params=params,
                          weights=[(W, "float32")] + ([b] if bias else []), check=("bits",),
                          x86=("same",), options=DIRECT))
    return cases


def round_away(v):
    v = np.asarray(v, dtype=np.float64)
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


def quantize(x, scale):
    v = (np.asarray(x, F32) * F32(scale)).astype(F32)
    return round_away(np.clip(v, -127, 127)).astype(np.int64)


def int8_case(name, C_in, C_out, h, w, k=(3, 3), stride=(1, 1), pads=(1, 1, 1, 1), bias=True,
              act=0, seed=0, mode=1, stored=False, zero_scale=None, options=None, large=False,
              dil=(1, 1)):
    rng = np.random.default_rng(seed)
    kh, kw = k
    W = rng.uniform(-1, 1, (C_out, C_in, kh, kw)).astype(F32)
    ws = (127.0 / np.max(np.abs(W.reshape(C_out, -1)), axis=1) *
          rng.uniform(0.5, 1.0, C_out)).astype(F32)
    if zero_scale is not None:
        ws[zero_scale] = 0
    input_scale = F32(40.0)
    output_scale = F32(9.0)
    b = rng.uniform(-1, 1, C_out).astype(F32)
    # Some inputs beyond 127 / input_scale saturate.
    x = rng.uniform(-4, 4, (C_in, h, w)).astype(F32)
    Wq = np.stack([quantize(W[p], ws[p]) for p in range(C_out)])
    xq = quantize(x, input_scale)
    t, bo, l, r = pad_amounts(pads, h, w, kh, kw, stride[0], stride[1], dil[0], dil[1])
    xp = torch.from_numpy(xq.astype(np.float64))[None]
    xp = F.pad(xp, (l, r, t, bo))
    sums = F.conv2d(xp, torch.from_numpy(Wq.astype(np.float64)), stride=stride,
                    dilation=dil)[0].numpy()
    sums = sums.astype(np.int64)
    with np.errstate(divide="ignore"):
        factor = np.where(ws == 0, F32(0), F32(1) / (ws * input_scale)).astype(F32)
    v = (sums.astype(F32) * factor[:, None, None]).astype(F32)
    if bias:
        v = (v + b[:, None, None]).astype(F32)
    v = activation(v, act, ACT_ARGUMENTS[act]).astype(F32)
    if mode >= 101:
        top = round_away(np.clip((v * output_scale).astype(F32), -127, 127)).astype(F32)
        check, bound = ("ulp", 0), None
    else:
        top = v
        check, bound = ("bound", 1), 5e-7 * np.abs(v) + 1e-7
    params = params_of(C_out, C_in, kh, kw, stride, dil, pads, 0.0, bias, act)
    params[INT8] = mode
    weights = [(Wq, "int8") if stored else (W, "float32")] + ([b] if bias else [])
    weights += [ws, np.array([input_scale], F32)]
    if mode >= 101:
        weights.append(np.array([output_scale], F32))
    return Case(name, "Convolution", [x], top, params=params, weights=weights, check=check,
                x86=("same",) if bound is None else ("bound", 1), bound=bound, options=options,
                large=large)


def refused(name, params, weights, bottoms, expect="load", options=None):
    return Case(name, "Convolution", bottoms, None, params=params, weights=weights, expect=expect,
                options=options)


@fixture("convolution")
def convolution_cases():
    cases = []
    seed = 1000

    def add(name, *args, **kwargs):
        nonlocal seed
        seed += 1
        cases.append(fp32_case(name, *args, seed=seed, **kwargs))

    # The 3x3 pack1-to-4 kernels (input channels not a multiple of 4, output
    # channels a multiple of 4) at strides 1 and 2, widths that leave 1, 2, 3
    # and 5 outputs in a row, an odd number of output packs.
    for i, (C_in, C_out, h, w, s, act) in enumerate([
            (3, 8, 7, 7, 1, 1), (1, 4, 13, 5, 1, 0), (3, 12, 6, 4, 1, 2), (5, 8, 9, 13, 2, 3),
            (2, 4, 8, 6, 2, 4), (7, 12, 29, 7, 2, 0), (3, 4, 3, 3, 1, 1)]):
        add("pack1to4_s%d_%dto%d_%dx%d_act%d" % (s, C_in, C_out, h, w, act), C_in, C_out, h, w,
            stride=(s, s), pads=(1, 1, 1, 1) if i % 2 else (0, 0, 0, 0), act=act,
            bias=i != 2, options=DIRECT)
    # The general packed kernel: every output grouping (1, 2, 3, 5, 6, 7, 12
    # channels) against every input grouping, other kernel sizes, strides
    # and dilations, widths of 1 to 4 mod 4.
    sizes = [1, 2, 3, 5, 6, 7, 12]
    for i, C_out in enumerate(sizes):
        for j, C_in in enumerate(sizes[i % 3::3]):
            k = [(3, 3), (1, 3), (5, 5), (2, 3), (3, 1)][(i + j) % 5]
            s = [(1, 1), (2, 2), (1, 2)][(i + 2 * j) % 3]
            d = [(1, 1), (2, 2), (1, 1), (2, 1)][(i + j) % 4]
            act = (i + j) % 5
            add("packed_%dto%d_k%dx%d_s%d%d_d%d%d_act%d" % (C_in, C_out, k[0], k[1], s[0], s[1],
                                                         d[0], d[1], act),
                C_in, C_out, 13, 7 + (i + j) % 4, k=k, stride=s, dilation=d,
                pads=(1, 0, 2, 1) if j % 2 else (0, 0, 0, 0), act=act, bias=(i + j) % 3 != 0,
                options=DIRECT)
    # Packed input (4 and 12 channels) to packed and plain outputs.
    for C_in, C_out in ((4, 4), (12, 8), (8, 5), (4, 12)):
        add("packed_in%d_out%d" % (C_in, C_out), C_in, C_out, 7, 9, k=(3, 3),
            stride=(2, 1) if C_out == 5 else (1, 1), pads=(1, 1, 1, 1), act=1, options=DIRECT)
    # The gemm path: 1x1 at strides 1 and 2 (also where gemm_conv is off),
    # many channels, dilation 2 (packing off takes the sub-image path
    # instead), plain and packed channel counts.
    add("gemm_1x1_s1_16to24", 16, 24, 7, 13, k=(1, 1), act=1)
    add("gemm_1x1_s2_5to3", 5, 3, 13, 7, k=(1, 1), stride=(2, 2), options=DIRECT)
    add("gemm_1x1_s1_padded_3to8", 3, 8, 5, 6, k=(1, 1), pads=(1, 1, 1, 1), pad_value=0.5)
    add("gemm_3x3_17to8", 17, 8, 13, 7, pads=(1, 1, 1, 1), act=2, options=NO_WINOGRAD)
    add("gemm_3x3_20to20_s2", 20, 20, 13, 13, stride=(2, 2), pads=(1, 1, 1, 1), act=3)
    add("gemm_3x3_8to17_d2", 8, 17, 13, 13, dilation=(2, 2), pads=(2, 2, 2, 2), act=4)
    add("gemm_5x5_24to32", 24, 32, 9, 11, k=(5, 5), pads=(2, 2, 2, 2), act=1)
    # Winograd: each kind alone (the others' variants off), with and without
    # shape hints, plain and packed channels, the fused activations.
    only = {"F23": {"winograd_variant_2": 0, "winograd_variant_3": 0},
            "F43": {"winograd_variant_1": 0, "winograd_variant_3": 0},
            "F63": {"winograd_variant_1": 0, "winograd_variant_2": 0}}
    tolerance = {"F23": 5e-5, "F43": 5e-5, "F63": 2e-4}
    for i, (kind, C_in, C_out, h, w, act) in enumerate([
            ("F23", 16, 16, 13, 13, 1), ("F23", 9, 5, 7, 29, 0), ("F43", 12, 9, 29, 7, 3),
            ("F43", 3, 12, 13, 13, 4), ("F63", 9, 4, 13, 29, 0), ("F63", 20, 16, 7, 7, 1)]):
        add("winograd_%s_%dto%d_%dx%d_act%d" % (kind, C_in, C_out, h, w, act), C_in, C_out, h, w,
            pads=(1, 1, 1, 1) if i % 2 == 0 else (0, 0, 0, 0), act=act, options=only[kind],
            winograd=tolerance[kind], hints={"bottom": (w, h)} if i >= 4 else None)
    # Every kind enabled: the rules pick by the hinted size, or by the
    # channel counts without hints (F(6,3) up to 32 channels, else F(4,3)).
    add("winograd_rules_pick_f63_from_bottom_hint", 16, 16, 58, 58, pads=(1, 1, 1, 1), act=1,
        winograd=2e-4, hints={"bottom": (58, 58)})
    add("winograd_rules_pick_f23_from_top_hint", 9, 12, 11, 13, pads=(1, 1, 1, 1),
        winograd=5e-5, hints={"top": (13, 11)})
    add("winograd_no_hints_33_channels_f43", 33, 8, 9, 11, pads=(1, 1, 1, 1), winograd=5e-5)
    add("winograd_no_hints_small_f63", 12, 12, 9, 9, pads=(-233,) * 4, act=3, winograd=2e-4)
    # Mish and HardSwish fused: in the general kernel (lane-wise and per
    # value), after the pack1-to-4 kernels, the gemm and the Winograd paths
    # (their activation layers), and after the sub-image dilated path.
    add("act5_packed_5to8", 5, 8, 9, 7, k=(3, 2), stride=(2, 1), act=5, options=DIRECT)
    add("act6_packed_7to3", 7, 3, 7, 9, pads=(1, 1, 1, 1), act=6, options=DIRECT)
    add("act6_pack1to4_3to8", 3, 8, 9, 9, pads=(1, 1, 1, 1), act=6, options=DIRECT)
    add("act5_gemm_1x1_12to20", 12, 20, 7, 6, k=(1, 1), act=5)
    add("act6_winograd_16to16", 16, 16, 9, 11, pads=(1, 1, 1, 1), act=6, winograd=5e-5)
    # Winograd on inputs packed by 16 with uneven pads, bordered before the
    # driver: the input off the tile grid on every side (and a bottom edge
    # with none), each kind, and pads only to the right and below; a nonzero
    # pad value.
    for kind, C_in, C_out, h, w, pads, act in [
            ("F23", 16, 16, 13, 29, (2, 0, 0, 1), 1), ("F43", 32, 24, 7, 13, (0, 1, 2, 0), 0),
            ("F63", 48, 16, 29, 13, (1, 2, 1, 1), 3), ("F23", 16, 8, 9, 10, (0, 1, 0, 2), 0)]:
        add("winograd_uneven_pads_%s_%dto%d_%dx%d_pads_%d_%d_%d_%d" % ((kind, C_in, C_out, h, w)
                                                                       + pads),
            C_in, C_out, h, w, pads=pads, act=act, options=only[kind], winograd=tolerance[kind])
    add("winograd_pad_value_bordered_16to16", 16, 16, 9, 11, pads=(1, 1, 1, 1), pad_value=0.5,
        winograd=5e-5)
    add("act5_dilated_d2_4to5", 4, 5, 10, 9, dilation=(2, 2), act=5)
    # Dilated kernels with packing off (D = 2 and 3; widths not a multiple
    # of D; outputs exactly D and narrower than D).
    add("dilated_d2_3x3_4to4", 4, 4, 10, 10, dilation=(2, 2), act=1)
    add("dilated_d3_3x3_3to5_odd", 3, 5, 13, 11, dilation=(3, 3), pads=(1, 1, 1, 1), act=3)
    add("dilated_d2_output_exactly_2", 2, 3, 6, 6, dilation=(2, 2))
    add("dilated_d3_output_width_1", 2, 4, 9, 7, dilation=(3, 3), act=1)
    add("dilated_d2_5x5_20to4", 20, 4, 13, 13, k=(5, 5), dilation=(2, 2), pads=(4, 4, 4, 4))
    # SAME modes on even and odd sizes, with strides 1 and 2.
    for i, (mode, h, w, s) in enumerate([(-233, 6, 5, 2), (-234, 6, 5, 2), (-233, 7, 8, 1),
                                         (-234, 8, 8, 1), (-233, 4, 6, 2)]):
        add("same%d_%dx%d_s%d" % (-mode, h, w, s), 3, 4 + 4 * (i % 2), h, w, stride=(s, s),
            pads=(mode,) * 4, pad_value=0.25 * i)
    add("same233_1x1_s2_even", 4, 4, 6, 6, k=(1, 1), stride=(2, 2), pads=(-233,) * 4)
    # Output of width 1; kernel as wide as the padded input.
    add("output_width_1", 6, 4, 7, 3, pads=(0, 0, 1, 1), options=DIRECT)
    add("output_1x1", 12, 8, 3, 3, act=1, options=NO_WINOGRAD)
    # A 1-D input with a 1x1 kernel: fully connected, vector out.
    add("input_1d_1x1_16to8", 16, 8, 1, 1, k=(1, 1), input_1d=True, act=1)
    add("input_1d_1x1_7to3", 7, 3, 1, 1, k=(1, 1), input_1d=True, bias=False)
    # Dynamic weights: the weight blob (C_out, C_in, kh, kw) and bias blob as
    # bottoms 1 and 2.
    add("dynamic_3x3_4to8", 4, 8, 7, 9, pads=(1, 1, 1, 1), act=1, dynamic=True)
    add("dynamic_2x1_3to5_nobias", 3, 5, 6, 7, k=(2, 1), stride=(2, 1), bias=False, dynamic=True)

    # int8: quantised at load or stored, fp32 and requantised output, a zero
    # weight scale, activations.
    for i, (C_in, C_out, k, s, act, mode, stored, zero) in enumerate([
            (3, 4, (3, 3), (1, 1), 0, 1, False, None), (5, 8, (3, 3), (2, 2), 1, 1, True, 2),
            (4, 3, (1, 1), (1, 1), 2, 100, False, None), (2, 5, (3, 1), (1, 1), 1, 101, False, 1),
            (7, 4, (3, 3), (1, 2), 0, 101, True, None)]):
        cases.append(int8_case("int8_%dto%d_k%dx%d_mode%d%s%s" % (
            C_in, C_out, k[0], k[1], mode, "_stored" if stored else "",
            "_zero_scale" if zero is not None else ""), C_in, C_out, 7, 6, k=k, stride=s,
            act=act, seed=2000 + i, mode=mode, stored=stored, zero_scale=zero,
            pads=(1, 1, 1, 1) if k == (3, 3) else (0, 0, 0, 0)))

    # int8 algorithms of the baseline class (C_in, C_out, kernel, stride, act,
    # mode, options): Winograd at its channel threshold and past F(4,3)'s
    # exact range, output channels in row groups 4 + 2, int8 output of 12
    # channels (packing 1 beside int32 packing 4), im2col-gemm and packed
    # direct over odd shapes, sigmoid and mish.
    F23_ONLY = {"winograd_variant_2": 0}
    GEMM = {"winograd_conv": 0, "gemm_conv": 1}
    PACKED = {"winograd_conv": 0, "gemm_conv": 0}
    for i, (C_in, C_out, k, s, act, mode, options, zero) in enumerate([
            (9, 6, (3, 3), (1, 1), 1, 1, None, None),
            (8, 8, (3, 3), (1, 1), 0, 101, None, 3),
            (16, 12, (3, 3), (1, 1), 4, 101, F23_ONLY, None),
            (32, 12, (3, 3), (1, 1), 0, 1, None, None),
            (13, 7, (5, 5), (2, 2), 6, 1, GEMM, None),
            (16, 8, (1, 1), (1, 1), 2, 101, GEMM, None),
            (8, 9, (3, 3), (1, 1), 0, 1, GEMM, 0),
            (11, 7, (3, 3), (2, 2), 1, 1, PACKED, None),
            (16, 5, (3, 1), (1, 1), 0, 101, PACKED, None)]):
        cases.append(int8_case("int8_%dto%d_k%dx%d_s%d_mode%d_%s" % (
            C_in, C_out, k[0], k[1], s[0], mode,
            "default" if options is None else "_".join("%s%d" % (key[0], v) for key, v in
                                                      sorted(options.items()))),
            C_in, C_out, 13, 7, k=k, stride=s, act=act, seed=2200 + i, mode=mode,
            zero_scale=zero, options=options,
            pads=(1, 1, 1, 1) if k == (3, 3) else (0, 0, 0, 0)))
    cases.append(int8_case("large_int8_3x3_64to64_28", 64, 64, 28, 28, seed=2300, large=True))

    # int8 weights with int8 computing off: refused, never read as floats.
    stored = int8_case("int8_weights_with_int8_inference_off", 3, 4, 5, 5, seed=2100,
                       stored=True)
    cases.append(refused(stored.name, stored.params, stored.weights, stored.bottoms,
                         options={"int8_inference": 0}))

    # Models that must not load, inputs that must not run.
    rng = np.random.default_rng(7)
    w36 = rng.uniform(-1, 1, 36).astype(F32)
    x = rng.uniform(-1, 1, (2, 5, 5)).astype(F32)
    base = {OUT_CH: 2, KW: 3, WCOUNT: 36}
    for name, change in [("output_channels_0", {OUT_CH: 0}), ("kernel_0", {KW: 0}),
                         ("kernel_h_negative", {KH: -1}), ("stride_0", {SW: 0}),
                         ("stride_h_0", {SH: 0}), ("dilation_0", {DW: 0}),
                         ("pad_beyond_2_to_29", {PL: 1 << 30}),
                         ("pad_bottom_beyond_2_to_29", {PL: 1, PB: (1 << 29) + 1}),
                         ("weight_count_not_a_multiple", {WCOUNT: 35}),
                         ("weight_count_short_of_one_input", {WCOUNT: 9}),
                         ("window_times_outputs_beyond_64_bits",
                          {OUT_CH: 1 << 30, KW: 1 << 20, KH: 1 << 20}),
                         ("leaky_relu_without_slope", {ACT: 2}),
                         ("clip_with_one_argument", {ACT: 3, ACT_ARGS: [0.0]})]:
        cases.append(refused(name, {**base, **change}, [(w36, "float32")], [x]))
    cases += [
        refused("int8_weights_without_scale_mode", base, [(np.arange(36) % 7 - 3, "int8")], [x]),
        refused("int8_scales_missing", {**base, INT8: 1}, [(w36, "float32"),
                                                                  np.ones(2, F32)], [x]),
        refused("int8_input_scale_zero", {**base, INT8: 1},
                [(w36, "float32"), np.ones(2, F32), np.zeros(1, F32)], [x]),
        refused("int8_output_scale_missing", {**base, INT8: 101},
                [(w36, "float32"), np.ones(2, F32), np.ones(1, F32)], [x]),
        refused("input_channels_not_c_in", base, [(w36, "float32")],
                [rng.uniform(-1, 1, (3, 5, 5)).astype(F32)], expect="forward"),
        # The border refuses a negative amount beside positive ones: no
        # padded input.
        refused("negative_pad_beside_positive", {**base, PL: 1, PR: -1, PT: 1, PB: 1},
                [(w36, "float32")], [x], expect="empty"),
        # A padded side one short of the kernel with stride 2: no window
        # (the FMA and AVX classes refuse the input, the others make no top).
        refused("padded_one_short_of_the_kernel_stride_2", {**base, SW: 2, SH: 2},
                [(w36, "float32")], [rng.uniform(-1, 1, (2, 2, 5)).astype(F32)],
                expect="forward"),
        refused("dynamic_weight_blob_short", {OUT_CH: 2, KW: 3, DYNAMIC: 1}, [],
                [x, rng.uniform(-1, 1, (2, 1, 3, 3)).astype(F32)], expect="forward"),
        refused("dynamic_bias_missing", {OUT_CH: 2, KW: 3, DYNAMIC: 1, BIAS: 1}, [],
                [x, rng.uniform(-1, 1, (2, 2, 3, 3)).astype(F32)], expect="forward"),
    ]
    # Benchmark-sized shapes for the plain build.
    add("large_3x3_32to32_56", 32, 32, 56, 56, pads=(1, 1, 1, 1), act=1, large=True,
        winograd=2e-4)
    add("large_3x3_32to32_56_direct", 32, 32, 56, 56, pads=(1, 1, 1, 1), act=1, large=True,
        options={"winograd_conv": 0})
    add("large_1x1_64to32_28", 64, 32, 28, 28, k=(1, 1), large=True)
    add("large_3x3_s2_3to16_64", 3, 16, 64, 64, stride=(2, 2), pads=(1, 1, 1, 1), large=True,
        options=DIRECT)
    return cases
