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
        return tuple(max(p, 0) for p in pads)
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
        # Borders wider than the window, and an input smaller than it: the
        # x86 kernels read border values in place of a bordered copy.
        ("dw8_k5s2_wide_border", 8, 8, 8, 6, 7,
         dict(k=(5, 5), stride=(2, 2), pads=(4, 3, 5, 2), pad_value=-0.5, act=1)),
        ("dw16_k5s1_input_below_window", 16, 16, 16, 3, 4,
         dict(k=(5, 5), pads=(2, 2, 2, 2), pad_value=0.5)),
        ("dw30_k3s2_wide_border", 30, 30, 30, 5, 5,
         dict(stride=(2, 2), pads=(3, 2, 1, 4), pad_value=0.25)),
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
    ]
    return cases
