"""Case tables of the 1-D convolution family: PyTorch's conv1d in float64
(the padding done first with the layer's own rules), bias and the fused
activation. The sums' rounding grows with Σ|w||x|, so each case's bound is
1e-5 times that sum (times the activation's steepest slope), plus a little
for the exp/log of sigmoid and mish, which the x86 classes compute with
polynomials. The transposed 1-D convolutions sum in one fixed order on every
processor: their oracle is that scatter itself in single precision
(deconv1d_scatter32, checked against PyTorch's float64 to rounding), and
every class and instruction-set cap must give its bits."""

import numpy as np

from single_precision import activate32, madd32
from vexa_export import Case, fixture

F32 = np.float32
SAME_UPPER, SAME_LOWER = -233, -234


def _torch():
    import torch
    return torch


def activate(x, act, params):
    if act == 1:
        return np.maximum(x, 0)
    if act == 2:
        return np.where(x > 0, x, x * params[0])
    if act == 3:
        return np.minimum(np.maximum(x, params[0]), params[1])
    if act == 4:
        return 1 / (1 + np.exp(-x))
    if act == 5:
        return x * np.tanh(np.log1p(np.exp(x)))
    if act == 6:
        a, b = params
        lower = -b / a
        return np.where(x < lower, 0, np.where(x <= lower + 1 / a, x * (a * x + b), x))
    return x


ACT_PARAMS = {2: [0.1], 3: [-0.5, 0.75], 6: [1.0 / 6, 0.5]}


def conv1d_pads(w, kernel, stride, dilation, pad_left, pad_right):
    """(left, right) as the layer pads an input of width w."""
    if pad_left > 0 or pad_right > 0:
        return pad_left, pad_right
    if pad_left == pad_right and pad_left in (SAME_UPPER, SAME_LOWER):
        total = dilation * (kernel - 1) - (w - 1) % stride
        if total <= 0:
            return 0, 0
        left = total // 2 if pad_left == SAME_UPPER else total - total // 2
        return left, total - left
    return 0, 0


def conv1d_case(name, inch, outch, w, kernel, seed, stride=1, dilation=1, pads=(0, 0),
                bias=True, act=0, pad_value=0.0, from_input=False, large=False,
                pad_right_absent=False):
    torch = _torch()
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (inch, w)).astype(F32)
    weight = rng.uniform(-1, 1, (outch, inch, kernel)).astype(F32)
    b = rng.uniform(-1, 1, outch).astype(F32)
    left, right = conv1d_pads(w, kernel, stride, dilation, pads[0],
                              pads[0] if pad_right_absent else pads[1])
    xp = np.pad(x.astype(np.float64), ((0, 0), (left, right)), constant_values=pad_value)

    def conv(inp, wt):
        return torch.nn.functional.conv1d(torch.from_numpy(inp)[None], torch.from_numpy(wt),
                                          stride=stride, dilation=dilation)[0].numpy()

    sums = conv(xp, weight.astype(np.float64))
    bound = 1e-5 * conv(np.abs(xp), np.abs(weight.astype(np.float64))) + 1e-6
    if bias:
        sums = sums + b.astype(np.float64)[:, None]
        bound = bound + 1e-7 * np.abs(b.astype(np.float64))[:, None]
    params = ACT_PARAMS.get(act, [])
    top = activate(sums, act, params)
    bound = bound * 1.5 + (5e-6 if act in (4, 5) else 0)
    p = {0: outch, 1: kernel, 2: dilation, 3: stride, 4: pads[0], 18: float(pad_value),
         5: int(bias), 6: weight.size, 9: act}
    if not pad_right_absent:
        p[15] = pads[1]
    if params:
        p[10] = [float(v) for v in params]
    if from_input:
        p[19] = 1
        bottoms = [x, weight] + ([b] if bias else [])
        weights = []
    else:
        bottoms = [x]
        weights = [(weight, "float32")] + ([b] if bias else [])
    return Case(name, "Convolution1D", bottoms, top.astype(F32), params=p, weights=weights,
                check=("bound", 1), x86=("bound", 2), bound=bound, large=large)


# (in, out) channel pairs: every tile size (16, 8, 4, 2, 1) on both sides and
# every input and output packing of each level (16, 8, 4 and 1 on AVX-512).
CHANNEL_PAIRS = [(1, 1), (3, 7), (7, 3), (12, 12), (16, 16), (24, 24), (33, 33), (16, 33),
                 (33, 16), (24, 7), (7, 24), (12, 33), (33, 12), (3, 16), (16, 3)]
# (kernel, stride, dilation, pads) rotated through the pairs.
GEOMETRIES = [(3, 1, 1, (0, 0)), (5, 2, 1, (1, 2)), (1, 1, 1, (0, 0)),
              (3, 3, 2, (SAME_UPPER, SAME_UPPER)), (5, 1, 2, (SAME_LOWER, SAME_LOWER)),
              (3, 2, 1, (2, 2)), (1, 3, 1, (SAME_UPPER, SAME_UPPER)), (3, 1, 2, (1, 0))]
WIDTHS = [7, 13, 29]


