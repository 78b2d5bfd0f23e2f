"""Case tables of the 3-D convolution family: PyTorch's conv3d in float64
(groups for the depthwise type; the padding done first with the layers'
own rules), bias and the fused activation, within 1e-5 of Σ|w||x|."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32
SAME_UPPER, SAME_LOWER = -233, -234

# The fused activations in float64 (activation_type 1 to 6).
ACT_PARAMS = {2: [0.1], 3: [-0.5, 0.75], 6: [1.0 / 6, 0.5]}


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


def conv3d_pads(shape, kernel, stride, dilation, pads):
    """((front, behind), (top, bottom), (left, right)) as the layers pad a
    (d, h, w) input; pads = (left, right, top, bottom, front, behind)."""
    if max(pads) > 0:
        left, right, top, bottom, front, behind = pads
        return (front, behind), (top, bottom), (left, right)
    if all(p == SAME_UPPER for p in pads) or all(p == SAME_LOWER for p in pads):
        totals = [max(0, dl * (k - 1) - (n - 1) % s)
                  for n, k, s, dl in zip(shape, kernel, stride, dilation)]
        if not any(totals):
            return (0, 0), (0, 0), (0, 0)
        td, th, tw = totals
        if pads[0] == SAME_UPPER:
            return (td // 2, td - td // 2), (th // 2, th - th // 2), (tw // 2, tw - tw // 2)
        return (td // 2, td - td // 2), (th - th // 2, th // 2), (tw - tw // 2, tw // 2)
    return (0, 0), (0, 0), (0, 0)


def conv3d_case(name, inch, outch, shape, kernel, seed, group=1, stride=(1, 1, 1),
                dilation=(1, 1, 1), pads=(0,) * 6, bias=True, act=0, pad_value=0.0):
    import torch
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (inch,) + shape).astype(F32)
    weight = rng.uniform(-1, 1, (outch, inch // group) + kernel).astype(F32)
    b = rng.uniform(-1, 1, outch).astype(F32)
    padding = conv3d_pads(shape, kernel, stride, dilation, pads)
    xp = np.pad(x.astype(np.float64), ((0, 0),) + padding, constant_values=pad_value)

    def conv(inp, wt):
        return torch.nn.functional.conv3d(torch.from_numpy(inp)[None], torch.from_numpy(wt),
                                          stride=stride, dilation=dilation,
                                          groups=group)[0].numpy()

    sums = conv(xp, weight.astype(np.float64))
    bound = 1e-5 * conv(np.abs(xp), np.abs(weight.astype(np.float64))) + 1e-6
    if bias:
        sums = sums + b[:, None, None, None]
    params = ACT_PARAMS.get(act, [])
    top = activate(sums, act, params)
    # ids: kernel w/h/d, dilation w/h/d, stride w/h/d (w last in the tuples).
    p = {0: outch, 1: kernel[2], 11: kernel[1], 21: kernel[0], 2: dilation[2],
         12: dilation[1], 22: dilation[0], 3: stride[2], 13: stride[1], 23: stride[0],
         4: pads[0], 15: pads[1], 14: pads[2], 16: pads[3], 24: pads[4], 17: pads[5],
         18: float(pad_value), 5: int(bias), 6: weight.size, 9: act}
    if params:
        p[10] = [float(v) for v in params]
    layer = "Convolution3D"
    if group > 1 or name.startswith("dw_"):
        layer = "ConvolutionDepthWise3D"
        p[7] = group
    weights = [(weight, "float32")] + ([b] if bias else [])
    return Case(name, layer, [x], top.astype(F32), params=p, weights=weights,
                check=("bound", 1.5), x86=("same",), bound=bound)


def c_div(a, b):
    """Division truncating toward zero, as the layers' int arithmetic."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def conv3d_direct(x, weight, b, kernel, stride, dilation):
    """The layer's sums written out in float64 for an unpadded input: the
    output sizes by the truncating division, each output the bias plus
    weight × input over input channels and kernel cells. Serves kernels of
    0 cells, dilations of 0 and negative strides, which conv3d refuses."""
    inch, d, h, w = x.shape
    outch = b.shape[0]
    sizes = [c_div(n - (k - 1) * dl - 1, s) + 1
             for n, k, s, dl in zip((d, h, w), kernel, stride, dilation)]
    top = np.empty([outch] + sizes)
    bound = np.full([outch] + sizes, 1e-6)
    kd, kh, kw = kernel
    for o in range(outch):
        for z, i, j in np.ndindex(*sizes):
            total, mag = float(b[o]), 0.0
            for q, dz, dy, dx in np.ndindex(inch, kd, kh, kw):
                v = x[q, z * stride[0] + dz * dilation[0], i * stride[1] + dy * dilation[1],
                      j * stride[2] + dx * dilation[2]]
                wt = weight[o, q, dz, dy, dx]
                total += float(wt) * float(v)
                mag += abs(float(wt) * float(v))
            top[o, z, i, j] = total
            bound[o, z, i, j] += 1e-5 * mag
    return top, bound


