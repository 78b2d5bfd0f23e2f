"""Case table of ConvolutionDepthWise: float64 PyTorch conv2d with groups
after a constant border (explicit pads, or the SAME amounts of -233: total =
dilation * (k - 1) - (size - 1) % stride, the odd pixel at the end), bias,
then the fused activation. Depthwise rows (group = channels = outputs, also
with a channel multiplier) and grouped rows, odd sizes and channel counts
that no packing divides, weights from input, and the models and inputs that
must be refused."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32

(OUT_CH, KW, DW, SW, PL, BIAS, WCOUNT, GROUP, INT8, ACT, ACT_ARGS, KH, DH, SH, PT, PR, PB,
 PAD_VALUE, FROM_INPUT) = (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19)

ACT_ARGUMENTS = {0: None, 1: None, 2: [0.1], 3: [-0.5, 0.5], 4: None, 5: None,
                 6: [1.0 / 6.0, 0.5]}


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


def border(pads, h, w, k, stride, dilation):
    """(left, right, top, bottom) as the layer borders the input."""
    if max(pads) > 0:
        return tuple(pads)
    if all(p == -233 for p in pads):
        wp = max(dilation[1] * (k[1] - 1) - (w - 1) % stride[1], 0)
        hp = max(dilation[0] * (k[0] - 1) - (h - 1) % stride[0], 0)
        return wp // 2, wp - wp // 2, hp // 2, hp - hp // 2
    return 0, 0, 0, 0


def case(name, C, N, group, h, w, k=(3, 3), stride=(1, 1), dilation=(1, 1), pads=(0, 0, 0, 0),
         pad_value=0.0, bias=True, act=0, seed=0, from_input=False, large=False):
    """k, stride, dilation as (h, w); pads as (left, right, top, bottom)."""
    rng = np.random.default_rng(seed)
    kh, kw = k
    x = rng.uniform(-1, 1, (C, h, w)).astype(F32)
    W = rng.uniform(-1, 1, (N, C // group, kh, kw)).astype(F32)
    b = rng.uniform(-1, 1, N).astype(F32) if bias else None
    l, r, t, bo = border(pads, h, w, k, stride, dilation)
    xt = F.pad(torch.from_numpy(x.astype(np.float64))[None], (l, r, t, bo),
               value=float(pad_value))
    Wt = torch.from_numpy(W.astype(np.float64))
    bt = None if b is None else torch.from_numpy(b.astype(np.float64))
    out = F.conv2d(xt, Wt, bt, stride=stride, dilation=dilation, groups=group)[0].numpy()
    mag = F.conv2d(xt.abs(), Wt.abs(), None if bt is None else bt.abs(), stride=stride,
                   dilation=dilation, groups=group)[0].numpy()
    top = activation(out, act, ACT_ARGUMENTS[act])
    bound = 1e-5 * mag + 1e-6 * np.abs(top) + 1e-6
    p = {OUT_CH: N, KW: kw, KH: kh, SW: stride[1], SH: stride[0], DW: dilation[1],
         DH: dilation[0], PL: pads[0], PR: pads[1], PT: pads[2], PB: pads[3], BIAS: int(bias),
         WCOUNT: W.size, GROUP: group, ACT: act}
    if pad_value:
        p[PAD_VALUE] = float(pad_value)
    if ACT_ARGUMENTS[act] is not None:
        p[ACT_ARGS] = [float(a) for a in ACT_ARGUMENTS[act]]
    if from_input:
        p[FROM_INPUT] = 1
        # The window and the output count come from the weight blob.
        p[KW], p[KH], p[OUT_CH], p[WCOUNT] = 1, 1, group, 0
        # A 4-D blob (c N, d C_g, h, w) when a group has several inputs.
        Wb = W.reshape(N, kh, kw) if C == group else W
        bottoms, weights = [x, Wb] + ([b] if bias else []), []
    else:
        bottoms, weights = [x], [(W, "float32")] + ([b] if bias else [])
    return Case(name, "ConvolutionDepthWise", bottoms, top.astype(F32), params=p,
                weights=weights, check=("bound", 1), x86=("bound", 1), bound=bound, large=large)


def refused(name, params, weights, bottoms, expect="load"):
    return Case(name, "ConvolutionDepthWise", bottoms, None, params=params, weights=weights,
                expect=expect)


@fixture("convolution_depthwise")
def convolution_depthwise_cases():
    cases = []
    seed = 2400
    S = -233
    rows = [
        # name, C, N, group, h, w, keyword arguments
        ("dw3_k3", 3, 3, 3, 7, 7, {}),
        ("dw7_k3_s2_pad1", 7, 7, 7, 13, 13, dict(stride=(2, 2), pads=(1, 1, 1, 1))),
        ("dw12_k5_same", 12, 12, 12, 13, 7, dict(k=(5, 5), pads=(S, S, S, S), act=1)),
        ("dw16_k3_d2", 16, 16, 16, 7, 7, dict(dilation=(2, 2), bias=False)),
        ("dw29_k5_s2_d2_same", 29, 29, 29, 29, 13,
         dict(k=(5, 5), stride=(2, 2), dilation=(2, 2), pads=(S, S, S, S), act=2)),
        ("dw16_k3_s2_same", 16, 16, 16, 13, 13, dict(stride=(2, 2), pads=(S, S, S, S), act=3)),
        ("dw7_k3_uneven", 7, 7, 7, 9, 11,
         dict(pads=(2, 1, 0, 1), pad_value=0.25, act=4)),
        ("dw12_k3x5_s1x2", 12, 12, 12, 7, 13,
         dict(k=(3, 5), stride=(1, 2), dilation=(2, 1), act=5)),
        ("dw3_mult2_k3", 3, 6, 3, 7, 7, dict(pads=(1, 1, 1, 1), act=6)),
        ("g16_to16_g2", 16, 16, 2, 7, 7, dict(pads=(1, 1, 1, 1))),
        ("g4_to6_g2_k5", 4, 6, 2, 13, 7, dict(k=(5, 5), stride=(2, 1), act=1)),
        ("g12_to12_g3_d2", 12, 12, 3, 13, 13, dict(dilation=(2, 2), pads=(S, S, S, S),
                                                   bias=False, act=6)),
        ("g29_to29_g29_weights_in", 29, 29, 29, 7, 7, dict(pads=(1, 1, 1, 1),
                                                          from_input=True)),
        ("g4_to6_g2_weights_in", 4, 6, 2, 7, 13, dict(stride=(2, 2), bias=False,
                                                      from_input=True)),
        ("dw64_k3_large", 64, 64, 64, 56, 56, dict(pads=(1, 1, 1, 1), large=True)),
        # Borders wider than the window, and an input smaller than it.
        ("dw8_k5s2_wide_border", 8, 8, 8, 6, 7,
         dict(k=(5, 5), stride=(2, 2), pads=(4, 3, 5, 2), pad_value=-0.5, act=1)),
        ("dw16_k5s1_input_below_window", 16, 16, 16, 3, 4,
         dict(k=(5, 5), pads=(2, 2, 2, 2), pad_value=0.5)),
        ("dw30_k3s2_wide_border", 30, 30, 30, 5, 5,
         dict(stride=(2, 2), pads=(3, 2, 1, 4), pad_value=0.25)),
        # Packing 1, stride 2, border only left and above (or left alone),
        # 17 outputs wide (a second block at 8 lanes, an overlapping vector
        # at 16) and 8 wide (one vector at 8 lanes).
        ("dw30_k3s2_pad_left_top", 30, 30, 30, 22, 34,
         dict(stride=(2, 2), pads=(1, 1, 1, 1), pad_value=0.25, act=1)),
        ("dw7_k3s2_pad_left", 7, 7, 7, 21, 16,
         dict(stride=(2, 2), pads=(1, 1, 0, 1), pad_value=-0.5, bias=False)),
        ("dw58_k3s2_pad1_large", 58, 58, 58, 56, 56,
         dict(stride=(2, 2), pads=(1, 1, 1, 1), large=True)),
    ]
    for name, C, N, group, h, w, kw in rows:
        seed += 1
        cases.append(case(name, C, N, group, h, w, seed=seed, **kw))

    # Every channel count against every window the x86 classes treat apart.
    # The counts give each level every packing it has (16, 8, 4, and 1 for
    # 30); the sizes give odd output heights and output widths that run
    # blocks and single columns alike (3x3 stride 1: 31 = 3 x 8 + 7 single
    # ones, and 16 + 15 at packing 1 on AVX-512), and stride-2
    # inputs with a last column and row no window reads. The
    # activations rotate so that the packing-4 general loop, which applies
    # them itself, meets every type.
    windows = [
        # name, (h, w), keyword arguments
        ("k3s1", (9, 33), {}),
        ("k3s2", (16, 16), dict(stride=(2, 2))),
        ("k5s1", (10, 8), dict(k=(5, 5), pads=(1, 2, 2, 1))),
        ("k5s2", (13, 18), dict(k=(5, 5), stride=(2, 2), pads=(S, S, S, S))),
        ("k7", (13, 11), dict(k=(7, 7), pads=(3, 3, 3, 3))),
        ("k3d2", (11, 9), dict(dilation=(2, 2), pads=(1, 1, 1, 1))),
    ]
    for i, C in enumerate([4, 8, 16, 30, 32, 36, 48, 64]):
        for j, (wname, (h, w), kw) in enumerate(windows):
            seed += 1
            cases.append(case("dw%d_%s" % (C, wname), C, C, C, h, w, seed=seed,
                              bias=(i + j) % 3 != 2, act=(i + j) % 7, **kw))

    # ReLU and Clip after the dedicated packed kernels, where the rotation
    # above leaves them out: the packing-4 pairs of the
    # 3x3 stride-1 kernel (an odd last column alone), and 3x3 windows at 16
    # and 8 lanes with border bands and edge columns.
    for name, C, h, w, kw in [
            ("dw4_k3s1_clip_pairs", 4, 9, 11, dict(pads=(1, 1, 1, 1), act=3)),
            ("dw48_k3s1_relu", 48, 9, 13, dict(pads=(1, 1, 1, 1), act=1)),
            ("dw32_k3s2_clip", 32, 17, 15, dict(stride=(2, 2), pads=(1, 1, 1, 1), act=3))]:
        seed += 1
        cases.append(case(name, C, C, C, h, w, seed=seed, **kw))

    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (4, 7, 7)).astype(F32)
    W = rng.uniform(-1, 1, 4 * 9).astype(F32)

    def p(extra=None):
        base = {OUT_CH: 4, KW: 3, WCOUNT: 36, GROUP: 4}
        base.update(extra or {})
        return base

    cases += [
        refused("refuse_outputs_not_multiple_of_group", p({OUT_CH: 6, WCOUNT: 54}),
                [(np.zeros(54, F32), "float32")], [x]),
        refused("refuse_group_zero", p({GROUP: 0}), [(W, "float32")], [x]),
        refused("refuse_kernel_zero", p({KW: 0, WCOUNT: 0}), [], [x]),
        refused("refuse_stride_zero", p({SW: 0}), [(W, "float32")], [x]),
        refused("refuse_dilation_zero", p({DH: 0}), [(W, "float32")], [x]),
        refused("refuse_weight_count", p({WCOUNT: 35}), [(W[:35], "float32")], [x]),
        refused("refuse_short_weights", p(), [(W[:20], "float32")], [x]),
        refused("refuse_int8_mode", p({INT8: 3}), [(W, "float32")], [x]),
        refused("refuse_int8_from_input", p({INT8: 1, FROM_INPUT: 1}), [], [x]),
        refused("refuse_int8_scales_missing", p({INT8: 1}), [(W, "float32")], [x]),
        refused("refuse_activation_args", p({ACT: 3, ACT_ARGS: [0.0]}), [(W, "float32")], [x]),
        refused("refuse_input_channels", p(), [(W, "float32")],
                [rng.uniform(-1, 1, (5, 7, 7)).astype(F32)], expect="forward"),
        refused("refuse_window_larger_than_input", p({DW: 4}), [(W, "float32")],
                [rng.uniform(-1, 1, (4, 7, 7)).astype(F32)], expect="forward"),
        refused("refuse_weights_in_wrong_size", p({FROM_INPUT: 1}), [],
                [x, rng.uniform(-1, 1, (4, 2, 3, 3)).astype(F32)], expect="forward"),
        refused("refuse_weights_in_missing", p({FROM_INPUT: 1}), [], [x], expect="forward"),
        # The border refuses a negative amount beside positive ones, on the
        # dedicated windows as on the bordered copy.
        refused("negative_pad_beside_positive", p({PL: 1, PR: -1, PT: 1, PB: 1}),
                [(W, "float32")], [x], expect="empty"),
        refused("negative_pad_beside_positive_k5", p({KW: 5, WCOUNT: 100, PL: 2, PR: 2, PT: -1,
                                                      PB: 2}),
                [(rng.uniform(-1, 1, 100).astype(F32), "float32")], [x], expect="empty"),
    ]
    return cases


# int8: numpy of the layer's arithmetic. Weights quantised per group, the
# input with the one input scale (round half away from zero, saturated to
# +-127), exact integer sums over the bordered int8 input, then in float32
# S * (1 / (ws * is)) (0 for a zero weight scale), + bias, activation, and
# from int8_scale_mode 101 round-half-away(v * os) saturated to +-127.
def round_away(v):
    v = np.asarray(v, dtype=np.float64)
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


def quantize(x, scale):
    v = (np.asarray(x, F32) * F32(scale)).astype(F32)
    return round_away(np.clip(v, -127, 127)).astype(np.int64)


def int8_sums(xq, Wq, group, out_hw, k, stride, dilation):
    """Exact sums of the bordered int8 input xq (C, H, W) and weights Wq
    (N, C_g, kh, kw)."""
    N, Cg = Wq.shape[:2]
    (oh, ow), (kh, kw) = out_hw, k
    sums = np.zeros((N, oh, ow), np.int64)
    for o in range(N):
        g = o // (N // group)
        for q in range(Cg):
            for u in range(kh):
                for v in range(kw):
                    rows = slice(u * dilation[0], u * dilation[0] + (oh - 1) * stride[0] + 1,
                                 stride[0])
                    cols = slice(v * dilation[1], v * dilation[1] + (ow - 1) * stride[1] + 1,
                                 stride[1])
                    sums[o] += Wq[o, q, u, v] * xq[g * Cg + q, rows, cols]
    return sums


def int8_case(name, C, N, group, h, w, k=(3, 3), stride=(1, 1), dilation=(1, 1),
              pads=(1, 1, 1, 1), bias=True, act=0, mode=1, seed=0, stored=False,
              zero_scale=None, pad_value=0.0):
    rng = np.random.default_rng(seed)
    kh, kw = k
    W = rng.uniform(-1, 1, (N, C // group, kh, kw)).astype(F32)
    Wg = W.reshape(group, -1)
    if mode in (1, 101):
        ws = (127.0 / np.max(np.abs(Wg), axis=1) * rng.uniform(0.5, 1.0, group)).astype(F32)
    else:
        ws = np.full(group, 127.0 / np.max(np.abs(W)), F32)
    if zero_scale is not None:
        ws[zero_scale] = 0
    input_scale, output_scale = F32(40.0), F32(9.0)
    b = rng.uniform(-1, 1, N).astype(F32) if bias else None
    # Some inputs beyond 127 / input_scale saturate.
    x = rng.uniform(-4, 4, (C, h, w)).astype(F32)
    Wq = np.stack([quantize(Wg[g], ws[g]) for g in range(group)]).reshape(W.shape)
    xq = quantize(x, input_scale)
    l, r, t, bo = border(pads, h, w, k, stride, dilation)
    # The border holds pad_value quantised like the input.
    xp = np.pad(xq, ((0, 0), (t, bo), (l, r)),
                constant_values=int(quantize(np.float32(pad_value), input_scale)))
    oh = (xp.shape[1] - dilation[0] * (kh - 1) - 1) // stride[0] + 1
    ow = (xp.shape[2] - dilation[1] * (kw - 1) - 1) // stride[1] + 1
    sums = int8_sums(xp, Wq, group, (oh, ow), k, stride, dilation)
    assert np.abs(sums).max() < 1 << 24  # float(S) exact
    with np.errstate(divide="ignore"):
        factor = np.where(ws == 0, F32(0), F32(1) / (ws * input_scale)).astype(F32)
    per_out = np.repeat(np.arange(group), N // group)
    scaled = (sums.astype(F32) * factor[per_out][:, None, None]).astype(F32)
    v = scaled + b[:, None, None] if bias else scaled
    args = ACT_ARGUMENTS[act]
    if act == 2:
        v = np.where(v > 0, v, (v * F32(args[0])).astype(F32))
    else:
        v = activation(v, act, args)
    v = v.astype(F32)
    # The packed-8 loop takes a reciprocal estimate of ws * is (relative
    # error at most 1.5 * 2^-12 < 4e-4), and the fused builds round
    # S * factor + bias once: each x86 value within this of the generic one.
    err = 4e-4 * np.abs(scaled).astype(np.float64) + 1e-6 * np.abs(v) + 1e-30
    if mode > 100:
        tq = (v * output_scale).astype(F32)
        top = round_away(np.clip(tq, -127, 127)).astype(F32)
        # One step only where t lies that close to a rounding point.
        frac = np.abs(np.abs(tq.astype(np.float64)) % 1.0 - 0.5)
        bound = np.where(frac <= err * output_scale + 1e-6, 1.0, 0.0)
    else:
        top, bound = v, err
    p = {OUT_CH: N, KW: kw, KH: kh, SW: stride[1], SH: stride[0], DW: dilation[1],
         DH: dilation[0], PL: pads[0], PR: pads[1], PT: pads[2], PB: pads[3], BIAS: int(bias),
         WCOUNT: W.size, GROUP: group, ACT: act, INT8: mode}
    if pad_value:
        p[PAD_VALUE] = float(pad_value)
    if args is not None:
        p[ACT_ARGS] = [float(a) for a in args]
    weights = [(Wq.astype(np.int8), "int8") if stored else (W, "float32")]
    weights += [b] if bias else []
    weights += [ws if mode in (1, 101) else ws[:1], np.array([input_scale], F32)]
    if mode > 100:
        weights.append(np.array([output_scale], F32))
    return Case(name, "ConvolutionDepthWise", [x], top, params=p, weights=weights,
                check=("ulp", 0), x86=("bound", 1), bound=bound)


@fixture("convolution_depthwise_int8")
def convolution_depthwise_int8_cases():
    cases = []
    seed = 2500
    S = -233
    rows = [
        # name, C, N, group, h, w, keyword arguments. With packing on, 8, 16,
        # 24, 32 channels take the packed-8 loop; the rest (and packing off)
        # the 3x3 kernels or the packing-1 loop.
        ("dw8_k3s1_mode1", 8, 8, 8, 7, 9, dict(mode=1)),
        # A border of 0.25 is 10 at the input scale of 40, on every path.
        ("dw16_k3s2_pad_value_mode1", 16, 16, 16, 9, 11, dict(stride=(2, 2), pad_value=0.25)),
        ("g4_to6_g2_pad_value_mode101", 4, 6, 2, 7, 7, dict(mode=101, pad_value=-0.25)),
        ("dw16_k3s2_mode101_relu", 16, 16, 16, 13, 13, dict(stride=(2, 2), mode=101, act=1)),
        ("dw13_k3s1_mode102_relu", 13, 13, 13, 7, 29, dict(mode=102, act=1)),
        # Even padded width and height at stride 2: the last column and row
        # are never read.
        ("dw30_k3s2_even_mode2", 30, 30, 30, 8, 8, dict(stride=(2, 2), pads=(0, 0, 0, 0))),
        ("dw16_k3s1_mode1_leaky", 16, 16, 16, 7, 7, dict(mode=1, act=2)),
        ("dw8_k5s2_mode101_leaky", 8, 8, 8, 13, 41, dict(k=(5, 5), stride=(2, 2), mode=101,
                                                         act=2, pads=(2, 2, 2, 2))),
        ("dw24_k3d2_mode102", 24, 24, 24, 9, 9, dict(dilation=(2, 2), mode=102, bias=False)),
        ("dw32_k7_mode1_relu", 32, 32, 32, 13, 13, dict(k=(7, 7), mode=1, act=1,
                                                         pads=(0, 0, 0, 0))),
        ("dw12_k5_same_mode2_relu", 12, 12, 12, 9, 29, dict(k=(5, 5), pads=(S, S, S, S),
                                                             mode=2, act=1)),
        ("dw8_k3s1_stored_zero_scale_mode1", 8, 8, 8, 7, 7, dict(stored=True, zero_scale=3)),
        ("dw8_k3s2_zero_scale_mode101_nobias", 8, 8, 8, 9, 9,
         dict(stride=(2, 2), mode=101, zero_scale=5, bias=False)),
        ("dw16_k3s1_zero_scale_mode101_leaky", 16, 16, 16, 7, 7,
         dict(mode=101, act=2, zero_scale=9)),
        ("g16_to16_g2_mode1_relu", 16, 16, 2, 7, 7, dict(mode=1, act=1)),
        ("g16_to16_g2_mode102", 16, 16, 2, 7, 9, dict(mode=102, stored=True)),
        ("g4_to6_g2_k5_mode101_leaky", 4, 6, 2, 13, 7, dict(k=(5, 5), stride=(2, 1), mode=101,
                                                            act=2, pads=(0, 0, 0, 0))),
        ("g24_to12_g3_mode1_zero_scale", 24, 12, 3, 7, 7, dict(mode=1, zero_scale=1)),
    ]
    for name, C, N, group, h, w, kw in rows:
        seed += 1
        cases.append(int8_case(name, C, N, group, h, w, seed=seed, **kw))

    # int8 weights are never read as floats: refused with int8_inference off.
    stored = int8_case("refuse_int8_weights_with_int8_inference_off", 8, 8, 8, 7, 7,
                       stored=True, seed=seed + 1)
    cases.append(Case(stored.name, "ConvolutionDepthWise", stored.bottoms, None,
                      params=stored.params, weights=stored.weights, expect="load",
                      options={"int8_inference": 0}))
    x = np.zeros((4, 7, 7), F32)
    base = {OUT_CH: 4, KW: 3, WCOUNT: 36, GROUP: 4}
    w8 = (np.arange(36) % 7 - 3, "int8")
    cases += [
        refused("refuse_int8_weights_without_mode", base, [w8], [x]),
        refused("refuse_int8_output_scale_missing", {**base, INT8: 101},
                [w8, np.ones(4, F32), np.ones(1, F32)], [x]),
        refused("refuse_int8_input_channels", {**base, INT8: 1},
                [w8, np.ones(4, F32), np.ones(1, F32)], [np.zeros((5, 7, 7), F32)],
                expect="forward"),
    ]
    return cases


def kernel_case(name, C, outh, outw, stride, requant, bias, seed, w_extra=0, h_extra=0,
                zero_scale=None, bias_values=None):
    """The 3x3 int8 kernels alone. Bottoms: the bordered int8 input (C, h, w)
    with w = stride * (outw - 1) + 3 + w_extra, the weights (C, 9), the scale
    list (C factors, or factor and output scale per channel) and with `bias`
    the bias. Tops: the exact sums, then the output with float(S) * factor
    and + bias rounded apart (the SSE2 and AVX builds)."""
    rng = np.random.default_rng(seed)
    h = stride * (outh - 1) + 3 + h_extra
    w = stride * (outw - 1) + 3 + w_extra
    x = rng.integers(-127, 128, (C, h, w))
    if bias_values is not None:
        x[:] = 0
    W = rng.integers(-127, 128, (C, 3, 3))
    factor = rng.uniform(1e-4, 1e-3, C).astype(F32)
    output_scale = rng.uniform(2, 8, C).astype(F32)
    if zero_scale is not None:
        factor[zero_scale] = 0
    b = (np.asarray(bias_values, F32) if bias_values is not None
         else rng.uniform(-0.05, 0.05, C).astype(F32))
    if bias_values is not None:
        factor[:], output_scale[:] = 1, 1
    sums = int8_sums(x, W.reshape(C, 1, 3, 3), C, (outh, outw), (3, 3), (stride, stride),
                     (1, 1))
    v = (sums.astype(F32) * factor[:, None, None]).astype(F32)
    if bias:
        v = (v + b[:, None, None]).astype(F32)
    if requant:
        t = (v * output_scale[:, None, None]).astype(F32)
        with np.errstate(invalid="ignore"):
            top = np.where(np.isnan(t), -127, round_away(np.clip(t, -127, 127))).astype(F32)
        scales = np.stack([factor, output_scale], axis=1).reshape(-1)
    else:
        top, scales = v, factor
    bottoms = [x.astype(F32), W.reshape(C, 9).astype(F32), scales] + ([b] if bias else [])
    return Case(name, "ConvolutionDepthWise", bottoms, [sums.astype(F32), top])


@fixture("convolution_depthwise_int8_kernels")
def convolution_depthwise_int8_kernel_cases():
    return [
        kernel_case("s1_dequant_bias_7x13", 3, 7, 13, 1, False, True, 2601),
        kernel_case("s1_requant_nobias_5x29", 5, 5, 29, 1, True, False, 2602),
        kernel_case("s2_requant_bias_zero_scale_6x13", 4, 6, 13, 2, True, True, 2603,
                    zero_scale=2),
        kernel_case("s2_requant_nobias_4x21", 3, 4, 21, 2, True, False, 2607),
        # Even padded sizes: the last column and row are never read.
        kernel_case("s2_dequant_nobias_even_5x9", 3, 5, 9, 2, False, False, 2604, w_extra=1,
                    h_extra=1),
        kernel_case("s2_dequant_bias_zero_scale_3x17", 2, 3, 17, 2, False, True, 2605,
                    zero_scale=1),
        # Rounding points through the bias (input 0, factor and scale 1).
        # A NaN has no byte: -127.
        kernel_case("s1_requant_rounding_points", 9, 2, 9, 1, True, True, 2606,
                    bias_values=[126.5, -126.5, 2.5, -2.5, 0.49999997, 300, -300, -127.4,
                                 np.nan]),
    ]


# The x86 levels' vector widths (widest first), for the activation pass.
DEPTHWISE_LEVELS = [("sse2", (4,)), ("avx", (8, 4)), ("fma", (8, 4)), ("avx512", (16, 8, 4))]


def pass_positions(n, widths):
    """Which of a run of n floats the x86 activation layers take in vector
    lanes: blocks of the widest width while they fit, then at most one block
    of each narrower one; the rest one by one."""
    lanes = np.zeros(n, bool)
    i = 0
    while i + widths[0] <= n:
        i += widths[0]
    for width in widths[1:]:
        if i + width <= n:
            i += width
    lanes[:i] = True
    return lanes


def activation_pass(v, act, args, packing, widths):
    """The ReLU (1) or Clip (3) layer over a finished top (C, h, w) of the
    given packing, bit for bit. Vector lanes: ReLU max(x, 0), which answers
    its second operand for a NaN or a zero of either sign; Clip max(x, low),
    then min(high, .). Single values: ReLU x < 0 gives 0 (a -0 and a NaN
    stay); Clip: not x >= low gives low, then above high gives high."""
    C, h, w = v.shape
    # Channel by packed channel, each a run of h * w * packing floats in
    # position-major, lane-minor order.
    runs = v.reshape(C // packing, packing, h * w).transpose(0, 2, 1).reshape(C // packing, -1)
    lanes = pass_positions(runs.shape[1], widths)
    out = runs.copy()
    with np.errstate(invalid="ignore"):
        if act == 1:
            vector = np.where(runs > 0, runs, F32(0))
            single = np.where(runs < 0, F32(0), runs)
        else:
            low, high = F32(args[0]), F32(args[1])
            m = np.where(runs > low, runs, low)
            vector = np.where(high < m, high, m)
            s = np.where(runs >= low, runs, low)
            single = np.where(s > high, high, s)
    out[:, lanes] = vector[:, lanes]
    out[:, ~lanes] = single[:, ~lanes]
    return out.reshape(C // packing, h * w, packing).transpose(0, 2, 1).reshape(C, h, w)


@fixture("convolution_depthwise_activation")
def convolution_depthwise_activation_cases():
    """The dedicated kernels, then the fused ReLU or Clip as its layer's pass
    over the top, to the bit, named "<level>/<case>". Every sum is exact
    (quarters times small integers), so the kernels' order and fusion do not
    move a bit; what is left is the pass: a -0 (even channels: negative
    weights, bias -0, the bottom rows 0) and a NaN (near the top of every
    channel, at the last position of the odd ones) in vector lanes and in
    the single values of the packing-1 runs."""
    windows = [("k3s1", 3, 1), ("k3s2", 3, 2), ("k5s1", 5, 1), ("k5s2", 5, 2)]
    activations = [("relu", 1, None), ("clip", 3, [0.0, 1.5])]
    cases = []
    seed = 2700
    for level, widths in DEPTHWISE_LEVELS:
        for C in (16, 4, 6):
            packing = next((p for p in (16, 8, 4) if p <= widths[0] and C % p == 0), 1)
            for wname, k, s in windows:
                if packing == 1 and k == 5:
                    continue  # the grouped path: the sub-layers activate
                for aname, act, args in activations:
                    seed += 1
                    rng = np.random.default_rng(seed)
                    h, w = 11, 13
                    x = (rng.integers(-8, 9, (C, h, w)) / 4).astype(F32)
                    x[:, h - 5:, :] = 0
                    x[:, 2, 3] = np.nan
                    x[1::2, h - 1, w - 1] = np.nan
                    W = rng.integers(-3, 4, (C, k, k)).astype(F32)
                    W[0::2] = -rng.integers(1, 4, (len(W[0::2]), k, k))
                    b = (rng.integers(-8, 9, C) / 4).astype(F32)
                    b[0::2] = -0.0
                    pad = k // 2
                    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
                    oh = (h + 2 * pad - k) // s + 1
                    ow = (w + 2 * pad - k) // s + 1
                    sums = np.empty((C, oh, ow), F32)
                    with np.errstate(invalid="ignore"):
                        for q in range(C):
                            for i in range(oh):
                                for j in range(ow):
                                    window = xp[q, i * s:i * s + k, j * s:j * s + k]
                                    # Exact: the chain's order cannot change a bit
                                    # (a -0 stays -0 only when every term is -0).
                                    total = F32(b[q])
                                    for t in (window * W[q]).reshape(-1).astype(F32):
                                        total = F32(total + t)
                                    sums[q, i, j] = total
                    top = activation_pass(sums, act, args, packing, widths)
                    p = {OUT_CH: C, KW: k, SW: s, PL: pad, BIAS: 1, WCOUNT: W.size, GROUP: C,
                         ACT: act}
                    if args is not None:
                        p[ACT_ARGS] = args
                    cases.append(Case("%s/dw%d_%s_%s" % (level, C, wname, aname),
                                      "ConvolutionDepthWise", [x], top, params=p,
                                      weights=[(W.reshape(-1), "float32"), b],
                                      check=("bits",), x86=("bits",)))
    return cases