@fixture("convolution1d")
def convolution1d_cases():
    cases = []
    for i, (inch, outch) in enumerate(CHANNEL_PAIRS):
        kernel, stride, dilation, pads = GEOMETRIES[i % len(GEOMETRIES)]
        w = WIDTHS[i % len(WIDTHS)]
        act = i % 7
        cases.append(conv1d_case("in%d_out%d_w%d_k%d_s%d_d%d_act%d" % (
            inch, outch, w, kernel, stride, dilation, act), inch, outch, w, kernel, i,
            stride=stride, dilation=dilation, pads=pads, act=act, bias=i % 5 != 4,
            pad_value=0.25 * (i % 3)))
    # The padding and width rules at their edges.
    edges = [
        ("one_window_w5_k3_d2", dict(w=5, kernel=3, dilation=2)),
        ("auto_upper_w10_s2", dict(w=10, kernel=3, stride=2, pads=(SAME_UPPER, 0),
                                   pad_right_absent=True)),
        ("auto_lower_w10_s2", dict(w=10, kernel=3, stride=2, pads=(SAME_LOWER, 0),
                                   pad_right_absent=True)),
        ("auto_nothing_k1", dict(w=7, kernel=1, pads=(SAME_UPPER, SAME_UPPER))),
        ("left_pad_both_sides", dict(w=7, kernel=3, pads=(2, 0), pad_right_absent=True,
                                     pad_value=-1.5)),
        ("mixed_auto_codes_no_pad", dict(w=7, kernel=3, pads=(SAME_UPPER, SAME_LOWER))),
        ("last_position_unread_w8_s2", dict(w=8, kernel=3, stride=2)),
        ("no_bias", dict(w=13, kernel=3, bias=False)),
        ("activation_7_passes", dict(w=7, kernel=3, act=7)),
    ]
    for j, (name, kw) in enumerate(edges):
        w = kw.pop("w")
        kernel = kw.pop("kernel")
        cases.append(conv1d_case(name, 5, 12, w, kernel, 100 + j, **kw))
    # Output tiles computed in groups (two or four of the widest at once,
    # then the rest; positions in blocks, then one by one) and explicit
    # padding read in place: borders on both sides, taps past both ends of a
    # short input, a border wider than the inside, strides with pads.
    groups = [
        ("group_in72_out72_w29_k7_d3_pad9", 72, 72, 29, 7, dict(dilation=3, pads=(9, 9), act=2)),
        ("group_in32_out32_w61_k3_pad1", 32, 32, 61, 3, dict(pads=(1, 1))),
        ("group_in64_out64_w29_k11_d5_pad25", 64, 64, 29, 11,
         dict(dilation=5, pads=(25, 25), pad_value=0.5)),
        ("group_in20_out48_w13_k5_d2_pads3_1", 20, 48, 13, 5,
         dict(dilation=2, pads=(3, 1), act=1)),
        ("group_in40_out64_w29_k5_s2_pad2", 40, 64, 29, 5, dict(stride=2, pads=(2, 2))),
        ("group_in64_out80_w7_k3_pad1", 64, 80, 7, 3, dict(pads=(1, 1), bias=False)),
        ("group_in24_out24_w13_k3_pad_left4", 24, 24, 13, 3,
         dict(pads=(4, 0), pad_right_absent=True, pad_value=-1.0)),
        # A last input tile of one channel: the channel steps, taken two at
        # a time, end on an odd one.
        ("group_in33_out64_w19_k3_pad1", 33, 64, 19, 3, dict(pads=(1, 1), act=1)),
    ]
    for j, (name, inch, outch, w, kernel, kw) in enumerate(groups):
        cases.append(conv1d_case(name, inch, outch, w, kernel, 500 + j, **kw))
    # Weights and bias as input blobs (packed along c with packing on).
    for j, (inch, outch, act) in enumerate([(7, 12, 4), (16, 24, 5), (3, 5, 0), (33, 16, 1)]):
        cases.append(conv1d_case("from_input_in%d_out%d" % (inch, outch), inch, outch, 13, 3,
                                 200 + j, pads=(1, 1), act=act, from_input=True,
                                 bias=j != 2))
    cases.append(conv1d_case("large_in64_out48_w301", 64, 48, 301, 5, 300, stride=2,
                             pads=(SAME_UPPER, SAME_UPPER), act=4, large=True))
    cases += convolution1d_refusals()
    return cases


def convolution1d_refusals():
    rng = np.random.default_rng(400)
    x = rng.uniform(-1, 1, (4, 9)).astype(F32)
    good = {0: 3, 1: 3, 5: 1, 6: 36}
    w36 = (rng.uniform(-1, 1, 36).astype(F32), "float32")
    b3 = rng.uniform(-1, 1, 3).astype(F32)
    weight_blob = rng.uniform(-1, 1, (3, 4, 3)).astype(F32)
    rows = [
        ("kernel_0", {**good, 1: 0}, [x], [w36, b3], "load"),
        ("stride_0", {**good, 3: 0}, [x], [w36, b3], "load"),
        ("dilation_negative", {**good, 2: -1}, [x], [w36, b3], "load"),
        ("out_channels_0", {**good, 0: 0}, [x], [w36, b3], "load"),
        ("leaky_without_slope", {**good, 9: 2}, [x], [w36, b3], "load"),
        ("weights_short_of_count", {**good, 6: 40}, [x], [w36, b3], "load"),
        ("weight_count_for_other_input", {**good, 6: 27},
         [x], [(w36[0][:27], "float32"), b3], "forward"),
        ("input_narrower_than_kernel", {**good, 2: 5}, [x], [w36, b3], "forward"),
        ("positive_and_negative_pads", {**good, 4: 2, 15: -1}, [x], [w36, b3], "load"),
        ("from_input_bias_missing", {**good, 19: 1}, [x, weight_blob], [], "forward"),
        ("from_input_wrong_channels", {**good, 19: 1, 5: 0},
         [x[:3], weight_blob], [], "forward"),
        ("from_input_bias_short", {**good, 19: 1}, [x, weight_blob, b3[:2]], [], "forward"),
        # Pads, or the automatic total of a huge dilation, that carry the
        # width past an int.
        ("pads_past_int", {**good, 4: 2**30, 15: 2**30}, [x], [w36, b3], "refused"),
        ("auto_total_past_int", {**good, 4: SAME_UPPER, 15: SAME_UPPER, 2: 2**30}, [x],
         [w36, b3], "refused"),
    ]
    return [Case(name, "Convolution1D", bottoms, None, params=p, weights=weights, expect=expect)
            for name, p, bottoms, weights, expect in rows]