def deconv3d_direct(x, weight, b, kernel, stride, dilation):
    """The layer's scatter written out in float64 (no pads, no output pad):
    the full-size result from the bias, each input value times each kernel
    weight added at its cell. Serves kernels of 0 cells and strides or
    dilations of 0, which conv_transpose3d refuses."""
    inch, d, h, w = x.shape
    outch = b.shape[0]
    sizes = [(n - 1) * s + dl * (k - 1) + 1
             for n, k, s, dl in zip((d, h, w), kernel, stride, dilation)]
    top = np.empty([outch] + sizes)
    mag = np.zeros([outch] + sizes)
    kd, kh, kw = kernel
    for o in range(outch):
        top[o] = float(b[o])
        for q, z, i, j in np.ndindex(inch, d, h, w):
            for dz, dy, dx in np.ndindex(kd, kh, kw):
                cell = (o, z * stride[0] + dz * dilation[0], i * stride[1] + dy * dilation[1],
                        j * stride[2] + dx * dilation[2])
                product = float(weight[o, q, dz, dy, dx]) * float(x[q, z, i, j])
                top[cell] += product
                mag[cell] += abs(product)
    return top, 1e-5 * mag + 1e-6


def direct_case(name, layer, render, inch, outch, shape, kernel, stride, dilation, seed,
                weight_count=None):
    """A case whose top `render` (conv3d_direct or deconv3d_direct) writes
    out; with no kernel cell the layer still loads `weight_count` weights."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (inch,) + shape).astype(F32)
    weight = rng.uniform(-1, 1, (outch, inch) + kernel).astype(F32)
    b = rng.uniform(-1, 1, outch).astype(F32)
    top, bound = render(x, weight, b, kernel, stride, dilation)
    stored = weight.reshape(-1) if weight.size else np.zeros(weight_count, F32)
    p = {0: outch, 1: kernel[2], 11: kernel[1], 21: kernel[0], 2: dilation[2],
         12: dilation[1], 22: dilation[0], 3: stride[2], 13: stride[1], 23: stride[0],
         5: 1, 6: stored.size}
    return Case(name, layer, [x], top.astype(F32), params=p,
                weights=[(stored, "float32"), b], check=("bound", 1.5), x86=("same",),
                bound=bound)


@fixture("convolution3d")
def convolution3d_cases():
    rows = [
        ("k3_auto_upper_4x4x4", 3, 7, (4, 4, 4), (3, 3, 3), dict(pads=(SAME_UPPER,) * 6)),
        ("k2_auto_lower", 2, 3, (5, 3, 7), (2, 2, 2), dict(pads=(SAME_LOWER,) * 6, act=1)),
        ("explicit_pads_value", 4, 5, (3, 5, 7), (3, 2, 3),
         dict(pads=(1, 2, 0, 1, 1, 0), pad_value=0.5, act=4)),
        ("strided_dilated", 5, 4, (7, 6, 13), (2, 3, 3),
         dict(stride=(2, 1, 3), dilation=(1, 2, 2), act=5)),
        ("auto_stride_above_kernel", 3, 2, (5, 5, 7), (1, 3, 3),
         dict(stride=(3, 1, 2), pads=(SAME_UPPER,) * 6, act=2)),
        ("no_bias_clip", 16, 13, (3, 4, 5), (1, 1, 3), dict(bias=False, act=3)),
        ("pointwise_6", 6, 2, (2, 3, 29), (1, 1, 1), dict(act=6)),
        # Five pads -233 and one 0: no padding at all.
        ("five_auto_pads_one_0", 2, 3, (3, 4, 5), (3, 3, 3),
         dict(pads=(SAME_UPPER,) * 5 + (0,))),
    ]
    cases = [conv3d_case(n, i, o, s, k, 70 + j, **kw) for j, (n, i, o, s, k, kw) in
             enumerate(rows)]
    # pad_left alone: the other five pads default to it.
    alone = conv3d_case("pad_left_alone", 2, 2, (2, 3, 4), (2, 2, 2), 79, pads=(1,) * 6)
    for pad_id in (15, 14, 16, 24, 17):
        del alone.params[pad_id]
    cases.append(alone)
    # A kernel of 0 cells: every output the bias, (n + dilation - 1) / stride
    # + 1 of them per axis; a dilation of 0: every kernel row reads the
    # window's first row; a negative stride: the one window at the start.
    cases += [
        direct_case("kernel_0", "Convolution3D", conv3d_direct, 2, 3, (2, 3, 4), (0, 0, 0),
                    (1, 1, 2), (1, 2, 1), 76, weight_count=5),
        direct_case("dilation_h_0", "Convolution3D", conv3d_direct, 2, 3, (3, 4, 5),
                    (2, 3, 2), (1, 1, 1), (1, 0, 2), 77),
        direct_case("negative_stride_w", "Convolution3D", conv3d_direct, 2, 2, (3, 3, 3),
                    (2, 2, 2), (1, 1, -2), (1, 1, 1), 78)]
    rng = np.random.default_rng(80)
    x = rng.uniform(-1, 1, (2, 3, 4, 5)).astype(F32)
    w = (rng.uniform(-1, 1, 3 * 2 * 8).astype(F32), "float32")
    good = {0: 3, 1: 2, 6: 48}
    for name, p, weights, expect in [
            ("stride_h_0", {**good, 13: 0}, [w], "load"),
            ("negative_dilation", {**good, 12: -1}, [w], "load"),
            ("out_channels_0", {**good, 0: 0}, [w], "empty"),
            ("positive_and_negative_pads", {**good, 4: 1, 17: -2}, [w], "load"),
            ("weight_count_for_other_input", {**good, 6: 24}, [(w[0][:24], "float32")],
             "forward"),
            ("smaller_than_kernel", {**good, 21: 5, 6: 3 * 2 * 2 * 2 * 5},
             [(np.zeros(120, F32), "float32")], "forward"),
            # Depth 3 carried one past an int by a pad, or by the automatic
            # total of a huge dilation.
            ("behind_one_past_int", {**good, 17: 2**31 - 3}, [w], "refused"),
            ("auto_total_past_int", {**good, 4: SAME_UPPER, 22: 2**31 - 1}, [w], "refused")]:
        cases.append(Case(name, "Convolution3D", [x], None, params=p, weights=weights,
                          expect=expect))
    return cases


@fixture("convolution_depthwise3d")
def convolution_depthwise3d_cases():
    rows = [
        ("dw_depthwise_2", 2, 2, 2, (3, 4, 5), (3, 3, 3), dict(pads=(1,) * 6)),
        ("dw_one_group", 3, 4, 1, (3, 3, 7), (2, 2, 2), dict(act=1)),
        ("dw_grouped_4_to_6", 4, 6, 2, (4, 3, 5), (2, 3, 3), dict(pads=(SAME_LOWER,) * 6)),
        ("dw_depthwise_16_strided", 16, 16, 16, (5, 7, 13), (3, 3, 3),
         dict(stride=(2, 2, 2), pads=(SAME_UPPER,) * 6, act=4)),
        ("dw_multiplier_2", 3, 6, 3, (2, 5, 7), (1, 3, 3), dict(dilation=(1, 2, 1), act=5)),
    ]
    cases = [conv3d_case(n, i, o, s, k, 90 + j, group=g, **kw) for j, (n, i, o, g, s, k, kw)
             in enumerate(rows)]
    rng = np.random.default_rng(99)
    x = rng.uniform(-1, 1, (4, 3, 3, 3)).astype(F32)
    w = (rng.uniform(-1, 1, 4 * 8).astype(F32), "float32")
    good = {0: 4, 1: 2, 6: 32, 7: 4}
    for name, p, bottom, expect in [
            ("group_0", {**good, 7: 0}, x, "load"),
            ("outputs_not_multiple_of_group", {**good, 0: 6, 6: 48}, x, "load"),
            ("inputs_not_multiple_of_group", good, x[:3], "forward")]:
        cases.append(Case(name, "ConvolutionDepthWise3D", [bottom], None, params=p,
                          weights=[w], expect=expect))
    return cases


def pool3d_numpy(x, method, kernel, stride, pads, mode, include):
    """The sliding-window modes on (c, d, h, w) in float64; kernel and stride
    (d, h, w); pads (left, right, top, bottom, front, behind)."""
    sizes = x.shape[1:]
    pb = (pads[4], pads[2], pads[0])
    pa = (pads[5], pads[3], pads[1])
    before, after = [0, 0, 0], [0, 0, 0]
    if mode in (0, 1):
        for a in range(3):
            before[a], after[a] = pb[a], pa[a]
            if mode == 0:
                tail = (sizes[a] + pb[a] + pa[a] - kernel[a]) % stride[a]
                after[a] += stride[a] - tail if tail else 0
    else:
        totals = [max(0, kernel[a] - 1 - (sizes[a] - 1) % stride[a]) for a in range(3)]
        if any(totals):
            for a in range(3):
                before[a] = totals[a] - totals[a] // 2 if mode == 3 and a > 0 else totals[a] // 2
                after[a] = totals[a] - before[a]
    fill = 0.0 if method == 1 else -np.finfo(np.float32).max
    xp = np.pad(x.astype(np.float64), ((0, 0),) + tuple(zip(before, after)),
                constant_values=fill)
    padded = xp.shape[1:]
    outs = [(padded[a] - kernel[a]) // stride[a] + 1 for a in range(3)]
    limit = [sizes[a] + pb[a] + pa[a] if mode == 0 else padded[a] for a in range(3)]
    out = np.zeros((x.shape[0],) + tuple(outs))
    for z in range(outs[0]):
        for i in range(outs[1]):
            for j in range(outs[2]):
                starts = (z * stride[0], i * stride[1], j * stride[2])
                win = xp[:, starts[0]:starts[0] + kernel[0], starts[1]:starts[1] + kernel[1],
                         starts[2]:starts[2] + kernel[2]]
                if method == 0:
                    out[:, z, i, j] = win.max(axis=(1, 2, 3))
                elif include:
                    out[:, z, i, j] = win.mean(axis=(1, 2, 3))
                else:
                    keep = [[p for p in range(starts[a], starts[a] + kernel[a])
                             if pb[a] <= p < limit[a] - pa[a]] for a in range(3)]
                    cells = xp[:, keep[0]][:, :, keep[1]][:, :, :, keep[2]]
                    n = cells[0].size
                    out[:, z, i, j] = cells.sum(axis=(1, 2, 3)) / n if n else np.nan
    return out


@fixture("pooling3d")
def pooling3d_cases():
    import torch
    F = torch.nn.functional
    rng = np.random.default_rng(120)
    cases = []

    def case(name, x, params, top):
        return Case(name, "Pooling3D", [x], top.astype(F32), params=params,
                    check=("rel", 2e-6, 1e-7), x86=("same",))

    def values(*shape):
        return rng.uniform(-2, 2, shape).astype(F32)

    # Valid mode against torch (symmetric pads), the average both ways.
    for name, shape, k, s, pad, method, include in [
            ("valid_max_k3", (3, 5, 7, 13), 3, 1, 1, 0, 0),
            ("valid_avg_incl_k2_s2", (7, 4, 6, 7), 2, 2, 1, 1, 1),
            ("valid_avg_excl_k3_s2", (16, 5, 5, 7), 3, 2, 1, 1, 0)]:
        x = values(*shape)
        t = torch.from_numpy(x.astype(np.float64))[None]
        top = F.max_pool3d(t, k, s, pad) if method == 0 else F.avg_pool3d(
            t, k, s, pad, count_include_pad=bool(include))
        cases.append(case(name, x, {0: method, 1: k, 2: s, 3: pad, 5: 1, 6: include},
                          top[0].numpy()))
    for name, shape, out, method in [("adaptive_avg_5_to_3", (2, 5, 5, 5), (3, 3, 3), 1),
                                     ("adaptive_max_mixed", (3, 4, 7, 13), (2, 5, 4), 0)]:
        x = values(*shape)
        t = torch.from_numpy(x.astype(np.float64))[None]
        top = F.adaptive_avg_pool3d(t, out) if method == 1 else F.adaptive_max_pool3d(t, out)
        cases.append(case(name, x, {0: method, 7: 1, 8: out[2], 18: out[1], 28: out[0]},
                          top[0].numpy()))
    x = values(2, 3, 4, 5)
    cases.append(case("adaptive_w_only_keeps_others", x, {0: 1, 7: 1, 8: 5, 18: -233, 28: -233},
                      x.astype(np.float64)))
    x = values(2, 4, 4, 4)
    cases.append(case("adaptive_default_axes", x, {0: 0, 7: 1, 8: 2},
                      F.adaptive_max_pool3d(torch.from_numpy(x.astype(np.float64))[None],
                                            2)[0].numpy()))
    x = values(5, 3, 4, 7)
    cases.append(case("whole_avg", x, {0: 1, 4: 1}, x.astype(np.float64).mean(axis=(1, 2, 3))))
    cases.append(case("whole_max", x, {4: 1}, x.astype(np.float64).max(axis=(1, 2, 3))))
    for name, shape, k, s, pads, mode, method, include in [
            ("full_tail_w5", (2, 3, 3, 5), (1, 1, 2), (1, 1, 2), (0,) * 6, 0, 0, 0),
            ("full_avg_excl", (3, 4, 5, 7), (2, 3, 2), (2, 2, 3), (1, 0, 1, 1, 0, 1), 0, 1, 0),
            ("same_lower_k2", (2, 3, 4, 5), (2, 2, 2), (1, 1, 1), (0,) * 6, 3, 1, 0),
            ("same_upper_k3_s2", (2, 5, 6, 7), (3, 3, 3), (2, 2, 2), (0,) * 6, 2, 0, 0),
            ("same_stride_above_kernel", (2, 4, 5, 7), (1, 3, 3), (2, 1, 1), (0,) * 6, 2, 1,
             1),
            ("valid_corner_count_1", (2, 3, 3, 3), (2, 2, 2), (1, 1, 1), (1,) * 6, 1, 1, 0)]:
        x = values(*shape)
        top = pool3d_numpy(x, method, k, s, pads, mode, include)
        p = {0: method, 1: k[2], 11: k[1], 21: k[0], 2: s[2], 12: s[1], 22: s[0], 3: pads[0],
             14: pads[1], 13: pads[2], 15: pads[3], 23: pads[4], 16: pads[5], 5: mode,
             6: include}
        cases.append(case(name, x, p, top))
    x = values(2, 3, 3, 3)
    for name, p, expect in [("stride_d_0", {1: 2, 22: 0}, "load"), ("method_2", {0: 2, 1: 2},
                                                                       "load"),
                            ("negative_pad", {1: 2, 23: -1}, "load"),
                            ("adaptive_0", {7: 1, 8: 0}, "forward"),
                            ("window_above_input", {1: 2, 21: 5, 5: 1}, "forward"),
                            ("pads_past_int", {1: 2, 3: 2**30, 14: 2**30, 13: 0, 23: 0},
                             "refused"),
                            ("front_one_past_int", {1: 2, 23: 2**31 - 3, 16: 0, 5: 1},
                             "refused")]:
        cases.append(Case(name, "Pooling3D", [x], None, params=p, expect=expect))
    return cases


def deconv3d_case(name, inch, outch, shape, kernel, seed, group=1, stride=(1, 1, 1),
                  dilation=(1, 1, 1), pads=(0,) * 6, output_pad=(0, 0, 0), output=(0, 0, 0),
                  bias=True, act=0):
    """shape, kernel, stride, dilation, output_pad, output: (d, h, w);
    pads: (left, right, top, bottom, front, behind)."""
    import torch
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (inch,) + shape).astype(F32)
    cg, ng = inch // group, outch // group
    ours = rng.uniform(-1, 1, (outch, cg) + kernel).astype(F32)
    theirs = ours.reshape(group, ng, cg, *kernel).transpose(0, 2, 1, 3, 4, 5).reshape(
        inch, ng, *kernel)
    b = rng.uniform(-1, 1, outch).astype(F32)

    def deconv(inp, wt):
        full = torch.nn.functional.conv_transpose3d(
            torch.from_numpy(inp)[None], torch.from_numpy(np.ascontiguousarray(wt)),
            stride=stride, dilation=dilation, groups=group)[0].numpy()
        return np.pad(full, ((0, 0),) + tuple((0, e) for e in output_pad))

    x64 = x.astype(np.float64)
    sums = deconv(x64, theirs.astype(np.float64))
    bound = 1e-5 * deconv(np.abs(x64), np.abs(theirs.astype(np.float64))) * 1.5 + 1e-6
    if bias:
        sums = sums + b[:, None, None, None]
    params = ACT_PARAMS.get(act, [])
    top = activate(sums, act, params)
    full = top.shape[1:]
    left, right, tp, bottom, front, behind = pads
    if max(pads) > 0:
        cuts = ((front, behind), (tp, bottom), (left, right))
    elif min(output) > 0:
        cuts = []
        for size, want in zip(full, output):
            c = size - want
            first = c // 2 if SAME_UPPER in pads else c - c // 2
            cuts.append((first, c - first))
    else:
        cuts = ((0, 0),) * 3
    window = tuple(slice(a, n - z) for (a, z), n in zip(cuts, full))
    top, bound = top[(slice(None),) + window], bound[(slice(None),) + window]
    p = {0: outch, 1: kernel[2], 11: kernel[1], 21: kernel[0], 2: dilation[2],
         12: dilation[1], 22: dilation[0], 3: stride[2], 13: stride[1], 23: stride[0],
         4: left, 15: right, 14: tp, 16: bottom, 24: front, 17: behind, 18: output_pad[2],
         19: output_pad[1], 20: output_pad[0], 25: output[2], 26: output[1], 27: output[0],
         5: int(bias), 6: ours.size, 9: act}
    if params:
        p[10] = [float(v) for v in params]
    layer = "Deconvolution3D"
    if name.startswith("dw_"):
        layer = "DeconvolutionDepthWise3D"
        p[7] = group
    return Case(name, layer, [x], top.astype(F32), params=p,
                weights=[(ours, "float32")] + ([b] if bias else []), check=("bound", 1),
                x86=("same",), bound=bound)


@fixture("deconvolution3d")
def deconvolution3d_cases():
    rows = [
        ("k3_unit", 2, 3, (3, 4, 5), (3, 3, 3), {}),
        ("pads_1_all", 3, 2, (2, 3, 4), (3, 3, 3), dict(pads=(1,) * 6, act=1)),
        ("output_pad_1", 2, 2, (2, 2, 3), (2, 2, 2), dict(output_pad=(1, 1, 1), act=4,
                                                         bias=False)),
        ("auto_upper_to_5", 3, 4, (3, 3, 3), (2, 2, 2),
         dict(stride=(2, 2, 2), pads=(SAME_UPPER,) * 6, output=(5, 5, 5))),
        ("auto_lower_to_size", 2, 3, (3, 2, 4), (3, 2, 3),
         dict(stride=(1, 2, 2), pads=(SAME_LOWER,) * 6, output=(4, 3, 8), act=5)),
        ("stride_2_k1_gaps", 4, 3, (3, 3, 3), (1, 1, 1), dict(stride=(2, 2, 2), act=2)),
        ("dilated_strided", 5, 2, (2, 3, 7), (2, 2, 3),
         dict(stride=(1, 2, 3), dilation=(2, 1, 2), pads=(1, 0, 0, 1, 1, 1), act=6)),
        # output_w and output_h set, output_d explicitly 0: nothing is cut.
        ("requested_depth_0", 2, 2, (2, 3, 3), (2, 2, 2),
         dict(pads=(SAME_UPPER,) * 6, output=(0, 3, 3))),
    ]
    cases = [deconv3d_case(n, i, o, s, k, 130 + j, **kw)
             for j, (n, i, o, s, k, kw) in enumerate(rows)]
    # No kernel cell: the bias over (n − 1)·stride + 1 − dilation cells per
    # axis; a stride of 0 stacks every input on the kernel's cells; a
    # dilation of 0 stacks the kernel's rows.
    cases += [
        direct_case("kernel_0", "Deconvolution3D", deconv3d_direct, 2, 3, (2, 3, 4),
                    (0, 0, 0), (1, 2, 2), (1, 1, 1), 136, weight_count=5),
        direct_case("stride_h_0", "Deconvolution3D", deconv3d_direct, 2, 3, (2, 3, 4),
                    (2, 2, 3), (1, 0, 2), (1, 1, 1), 137),
        direct_case("dilation_w_0", "Deconvolution3D", deconv3d_direct, 2, 2, (2, 2, 3),
                    (2, 3, 3), (2, 1, 1), (1, 2, 0), 138)]
    rng = np.random.default_rng(140)
    x = rng.uniform(-1, 1, (2, 2, 2, 2)).astype(F32)
    w = (rng.uniform(-1, 1, 3 * 2 * 8).astype(F32), "float32")
    good = {0: 3, 1: 2, 6: 48}
    for name, p, expect in [("negative_stride", {**good, 23: -1}, "load"),
                            ("negative_output_pad", {**good, 19: -1}, "load"),
                            ("out_channels_0", {**good, 0: 0}, "empty"),
                            ("kernel_0_on_one_cell", {**good, 1: 0, 11: 2, 21: 2, 3: 0},
                             "empty"),
                            ("requested_above_full", {**good, 4: SAME_UPPER, 25: 9}, "forward"),
                            ("requested_without_auto_pads", {**good, 25: 2}, "empty"),
                            ("cut_past_extent", {**good, 4: 2}, "empty"),
                            ("cut_of_whole_width", {**good, 4: 1, 15: 2}, "empty"),
                            ("negative_explicit_cut", {**good, 4: 1, 15: -1}, "refused"),
                            ("weights_for_other_input", {**good, 6: 24}, "forward"),
                            ("output_pad_behind_past_int", {**good, 20: 2**31 - 3},
                             "refused")]:
        cases.append(Case(name, "Deconvolution3D", [x], None, params=p,
                          weights=[w] if p[6] == 48 else [(w[0][:24], "float32")],
                          expect=expect))
    return cases


@fixture("deconvolution_depthwise3d")
def deconvolution_depthwise3d_cases():
    rows = [
        ("dw_depthwise_4", 4, 4, 4, (2, 3, 4), (3, 3, 3), dict(stride=(2, 1, 2), act=1)),
        ("dw_one_group", 3, 2, 1, (2, 2, 3), (2, 2, 2), dict(pads=(1,) * 6)),
        ("dw_grouped_4_to_6", 4, 6, 2, (2, 3, 3), (2, 3, 2),
         dict(stride=(2, 2, 2), pads=(SAME_LOWER,) * 6, output=(3, 5, 5), act=4)),
    ]
    cases = [deconv3d_case(n, i, o, s, k, 150 + j, group=g, **kw)
             for j, (n, i, o, g, s, k, kw) in enumerate(rows)]
    rng = np.random.default_rng(160)
    x = rng.uniform(-1, 1, (4, 2, 2, 2)).astype(F32)
    w = (rng.uniform(-1, 1, 4 * 8).astype(F32), "float32")
    good = {0: 4, 1: 2, 6: 32, 7: 4}
    for name, p, bottom, expect in [("group_0", {**good, 7: 0}, x, "load"),
                                    ("outputs_not_multiple", {**good, 0: 6, 6: 48}, x, "load"),
                                    ("inputs_not_multiple", good, x[:3], "forward"),
                                    ("requested_without_auto_pads", {**good, 25: 2}, x,
                                     "empty")]:
        cases.append(Case(name, "DeconvolutionDepthWise3D", [bottom], None, params=p,
                          weights=[w], expect=expect))
    return cases