# The x86 levels of Convolution1D: the widest tile and whether each product
# is fused into its sum.
CONV1D_LEVELS = [("sse2", 4, False), ("avx", 8, False), ("fma", 8, True), ("avx512", 16, True)]


def conv1d_tiles(count, widest):
    """The tiles (first channel, size) of `count` channels: the widest size
    while it fits, then each smaller size at most once."""
    tiles, q = [], 0
    while q < count:
        size = widest
        while size > count - q:
            size //= 2
        tiles.append((q, size))
        q += size
    return tiles


def conv1d_level_sums32(xp, weight, bias, stride, dilation, widest, fused):
    """The sums of an x86 Convolution1D class in single precision, in its
    order, over the padded input xp. An output tile of 4 or more channels
    keeps four partial sums per position, s0 from the bias: channel i of each
    input tile (input tiles in order, kernel position by kernel position)
    feeds s(i mod 4), and they meet as (s0 + s1) + (s2 + s3). A tile of 2 or
    1 output channels keeps a sum from 0 per input-tile width of 4 or more,
    lane by lane; the total is the bias plus each width's lanes added in
    order (widest first), then the products of the input tiles of 2 and 1
    channels one by one."""
    inch, wp = xp.shape
    outch, _, kernel = weight.shape
    outw = (wp - dilation * (kernel - 1) - 1) // stride + 1
    columns = np.arange(outw) * stride
    inputs = conv1d_tiles(inch, widest)
    out = np.zeros((outch, outw), F32)

    def x_at(c, k):
        return xp[c, columns + k * dilation][None, :]

    for p, size in conv1d_tiles(outch, widest):
        rows = slice(p, p + size)
        start = np.zeros((size, outw), F32)
        if bias is not None:
            start[:] = bias[rows, None]
        if size >= 4:
            s = [start] + [np.zeros((size, outw), F32) for _ in range(3)]
            for q, t in inputs:
                for k in range(kernel):
                    for i in range(t):
                        s[i % 4] = madd32(x_at(q + i, k), weight[rows, q + i, k][:, None],
                                          s[i % 4], fused)
            out[rows] = (s[0] + s[1]) + (s[2] + s[3])
            continue
        total = start
        for width in (16, 8, 4):
            if width > widest:
                continue
            lanes = [np.zeros((size, outw), F32) for _ in range(width)]
            for q, t in inputs:
                if t == width:
                    for k in range(kernel):
                        for lane in range(width):
                            lanes[lane] = madd32(x_at(q + lane, k),
                                                 weight[rows, q + lane, k][:, None], lanes[lane],
                                                 fused)
            lane_sum = np.zeros((size, outw), F32)
            for lane in range(width):
                lane_sum = lane_sum + lanes[lane]
            total = total + lane_sum
        for q, t in inputs:
            if t < 4:
                for k in range(kernel):
                    for i in range(t):
                        total = madd32(x_at(q + i, k), weight[rows, q + i, k][:, None], total,
                                       fused)
        out[rows] = total
    return out


@fixture("convolution1d_order")
def convolution1d_order_cases():
    """Each x86 class's own sums, to the bit, named "<level>/<shape>"."""
    shapes = [
        # The AVX-512 group of four 16-channel tiles over whole 16-channel
        # input tiles (its assembly), with the last positions tile by tile.
        ("in32_out64_k3_w40", 32, 64, 40, 3, dict(act=1)),
        # Two 16-channel tiles, twelve positions a block.
        ("in32_out32_k2_w30", 32, 32, 30, 2, dict(pads=(1, 1))),
        # Every tile size on both sides, gathered input tiles, a dilated
        # strided kernel with explicit pads of another value.
        ("in37_out45_k5_s2_d2_w61", 37, 45, 61, 5,
         dict(stride=2, dilation=2, pads=(2, 1), pad_value=0.5, act=1)),
        # Output tiles of 4, 2 and 1 over input tiles of 4, 2 and 1.
        ("in7_out7_k3_w30", 7, 7, 30, 3, dict(pads=(SAME_UPPER, SAME_UPPER))),
        # Input at packing 8 (AVX-512) or 4, output at packing 4.
        ("in24_out12_k3_w27_no_bias", 24, 12, 27, 3, dict(bias=False)),
        # Many (input tile, kernel position) pairs: the whole-tile blocks
        # take them in several chunks at every level.
        ("in128_out20_k9_w20", 128, 20, 20, 9, dict()),
    ]
    cases = []
    for s, (name, inch, outch, w, kernel, kw) in enumerate(shapes):
        rng = np.random.default_rng(200 + s)
        x = rng.uniform(-1, 1, (inch, w)).astype(F32)
        weight = rng.uniform(-1, 1, (outch, inch, kernel)).astype(F32)
        b = rng.uniform(-1, 1, outch).astype(F32)
        bias = kw.get("bias", True)
        stride, dilation = kw.get("stride", 1), kw.get("dilation", 1)
        pads, pad_value, act = kw.get("pads", (0, 0)), kw.get("pad_value", 0.0), kw.get("act", 0)
        left, right = conv1d_pads(w, kernel, stride, dilation, *pads)
        xp = np.pad(x, ((0, 0), (left, right)), constant_values=F32(pad_value))
        p = {0: outch, 1: kernel, 2: dilation, 3: stride, 4: pads[0], 15: pads[1],
             18: float(pad_value), 5: int(bias), 6: weight.size, 9: act}
        weights = [(weight, "float32")] + ([b] if bias else [])
        for level, widest, fused in CONV1D_LEVELS:
            sums = conv1d_level_sums32(xp, weight, b if bias else None, stride, dilation,
                                       widest, fused)
            cases.append(Case(level + "/" + name, "Convolution1D", [x], activate32(sums, act, []),
                              params=p, weights=weights, check=("bits",), x86=("same",)))
    return cases


def grouped_conv1d_case(name, inch, outch, group, w, kernel, seed, stride=1, dilation=1,
                        pads=(0, 0), bias=True, act=0, from_input=False, pad_right_absent=False):
    torch = _torch()
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (inch, w)).astype(F32)
    weight = rng.uniform(-1, 1, (outch, inch // group, kernel)).astype(F32)
    b = rng.uniform(-1, 1, outch).astype(F32)
    left, right = conv1d_pads(w, kernel, stride, dilation, pads[0],
                              pads[0] if pad_right_absent else pads[1])
    xp = np.pad(x.astype(np.float64), ((0, 0), (left, right)))

    def conv(inp, wt):
        return torch.nn.functional.conv1d(torch.from_numpy(inp)[None], torch.from_numpy(wt),
                                          stride=stride, dilation=dilation,
                                          groups=group)[0].numpy()

    sums = conv(xp, weight.astype(np.float64))
    bound = 1e-5 * conv(np.abs(xp), np.abs(weight.astype(np.float64))) + 1e-6
    if bias:
        sums = sums + b[:, None]
    params = ACT_PARAMS.get(act, [])
    top = activate(sums, act, params)
    p = {0: outch, 1: kernel, 2: dilation, 3: stride, 4: pads[0], 5: int(bias),
         6: weight.size, 7: group, 9: act}
    if not pad_right_absent:
        p[15] = pads[1]
    if params:
        p[10] = [float(v) for v in params]
    if from_input:
        p[19] = 1
        bottoms, weights = [x, weight] + ([b] if bias else []), []
    else:
        bottoms, weights = [x], [(weight, "float32")] + ([b] if bias else [])
    return Case(name, "ConvolutionDepthWise1D", bottoms, top.astype(F32), params=p,
                weights=weights, check=("bound", 1.5), x86=("same",), bound=bound)


@fixture("convolution_depthwise1d")
def convolution_depthwise1d_cases():
    rows = [
        # (name, in, out, group, w, kernel, stride, dilation, pads, act)
        ("depthwise_3", 3, 3, 3, 13, 3, 1, 1, (0, 0), 0),
        ("depthwise_16_auto", 16, 16, 16, 29, 5, 2, 2, (SAME_UPPER, SAME_UPPER), 1),
        ("depthwise_7_lower", 7, 7, 7, 7, 2, 1, 1, (SAME_LOWER, SAME_LOWER), 4),
        ("grouped_4_to_6", 4, 6, 2, 13, 3, 1, 1, (1, 1), 5),
        ("one_group", 5, 7, 1, 13, 3, 2, 1, (0, 2), 3),
        ("multiplier_2", 12, 24, 12, 29, 3, 3, 2, (2, 2), 6),
        ("grouped_33", 33, 33, 3, 7, 1, 1, 1, (0, 0), 2),
    ]
    cases = [grouped_conv1d_case(n, i, o, g, w, k, s, stride=st, dilation=d, pads=p, act=a,
                                 bias=s % 3 != 2)
             for s, (n, i, o, g, w, k, st, d, p, a) in enumerate(rows)]
    cases.append(grouped_conv1d_case("auto_upper_w5_d2", 4, 4, 4, 5, 3, 20, dilation=2,
                                     pads=(SAME_UPPER, 0), pad_right_absent=True))
    cases.append(grouped_conv1d_case("from_input_depthwise", 4, 4, 4, 13, 3, 21,
                                     pads=(1, 1), from_input=True))
    cases.append(grouped_conv1d_case("from_input_grouped", 6, 4, 2, 13, 3, 22, act=1,
                                     from_input=True, bias=False))
    rng = np.random.default_rng(23)
    x = rng.uniform(-1, 1, (5, 9)).astype(F32)
    w30 = (rng.uniform(-1, 1, 30).astype(F32), "float32")
    good = {0: 6, 1: 3, 6: 18, 7: 2}
    w18 = (w30[0][:18], "float32")
    x4 = x[:4]
    # A kernel of no position reads no input: every output is the activated
    # bias, over (w + dilation - 1) / stride + 1 positions (a weight in the
    # file that nothing reads).
    for name, group, stride, pads, act in (("kernel_0_depthwise", 4, 2, (0, 0), 4),
                                           ("kernel_0_grouped_same", 2, 1,
                                            (SAME_UPPER, SAME_UPPER), 1)):
        b = rng.uniform(-1, 1, 4).astype(F32)
        outw = (9 + 1 - 1) // stride + 1
        top = activate(np.repeat(b.astype(np.float64)[:, None], outw, axis=1), act, [])
        cases.append(Case(name, "ConvolutionDepthWise1D", [x4], top.astype(F32),
                          params={0: 4, 1: 0, 3: stride, 4: pads[0], 15: pads[1], 5: 1, 6: 1,
                                  7: group, 9: act},
                          weights=[(w30[0][:1], "float32"), b], check=("rel", 1e-6, 1e-7)))
    refusals = [
        ("group_0", {**good, 7: 0}, [x4], [w18], "load"),
        ("kernel_negative", {**good, 1: -1}, [x4], [w18], "load"),
        ("leaky_without_slope", {**good, 9: 2}, [x4], [w18], "load"),
        # No output channel: no top can be made.
        ("out_channels_0", {**good, 0: 0, 7: 1}, [x4], [w18], "empty"),
        ("outputs_not_multiple_of_group", {**good, 7: 4, 6: 18}, [x4], [w18], "load"),
        ("inputs_not_multiple_of_group", good, [x], [w18], "forward"),
        ("weight_count_short", {**good, 6: 12}, [x4], [(w30[0][:12], "float32")], "forward"),
        ("stride_0", {**good, 3: 0}, [x4], [w18], "load"),
        ("positive_and_negative_pads", {**good, 4: -1, 15: 1}, [x4], [w18], "load"),
        ("narrower_than_kernel", {**good, 2: 5}, [x4], [w18], "forward"),
        # A weight blob of fewer output channels than groups, or of a count
        # the groups do not divide, would leave output channels unwritten.
        ("from_input_fewer_outputs_than_groups", {**good, 7: 4, 0: 4, 19: 1},
         [x4, rng.uniform(-1, 1, (2, 1, 3)).astype(F32)], [], "refused"),
        ("from_input_outputs_not_multiple_of_group", {**good, 19: 1},
         [x4, rng.uniform(-1, 1, (7, 2, 3)).astype(F32)], [], "refused"),
        ("from_input_bias_missing", {**good, 19: 1, 5: 1},
         [x4, rng.uniform(-1, 1, (6, 2, 3)).astype(F32)], [], "forward"),
        ("pads_one_past_int", {0: 4, 1: 3, 6: 12, 7: 4, 4: 2**31 - 10, 15: 1}, [x4],
         [(w30[0][:12], "float32")], "refused"),
    ]
    cases += [Case(n, "ConvolutionDepthWise1D", b, None, params=p, weights=wt, expect=e)
              for n, p, b, wt, e in refusals]
    return cases


def deconv_cut(full, pad_left, pad_right, output_w):
    """The cut of the transposed convolutions, on the last axis."""
    width = full.shape[-1]
    if pad_left > 0 or pad_right > 0:
        return full[..., pad_left:width - pad_right]
    if output_w > 0:
        cut = width - output_w
        if SAME_UPPER in (pad_left, pad_right):
            left = cut // 2
        else:
            left = cut - cut // 2
        return full[..., left:left + output_w]
    return full


def deconv1d_scatter32(x, weights, bias, group, stride, dilation, output_pad):
    """The full-size result of the transposed convolutions as their scatter
    makes it, in single precision and in its order: each row starts at its
    bias (or 0); then for each input position j ascending, each input
    channel of the group in order and each kernel position k, the product
    weight × input, rounded, is added to column j·stride + k·dilation."""
    inch, w = x.shape
    outch, cg, kernel = weights.shape
    ng = outch // group
    full = np.zeros((outch, (w - 1) * stride + dilation * (kernel - 1) + 1 + output_pad), F32)
    if bias is not None:
        full[:] = bias[:, None]
    columns = np.arange(kernel) * dilation
    for g in range(group):
        rows = slice(g * ng, (g + 1) * ng)
        for j in range(w):
            for m in range(cg):
                if dilation == 0:
                    # Every kernel position on one column: one after another.
                    for k in range(kernel):
                        full[rows, j * stride] += weights[rows, m, k] * x[g * cg + m, j]
                    continue
                # Every (row, k) meets a column of its own: one product each.
                full[rows, j * stride + columns] += weights[rows, m, :] * x[g * cg + m, j]
    return full


def deconv1d_case(name, inch, outch, w, kernel, seed, group=1, stride=1, dilation=1,
                  pads=(0, 0), output_pad=0, output_w=0, bias=True, act=0, from_input=False,
                  pad_right_absent=False, tweak=None):
    torch = _torch()
    layer = "Deconvolution1D" if group == 1 and name.find("grouped") < 0 and \
        not name.startswith("dw_") else "DeconvolutionDepthWise1D"
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (inch, w)).astype(F32)
    cg, ng = inch // group, outch // group
    ours = rng.uniform(-1, 1, (outch, cg, kernel)).astype(F32)
    b = rng.uniform(-1, 1, outch).astype(F32)
    if tweak:
        tweak(ours, b)
    # torch's layout: (input channel, output channel in its group, kernel).
    theirs = np.zeros((inch, ng, kernel), F32)
    for g in range(group):
        for j in range(ng):
            for m in range(cg):
                theirs[g * cg + m, j] = ours[g * ng + j, m]

    def deconv(inp, wt):
        full = torch.nn.functional.conv_transpose1d(
            torch.from_numpy(inp)[None], torch.from_numpy(wt), stride=stride,
            dilation=dilation, groups=group)[0].numpy()
        return np.pad(full, ((0, 0), (0, output_pad)))

    params = ACT_PARAMS.get(act, [])
    right = pads[0] if pad_right_absent else pads[1]
    full32 = deconv1d_scatter32(x, ours, b if bias else None, group, stride, dilation,
                                output_pad)
    top = deconv_cut(activate32(full32, act, params), pads[0], right, output_w)
    if stride > 0 and dilation > 0:
        # The single-precision scatter is the transposed convolution to
        # rounding (which takes no step or dilation of 0).
        x64 = x.astype(np.float64)
        sums = deconv(x64, theirs.astype(np.float64))
        bound = 1e-5 * deconv(np.abs(x64), np.abs(theirs.astype(np.float64))) + 1e-6
        if bias:
            sums = sums + b[:, None]
        reference = deconv_cut(activate(sums, act, params), pads[0], right, output_w)
        bound = deconv_cut(bound * 1.5, pads[0], right, output_w)
        finite = np.isfinite(reference)
        assert np.all(np.abs(top[finite] - reference[finite]) <= bound[finite]), name
        assert np.array_equal(top[~finite], reference[~finite].astype(F32),
                              equal_nan=True), name
    p = {0: outch, 1: kernel, 2: dilation, 3: stride, 4: pads[0], 18: output_pad,
         20: output_w, 5: int(bias), 6: ours.size, 9: act}
    if layer != "Deconvolution1D":
        p[7] = group
    if not pad_right_absent:
        p[15] = pads[1]
    if params:
        p[10] = [float(v) for v in params]
    if from_input:
        p[28] = 1
        bottoms, weights = [x, theirs] + ([b] if bias else []), []
    else:
        bottoms, weights = [x], [(ours, "float32")] + ([b] if bias else [])
    return Case(name, layer, bottoms, top.astype(F32), params=p, weights=weights,
                check=("bits",), x86=("same",))


def _minus_zero_bias(weights, bias):
    bias[:] = -0.0


def _infinite_weight(weights, bias):
    weights[0, 0, 0] = np.inf


def full_width(w, kernel, stride, dilation, output_pad=0):
    return (w - 1) * stride + dilation * (kernel - 1) + 1 + output_pad


@fixture("deconvolution1d")
def deconvolution1d_cases():
    rows = [
        ("k1_same_width", 3, 5, 13, 1, {}),
        ("input_width_1", 4, 3, 1, 3, dict(dilation=2, output_pad=1)),
        ("stride_3_gaps", 2, 3, 3, 2, dict(stride=3, act=1)),
        ("no_bias_sigmoid_gaps", 3, 2, 7, 2, dict(stride=3, bias=False, act=4)),
        ("pad_2_both_ends", 7, 12, 13, 5, dict(stride=2, pads=(2, 0), pad_right_absent=True,
                                              act=5)),
        ("auto_upper_to_width", 5, 4, 7, 3,
         dict(stride=2, pads=(SAME_UPPER, SAME_UPPER),
              output_w=full_width(7, 3, 2, 1) - 3, act=2)),
        ("auto_lower_to_width", 5, 4, 7, 3,
         dict(stride=2, pads=(SAME_LOWER, SAME_LOWER),
              output_w=full_width(7, 3, 2, 1) - 3, act=3)),
        ("auto_without_width", 5, 4, 7, 3, dict(stride=2, pads=(SAME_UPPER, SAME_UPPER))),
        ("wide_29_dilated", 16, 24, 29, 3, dict(stride=2, dilation=2, pads=(1, 3),
                                                output_pad=1, act=6)),
        ("explicit_33_to_7", 33, 7, 13, 4, dict(stride=1, pads=(0, 1))),
        # Positions in two whole tiles of 128 and a partial one, the shape of
        # a vocoder's upsampling.
        ("wide_300_upsampling", 6, 5, 300, 16, dict(stride=8, pads=(4, 4), act=2)),
        # Enough input channels and positions that the vector scatter takes
        # several passes over the output channels, with a remainder block.
        ("passes_128_in_w600", 128, 7, 600, 3, dict(dilation=2, pads=(1, 1))),
        # Input channels in runs of the vector scatter (a vocoder's first
        # upsampling: eight phases, several runs, a shorter last one).
        ("runs_120_in_stride_8", 120, 13, 70, 16, dict(stride=8, pads=(4, 4), act=2)),
        # A stride past the full width: only the first phases have columns.
        ("stride_past_width", 3, 4, 1, 2, dict(stride=5, output_pad=1)),
        # Cuts wider than a whole block of the vector scatter at both ends,
        # starting and ending inside a group of stride columns.
        ("wide_cuts_mid_group", 3, 5, 200, 5, dict(stride=3, pads=(200, 205), act=2)),
        # A dilated kernel reaching back more than a block: the kept columns
        # start past the first block, in blocks that read before the input.
        ("dilated_reach_past_cut", 2, 3, 150, 3, dict(dilation=40, pads=(70, 70))),
        # Columns no input reaches (the gaps, the output pad, the tail past
        # the input) keep a -0 bias: no product of a zero is added there.
        ("minus_zero_bias_unreached", 4, 3, 20, 2,
         dict(stride=3, output_pad=2, tweak=_minus_zero_bias)),
        # An infinite weight makes infinities only where its input position
        # exists; the columns at the ends that it does not reach stay finite.
        ("infinite_weight_at_the_ends", 3, 2, 90, 3, dict(stride=2, tweak=_infinite_weight)),
        # A step of 0 puts every input position on the kernel's columns, a
        # dilation of 0 every kernel position on the input position's column:
        # the scatter's own order, input position, channel, kernel position.
        ("stride_0_inputs_on_the_kernel", 5, 4, 9, 3, dict(stride=0, dilation=2, act=1)),
        ("dilation_0_kernel_on_one_column", 6, 3, 11, 4,
         dict(stride=2, dilation=0, pads=(1, 2), act=4)),
    ]
    cases = [deconv1d_case(n, i, o, w, k, s, **kw) for s, (n, i, o, w, k, kw) in enumerate(rows)]
    cases.append(deconv1d_case("from_input_k3_out5", 4, 5, 13, 3, 30, stride=2, act=1,
                               from_input=True))
    cases.append(deconv1d_case("from_input_no_bias", 7, 3, 7, 2, 31, from_input=True,
                               bias=False, pads=(1, 1)))
    rng = np.random.default_rng(32)
    x = rng.uniform(-1, 1, (4, 5)).astype(F32)
    good = {0: 3, 1: 3, 5: 1, 6: 36}
    w36 = (rng.uniform(-1, 1, 36).astype(F32), "float32")
    b3 = rng.uniform(-1, 1, 3).astype(F32)
    blob = rng.uniform(-1, 1, (4, 3, 3)).astype(F32)
    # A kernel of no position reads no weight (the one in the file is not
    # read): the full width (w − 1)·stride − dilation + 1 of activated biases,
    # then the cut.
    for name, p, act in (("kernel_0_activated_bias", {0: 3, 1: 0, 3: 2, 5: 1, 6: 1, 9: 4}, 4),
                         ("kernel_0_cut", {0: 3, 1: 0, 3: 3, 5: 1, 6: 1, 4: 1, 15: 2}, 0)):
        width = (x.shape[1] - 1) * p[3] - 1 + 1
        full = activate(np.repeat(b3.astype(np.float64)[:, None], width, axis=1), act, [])
        top = deconv_cut(full, p.get(4, 0), p.get(15, 0), 0)
        cases.append(Case(name, "Deconvolution1D", [x], top.astype(F32), params=p,
                          weights=[(w36[0][:1], "float32"), b3], check=("rel", 1e-6, 1e-7)))
    # Refused at load: a negative kernel, step, dilation or output pad; at
    # forward, a negative margin. No output (-100): margins past the
    # full-size result's width, a requested width without a rule to place
    # it, a cut of every column.
    refusals = [
        ("kernel_negative", {**good, 1: -1}, [x], [w36, b3], "load"),
        ("stride_negative", {**good, 3: -1}, [x], [w36, b3], "load"),
        ("dilation_negative", {**good, 2: -2}, [x], [w36, b3], "load"),
        ("negative_output_pad", {**good, 18: -2}, [x], [w36, b3], "load"),
        ("clip_without_bounds", {**good, 9: 3, 10: [0.5]}, [x], [w36, b3], "load"),
        ("out_channels_0", {**good, 0: 0, 5: 0}, [x], [w36], "empty"),
        ("output_w_above_full", {**good, 20: 8, 4: SAME_UPPER}, [x], [w36, b3], "refused"),
        ("output_w_without_auto_pads", {**good, 20: 5}, [x], [w36, b3], "empty"),
        ("negative_explicit_cut", {**good, 4: 2, 15: -1}, [x], [w36, b3], "refused"),
        ("cut_everything", {**good, 4: 4, 15: 3}, [x], [w36, b3], "empty"),
        ("cut_past_the_width", {**good, 4: 5, 15: 3}, [x], [w36, b3], "empty"),
        ("weights_for_other_input", good, [x[:3]], [w36, b3], "forward"),
        ("from_input_bias_missing", {**good, 28: 1}, [x, blob], [], "forward"),
        ("from_input_blob_for_other_input", {**good, 28: 1}, [x[:3], blob, b3], [], "forward"),
        # The full width (4 strides, the kernel and the output pad) one past an int.
        ("output_pad_past_int", {**good, 18: 2**31 - 7}, [x], [w36, b3], "refused"),
    ]
    cases += [Case(n, "Deconvolution1D", b, None, params=p, weights=wt, expect=e)
              for n, p, b, wt, e in refusals]
    return cases


@fixture("deconvolution_depthwise1d")
def deconvolution_depthwise1d_cases():
    rows = [
        ("dw_single_channel", 1, 1, 1, 13, 3, dict(stride=2)),
        ("dw_one_group_3_to_2", 3, 2, 1, 7, 3, dict(dilation=2, act=1)),
        ("dw_depthwise_4", 4, 4, 4, 13, 3, dict(stride=2, pads=(1, 1), act=4)),
        ("dw_grouped_4_to_6", 4, 6, 2, 7, 2, dict(stride=3, output_pad=2)),
        ("dw_depthwise_16_auto", 16, 16, 16, 29, 5,
         dict(stride=2, pads=(SAME_LOWER, SAME_LOWER), output_w=55, act=5)),
        ("dw_multiplier_2", 12, 24, 12, 7, 3, dict(stride=1, dilation=3, act=6)),
        # The scatter as it is, grouped, with a step or a dilation of 0.
        ("dw_grouped_stride_0", 4, 6, 2, 5, 3, dict(stride=0, act=1)),
        ("dw_depthwise_dilation_0", 4, 4, 4, 7, 3, dict(stride=2, dilation=0, pads=(1, 1))),
    ]
    cases = [deconv1d_case(n, i, o, w, k, 40 + s, group=g, **kw)
             for s, (n, i, o, g, w, k, kw) in enumerate(rows)]
    cases.append(deconv1d_case("dw_from_input_group_2", 4, 4, 13, 3, 50, group=2,
                               from_input=True, act=2))
    rng = np.random.default_rng(51)
    x = rng.uniform(-1, 1, (4, 5)).astype(F32)
    w12 = (rng.uniform(-1, 1, 12).astype(F32), "float32")
    good = {0: 4, 1: 3, 6: 12, 7: 4}
    refusals = [
        ("group_0", {**good, 7: 0}, [x], [w12], "load"),
        ("outputs_not_multiple_of_group", {**good, 0: 6}, [x], [w12], "load"),
        ("inputs_not_multiple_of_group", good, [x[:3]], [w12], "forward"),
        ("from_input_inputs_not_multiple", {**good, 28: 1},
         [x[:3], rng.uniform(-1, 1, (3, 1, 3)).astype(F32)], [], "forward"),
    ]
    cases += [Case(n, "DeconvolutionDepthWise1D", b, None, params=p, weights=wt, expect=e)
              for n, p, b, wt, e in refusals]
    return cases


def pool1d_numpy(x, method, kernel, stride, pad_left, pad_right, mode, include):
    """The sliding-window modes in float64: full (0), valid (1), same (2, 3)."""
    w = x.shape[-1]
    before, after = 0, 0
    if mode == 0:
        tail = (w + pad_left + pad_right - kernel) % stride
        before, after = pad_left, pad_right + (stride - tail if tail else 0)
    elif mode == 1:
        before, after = pad_left, pad_right
    else:
        total = kernel - 1 - (w - 1) % stride
        if total > 0:
            before = total // 2 if mode == 2 else total - total // 2
            after = total - before
    fill = 0.0 if method == 1 else -np.finfo(np.float32).max
    xp = np.pad(x.astype(np.float64), ((0, 0), (before, after)), constant_values=fill)
    width = xp.shape[-1]
    outw = (width - kernel) // stride + 1
    limit = w + pad_left + pad_right if mode == 0 else width
    out = np.zeros((x.shape[0], outw))
    for i in range(outw):
        window = xp[:, i * stride:i * stride + kernel]
        if method == 0:
            out[:, i] = window.max(axis=1)
        elif include:
            out[:, i] = window.mean(axis=1)
        else:
            cells = [p for p in range(i * stride, i * stride + kernel)
                     if pad_left <= p < limit - pad_right]
            out[:, i] = xp[:, cells].sum(axis=1) / len(cells) if cells else np.nan
    return out


def pool1d_case(name, x, params, top, check=("rel", 2e-6, 1e-7)):
    return Case(name, "Pooling1D", [x], top.astype(F32), params=params, check=check,
                x86=("same",))


@fixture("pooling1d")
def pooling1d_cases():
    torch = _torch()
    F = torch.nn.functional
    rng = np.random.default_rng(60)
    cases = []

    def values(h, w):
        return rng.uniform(-2, 2, (h, w)).astype(F32)

    # Valid mode against torch, symmetric pads, the average both ways.
    for i, (h, w, k, s, pad, method, include) in enumerate([
            (3, 13, 3, 1, 1, 0, 0), (7, 29, 5, 2, 2, 1, 1), (16, 13, 4, 3, 2, 1, 0),
            (1, 7, 2, 2, 0, 0, 0), (12, 29, 3, 2, 1, 1, 0), (33, 7, 7, 1, 3, 1, 1)]):
        x = values(h, w)
        t = torch.from_numpy(x.astype(np.float64))[None]
        if method == 0:
            top = F.max_pool1d(t, k, s, pad)[0].numpy()
        else:
            top = F.avg_pool1d(t, k, s, pad, count_include_pad=bool(include))[0].numpy()
        cases.append(pool1d_case("valid_%s_h%d_w%d_k%d_s%d_p%d%s" % (
            "max" if method == 0 else "avg", h, w, k, s, pad, "_incl" if include else ""), x,
            {0: method, 1: k, 2: s, 3: pad, 5: 1, 6: include}, top))
    # Adaptive pools against torch.
    for h, w, a, method in [(3, 5, 3, 1), (7, 29, 13, 0), (16, 13, 29, 1), (5, 7, 1, 0)]:
        x = values(h, w)
        t = torch.from_numpy(x.astype(np.float64))[None]
        top = (F.adaptive_max_pool1d(t, a) if method == 0 else F.adaptive_avg_pool1d(t, a))
        cases.append(pool1d_case("adaptive_%s_w%d_to_%d" % ("max" if method == 0 else "avg",
                                                              w, a), x,
                                 {0: method, 7: 1, 8: a}, top[0].numpy()))
    # The whole input.
    for h, w, method in [(7, 13, 0), (13, 29, 1)]:
        x = values(h, w)
        top = x.astype(np.float64).max(axis=1) if method == 0 else x.astype(
            np.float64).mean(axis=1)
        cases.append(pool1d_case("whole_%s_w%d" % ("max" if method == 0 else "avg", w), x,
                                 {0: method, 4: 1}, top))
    # Full and same modes (numpy), the padding parameters shaping the averages.
    for i, (name, h, w, k, s, pl, pr, mode, method, include) in enumerate([
            ("full_tail_w5_k2_s2", 3, 5, 2, 2, 0, 0, 0, 0, 0),
            ("full_avg_tail_excluded", 7, 13, 3, 2, 1, 1, 0, 1, 0),
            ("full_avg_included", 4, 29, 5, 3, 2, 1, 0, 1, 1),
            ("same_upper_w5_k3_s2", 3, 5, 3, 2, 0, 0, 2, 1, 0),
            ("same_lower_k4", 5, 13, 4, 1, 0, 0, 3, 0, 0),
            ("same_k1_s2_unpadded", 2, 7, 1, 2, 0, 0, 2, 1, 0),
            ("same_avg_pads_cover", 3, 13, 4, 1, 1, 1, 3, 1, 0),
            ("valid_avg_edges_w3", 2, 3, 3, 1, 1, 1, 1, 1, 0),
            ("max_negative_in_padding", 3, 7, 3, 1, 2, 2, 1, 0, 0),
            # Negative pads in a same mode only move the average's limits.
            ("same_avg_negative_pads", 3, 13, 4, 2, -1, -2, 2, 1, 0),
            ("same_avg_negative_left_pad", 3, 13, 3, 1, -2, 1, 3, 1, 0)]):
        x = values(h, w) - (3.0 if "negative" in name else 0.0)
        top = pool1d_numpy(x, method, k, s, pl, pr, mode, include)
        cases.append(pool1d_case(name, x, {0: method, 1: k, 2: s, 3: pl, 14: pr, 5: mode,
                                           6: include}, top))
    # Refused at load: a stride or window that the formulas cannot take, and
    # a method that would leave the top unwritten. Negative pads in the
    # padding modes reach the border, which refuses them (-100). A padded
    # input narrower than the window has no window: by less than a stride
    # the truncating division would make one past the row's end.
    x = values(3, 7)
    for name, p, expect in [("stride_0", {1: 3, 2: 0}, "load"), ("kernel_0", {1: 0}, "load"),
                            ("method_2", {0: 2, 1: 3}, "load"),
                            ("negative_pad_full", {1: 3, 3: -1}, "empty"),
                            ("negative_right_pad_valid", {1: 3, 3: 1, 14: -1, 5: 1}, "empty"),
                            ("adaptive_0", {7: 1, 8: 0}, "forward"),
                            ("narrower_than_window", {1: 9, 5: 1}, "forward"),
                            ("narrower_than_window_within_a_stride", {1: 9, 2: 3, 5: 1},
                             "empty"),
                            ("pads_past_int", {1: 3, 3: 2**30, 14: 2**30}, "refused"),
                            ("full_tail_one_past_int", {1: 2, 2: 2, 3: 0, 14: 2**31 - 8},
                             "refused")]:
        cases.append(Case(name, "Pooling1D", [x], None, params=p, expect=expect))
    return cases
