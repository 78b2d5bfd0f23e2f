"""Case tables of DeformableConv2D: torchvision's deform_conv2d in float64
(offsets, mask, stride, dilation; the layer's pads, which may differ per
side, applied as zeros first), plus bias and the fused activation. The
sums' rounding grows with the magnitudes of their terms, so each value's
bound is 1e-5 times the same convolution of |x|, |w| and |mask| (times the
activation's steepest slope), plus a little for the polynomial exp/log of
sigmoid and mish on packed outputs. NaN and huge offsets read as outside:
the oracle gets a far finite value in their place."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32
ACT_PARAMS = {2: [0.1], 3: [-0.5, 0.75], 6: [1.0 / 6, 0.5]}


def _torch():
    import torch
    import torchvision
    return torch, torchvision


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


def deform(x, offset, weight, mask, stride, dilation, pads):
    """float64 deform_conv2d of x (c, h, w); pads (left, right, top, bottom).
    A padded input narrower or lower than the kernel (which torchvision
    refuses) goes the way of negative pads, dilations below 1 and kernels
    without elements element by element."""
    if min(dilation) < 1 or weight.size == 0:
        return deform_by_element(x, offset, weight, mask, stride, dilation, pads)
    ext_w = dilation[0] * (weight.shape[3] - 1) + 1
    ext_h = dilation[1] * (weight.shape[2] - 1) + 1
    short = (x.shape[2] + pads[0] + pads[1] < ext_w or x.shape[1] + pads[2] + pads[3] < ext_h)
    if min(pads) < 0 or short:
        return deform_negative_pads(x, offset, weight, mask, stride, dilation, pads)
    torch, torchvision = _torch()
    left, right, top, bottom = pads
    xp = np.pad(x.astype(np.float64), ((0, 0), (top, bottom), (left, right)))
    t = lambda a: torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64))[None]
    out = torchvision.ops.deform_conv2d(
        t(xp), t(offset), torch.from_numpy(weight.astype(np.float64)), None,
        stride=(stride[1], stride[0]), padding=(0, 0), dilation=(dilation[1], dilation[0]),
        mask=None if mask is None else t(mask))
    return out[0].numpy()


def deform_negative_pads(x, offset, weight, mask, stride, dilation, pads, margin=4):
    """deform of pads that may be negative: the input gets `margin` zeros on
    every side and the pads before move into the offsets (zeros read as
    outside does); the larger output torchvision makes is cut back."""
    torch, torchvision = _torch()
    left, right, top, bottom = pads
    xp = np.pad(x.astype(np.float64), ((0, 0), (margin, margin), (margin, margin)))
    k_h, k_w = weight.shape[2], weight.shape[3]
    full_h = (xp.shape[1] - dilation[1] * (k_h - 1) - 1) // stride[1] + 1
    full_w = (xp.shape[2] - dilation[0] * (k_w - 1) - 1) // stride[0] + 1
    outh, outw = offset.shape[1], offset.shape[2]
    shifted = np.zeros((offset.shape[0], full_h, full_w))
    shifted[:, :outh, :outw] = offset
    shifted[0::2, :outh, :outw] += margin - top
    shifted[1::2, :outh, :outw] += margin - left
    full_mask = None
    if mask is not None:
        full_mask = np.zeros((mask.shape[0], full_h, full_w))
        full_mask[:, :outh, :outw] = mask
    t = lambda a: torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64))[None]
    out = torchvision.ops.deform_conv2d(
        t(xp), t(shifted), torch.from_numpy(weight.astype(np.float64)), None,
        stride=(stride[1], stride[0]), padding=(0, 0), dilation=(dilation[1], dilation[0]),
        mask=None if full_mask is None else t(full_mask))
    return out[0].numpy()[:, :outh, :outw]


def deform_by_element(x, offset, weight, mask, stride, dilation, pads, margin=4):
    """deform of any geometry: the sum over kernel elements of a 1×1
    deform_conv2d at stride 1 over the input with `margin` zeros round it
    (zeros read as outside does), each element's sample position moved into
    its offsets; no kernel element gives zeros."""
    torch, torchvision = _torch()
    outh, outw = offset.shape[1], offset.shape[2]
    k_h, k_w = weight.shape[2], weight.shape[3]
    c, h, w = x.shape
    full_h, full_w = max(h + 2 * margin, outh), max(w + 2 * margin, outw)
    xp = np.zeros((c, full_h, full_w))
    xp[:, margin:margin + h, margin:margin + w] = x
    oy, ox = np.arange(outh)[:, None], np.arange(outw)[None, :]
    t = lambda a: torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64))[None]
    total = np.zeros((weight.shape[0], outh, outw))
    for ky in range(k_h):
        for kx in range(k_w):
            e = ky * k_w + kx
            moved = np.zeros((2, full_h, full_w))
            moved[0, :outh, :outw] = offset[2 * e] + oy * stride[1] - pads[2] + ky * dilation[1] \
                + margin - oy
            moved[1, :outh, :outw] = offset[2 * e + 1] + ox * stride[0] - pads[0] + \
                kx * dilation[0] + margin - ox
            scale = np.zeros((1, full_h, full_w))
            scale[0, :outh, :outw] = 1 if mask is None else mask[e]
            out = torchvision.ops.deform_conv2d(
                t(xp), t(moved), torch.from_numpy(weight[:, :, ky:ky + 1, kx:kx + 1].astype(
                    np.float64)), None, mask=t(scale))
            total += out[0].numpy()[:, :outh, :outw]
    return total


def out_size(w, h, k, s, d, pads):
    """The output extents, the divisions truncating toward zero."""
    def extent(n, k, s, d):
        span = n - d * (k - 1) - 1
        return (span // s if span >= 0 else -(-span // s)) + 1
    return extent(w + pads[0] + pads[1], k[0], s[0], d[0]), \
        extent(h + pads[2] + pads[3], k[1], s[1], d[1])


def deform_case(name, inch, outch, w, h, seed, k=(3, 3), s=(1, 1), d=(1, 1), pads=(1, 1, 1, 1),
                bias=True, act=0, mask=True, extra_bottom=False, spread=1.5, offsets=None,
                gemm=1, large=False, edit=None, edit_input=None, offsets_wider=0, mask_wider=0,
                unread_weights=4):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (inch, h, w)).astype(F32)
    if edit_input:
        edit_input(x)
    maxk = k[0] * k[1]
    weight = rng.uniform(-1, 1, (outch, inch, k[1], k[0])).astype(F32)
    b = rng.uniform(-1, 1, outch).astype(F32)
    outw, outh = out_size(w, h, k, s, d, pads)
    # A kernel without elements reads no offset or mask: one channel each.
    off = (rng.uniform(-spread, spread, (2 * max(maxk, 1), outh, outw)).astype(F32)
           if offsets is None else offsets)
    m = rng.uniform(0, 1, (max(maxk, 1), outh, outw)).astype(F32)
    if edit:
        edit(off, m)
    # Blobs wider than the output: each is read at its own row width, so
    # the columns past outw (values that would show) are never read.
    off_blob = np.concatenate([off, np.full((off.shape[0], outh, offsets_wider), 0.5, F32)],
                              axis=2)
    m_blob = np.concatenate([m, np.full((m.shape[0], outh, mask_wider), 9, F32)], axis=2)
    oracle_off = np.nan_to_num(off.astype(np.float64), nan=1e6, posinf=1e6, neginf=-1e6)
    oracle_off = np.clip(oracle_off, -1e6, 1e6)
    used_mask = m if mask and not extra_bottom else None
    sums = deform(x, oracle_off, weight, used_mask, s, d, pads)
    bound = 1e-5 * deform(np.abs(x), oracle_off, np.abs(weight), used_mask, s, d, pads) + 1e-6
    if bias:
        sums = sums + b.astype(np.float64)[:, None, None]
        bound = bound + 1e-7 * np.abs(b.astype(np.float64))[:, None, None]
    params = ACT_PARAMS.get(act, [])
    top = activate(sums, act, params)
    bound = bound * 1.5 + (5e-6 if act in (4, 5) else 0)
    # Weights of a kernel without elements are never read; the model still
    # stores some, as a load of none fails.
    stored = weight if weight.size else np.ones(unread_weights, F32)
    p = {0: outch, 1: k[0], 11: k[1], 2: d[0], 12: d[1], 3: s[0], 13: s[1], 4: pads[0],
         15: pads[1], 14: pads[2], 16: pads[3], 5: int(bias), 6: stored.size, 9: act}
    if params:
        p[10] = [float(v) for v in params]
    bottoms = [x, off_blob]
    if mask or extra_bottom:
        bottoms.append(m_blob)
    if extra_bottom:
        bottoms.append(m_blob)
    weights = [(stored, "float32")] + ([b] if bias else [])
    return Case(name, "DeformableConv2D", bottoms, top.astype(F32), params=p, weights=weights,
                check=("bound", 1), x86=("bound", 2), bound=bound, large=large,
                options={"gemm_conv": gemm}, top_packing="ladder")


# (in, out) channels: every packing pair of every level (16, 8, 4, 1 on both
# sides on AVX-512), the 1 → 1 pair by 7 → 5.
CHANNEL_PAIRS = [(16, 16), (8, 16), (16, 8), (12, 16), (16, 12), (7, 16), (16, 5), (8, 8),
                 (7, 8), (12, 8), (8, 5), (8, 12), (12, 12), (7, 12), (12, 5), (7, 5)]
GEOMETRIES = [dict(), dict(s=(2, 1), pads=(1, 2, 0, 1)), dict(d=(2, 1), k=(3, 2)),
              dict(s=(2, 2), d=(1, 2), pads=(2, 0, 1, 1))]


@fixture("deformable_conv2d")
def deformable_conv2d_cases():
    cases = []
    for i, (inch, outch) in enumerate(CHANNEL_PAIRS):
        geometry = GEOMETRIES[i % len(GEOMETRIES)]
        for gemm in (1, 0):
            act = (i + 3 * gemm) % 7
            cases.append(deform_case("in%d_out%d_%s_act%d" % (inch, outch, "gemm" if gemm else
                                                                "direct", act),
                                     inch, outch, 7 + i % 3, 6 + i % 2, 10 * i + gemm,
                                     act=act, gemm=gemm, bias=i % 5 != 4, mask=i % 3 != 2,
                                     **geometry))

    # Offsets of zero and no mask: an ordinary zero-padded convolution.
    def zero_offsets(off, m):
        off[:] = 0

    def edges(off, m):
        # With pads 1 and stride 1, kernel row ky samples row oy − 1 + ky +
        # the offset: rows −0.5 and h − 0.5 (only row 0 / row h − 1 counts),
        # exactly −1 and h (nothing), far away, NaN and infinite; column −0.5.
        h = 6
        base = np.arange(off.shape[1])[:, None] - 1.0  # oy − pad_top for ky = 0
        off[0] = -0.5 - base
        off[2, :, :3] = (h - 0.5) - base
        off[4, 0, :] = -1 - base[0, 0]
        off[6, 1, :] = h - 1
        off[8, 2, :4] = [np.nan, 1e30, -np.inf, 3e38]
        off[9, 3, :2] = [np.nan, np.inf]
        off[1, :, 0] = 0.5

    def zero_mask(off, m):
        m[:] = 0

    for gemm in (1, 0):
        tag = "gemm" if gemm else "direct"
        cases.append(deform_case("zero_offsets_plain_conv_" + tag, 12, 8, 7, 6, 300 + gemm,
                                 mask=False, gemm=gemm, edit=zero_offsets))
        cases.append(deform_case("edge_samples_" + tag, 16, 12, 7, 6, 310 + gemm, gemm=gemm,
                                 edit=edges))
        cases.append(deform_case("zero_mask_bias_only_" + tag, 8, 8, 5, 5, 320 + gemm, gemm=gemm,
                                 act=4, edit=zero_mask))
        cases.append(deform_case("four_bottoms_no_mask_" + tag, 8, 12, 7, 5, 330 + gemm,
                                 gemm=gemm, extra_bottom=True))
        cases.append(deform_case("two_bottoms_" + tag, 12, 16, 6, 7, 340 + gemm, gemm=gemm,
                                 mask=False, act=5))
        # Offsets and mask that pack: 8 and 4 channels (2×2), 32 and 16 (4×4).
        cases.append(deform_case("kernel2x2_packed_offsets_" + tag, 8, 16, 7, 6, 350 + gemm,
                                 k=(2, 2), pads=(0, 1, 1, 0), gemm=gemm))
        cases.append(deform_case("kernel4x4_packed_offsets_" + tag, 16, 8, 8, 7, 360 + gemm,
                                 k=(4, 4), pads=(2, 1, 1, 2), gemm=gemm, act=1))
        cases.append(deform_case("one_channel_" + tag, 1, 1, 7, 6, 370 + gemm, gemm=gemm))
        cases.append(deform_case("large_64_to_64_" + tag, 64, 64, 29, 13, 380 + gemm, gemm=gemm,
                                 act=1, large=True))

    # Offsets wider than the output beside a mask of the output's width (the
    # mask's rows are not the offsets' rows), and a mask wider than the
    # offsets: 3×3 (9 mask channels, unpacked) and 2×2 (4, packed).
    for gemm in (1, 0):
        tag = "gemm" if gemm else "direct"
        cases.append(deform_case("offsets_wider_than_mask_" + tag, 8, 8, 7, 6, 450 + gemm,
                                 gemm=gemm, offsets_wider=3))
        cases.append(deform_case("mask_wider_than_offsets_" + tag, 8, 8, 7, 6, 460 + gemm,
                                 gemm=gemm, mask_wider=2))
        cases.append(deform_case("kernel2x2_offsets_wider_than_mask_" + tag, 12, 4, 6, 5,
                                 470 + gemm, k=(2, 2), pads=(0, 0, 0, 0), gemm=gemm,
                                 offsets_wider=5))
        cases.append(deform_case("kernel2x2_mask_wider_than_offsets_" + tag, 12, 4, 6, 5,
                                 480 + gemm, k=(2, 2), pads=(0, 0, 0, 0), gemm=gemm,
                                 mask_wider=3))

    # Infinities beside samples in the border bands: only the corners inside
    # the input are read, so an absent corner adds 0, not 0 × infinity. The
    # direct path only: the Gemm path's two-step form on an unpacked input
    # makes an infinite top corner NaN, (bottom − top)·ly + top (the column
    # fill's own test, deformable_conv2d_layer_test.cc).
    def infinities(x):
        x[0, 0, 2] = np.inf
        x[2, 0, 0] = np.inf
        x[1, 5, 4] = -np.inf

    def border_bands(off, m):
        # 1x1 kernel, no pads: rows −0.5 (top corners absent) and h − 0.5
        # (bottom corners absent), columns a quarter off the grid.
        off[0, 0, :], off[1, 0, :] = -0.5, 0.25
        off[0, 5, :], off[1, 5, :] = 0.5, -0.25

    cases.append(deform_case("infinite_input_absent_corners_direct", 16, 8, 7, 6, 421,
                             k=(1, 1), pads=(0, 0, 0, 0), gemm=0, spread=0.4, edit=border_bands,
                             edit_input=infinities))

    # Negative pads are plain amounts: the window starts inside the input.
    for gemm in (1, 0):
        cases.append(deform_case("negative_pads_" + ("gemm" if gemm else "direct"), 8, 8, 9, 8,
                                 400 + gemm, pads=(-1, 2, 1, -2), s=(2, 1), gemm=gemm))
    # The shifted oracle agrees with the padded one where both apply.
    rng = np.random.default_rng(410)
    x, w = rng.uniform(-1, 1, (3, 6, 7)), rng.uniform(-1, 1, (2, 3, 3, 3))
    off, m = rng.uniform(-2, 2, (18, 5, 3)), rng.uniform(0, 1, (9, 5, 3))
    assert np.allclose(deform(x, off, w, m, (2, 1), (1, 1), (1, 0, 0, 1)),
                       deform_negative_pads(x, off, w, m, (2, 1), (1, 1), (1, 0, 0, 1)))

    # Parameters below 1 that keep a defined result: kernels without
    # elements (each output the activation of its bias, or of 0), dilations
    # of 0 (every element at one spot) and below, and a padded input side
    # below 0 that a stride still gives one position.
    for gemm in (1, 0):
        tag = "gemm" if gemm else "direct"
        cases.append(deform_case("kernel_0_bias_only_" + tag, 8, 12, 5, 4, 490 + gemm, k=(0, 0),
                                 gemm=gemm, act=4, mask=False))
        cases.append(deform_case("kernel_h_0_no_bias_" + tag, 4, 16, 5, 4, 492 + gemm, k=(3, 0),
                                 gemm=gemm, bias=False, act=2))
        cases.append(deform_case("dilation_0_" + tag, 8, 8, 6, 5, 494 + gemm, d=(0, 0),
                                 gemm=gemm))
        cases.append(deform_case("dilation_negative_" + tag, 8, 4, 6, 5, 496 + gemm, d=(-1, 2),
                                 pads=(0, 0, 1, 1), gemm=gemm, act=1))
        cases.append(deform_case("padded_side_negative_" + tag, 4, 8, 2, 5, 498 + gemm, k=(1, 3),
                                 s=(3, 1), pads=(-2, -1, 1, 1), gemm=gemm, spread=3))
    # The element-wise oracle agrees with the padded one where both apply.
    assert np.allclose(deform(x, off, w, m, (2, 1), (1, 1), (1, 0, 0, 1)),
                       deform_by_element(x, off, w, m, (2, 1), (1, 1), (1, 0, 0, 1)))

    # A padded input up to stride − 1 short of the kernel's extent: one
    # output position along that axis (the division truncates toward zero),
    # its samples past the input adding nothing.
    for gemm in (1, 0):
        tag = "gemm" if gemm else "direct"
        cases.append(deform_case("short_input_one_position_" + tag, 8, 8, 2, 5, 430 + gemm,
                                 pads=(0, 0, 0, 0), s=(2, 1), gemm=gemm, spread=0.8))
        cases.append(deform_case("short_input_both_axes_" + tag, 16, 12, 4, 3, 440 + gemm,
                                 k=(5, 5), pads=(0, 0, 1, 0), s=(2, 2), gemm=gemm, act=1))
    # Packed input against an unpacked output: 15, 16 and 17 groups of 4
    # input channels (on AVX-512 60 and 68 stay at 4, 64 packs by 16).
    for inch in (60, 64, 68):
        cases.append(deform_case("in%d_out5_direct" % inch, inch, 5, 5, 4, 390 + inch, gemm=0,
                                 act=2))

    # Refused: blobs and weights that do not fit, parameters that mean nothing.
    x = np.zeros((8, 6, 7), F32)
    off = np.zeros((18, 6, 7), F32)
    mask = np.zeros((9, 6, 7), F32)
    weight = np.zeros(8 * 8 * 9, F32)
    good = {0: 8, 1: 3, 4: 1, 6: weight.size}
    refused_forward = [
        ("offsets_17_channels", [x, off[:17]], good),
        ("offsets_one_row_short", [x, off[:, :5]], good),
        ("offsets_2d", [x, off[0]], good),
        ("mask_8_channels", [x, off, mask[:8]], good),
        ("mask_narrow", [x, off, mask[:, :, :6]], good),
        ("input_7_channels", [x[:7], off], good),
        ("one_bottom", [x], good),
    ]
    # A padded input stride or more short of the kernel's extent: no output.
    cases.append(Case("empty_output_stride_1", "DeformableConv2D", [x[:, :, :2], off[:, :, :1]],
                      None, params={**good, 4: 0}, weights=[(weight, "float32")], expect="empty"))
    for name, bottoms, params in refused_forward:
        cases.append(Case("refused_" + name, "DeformableConv2D", bottoms, None, params=params,
                          weights=[(weight, "float32")], expect="forward"))
    cases.append(Case("refused_weight_count_not_whole", "DeformableConv2D", [x, off], None,
                      params={**good, 6: weight.size - 1}, weights=[(weight[:-1], "float32")],
                      expect="forward"))
    # Pads that carry the padded width one past an int.
    cases.append(Case("refused_pads_one_past_int", "DeformableConv2D", [x, off], None,
                      params={**good, 4: 2**31 - 8, 15: 1}, weights=[(weight, "float32")],
                      expect="refused"))
    for name, change in (("stride_0", {3: 0}), ("stride_h_negative", {13: -1}),
                         ("clip_without_params", {9: 3})):
        cases.append(Case("refused_" + name, "DeformableConv2D", [x, off], None,
                          params={**good, **change}, weights=[(weight, "float32")],
                          expect="load"))
    # An output without channels is an empty top.
    cases.append(Case("empty_output_channels_0", "DeformableConv2D", [x, off], None,
                      params={**good, 0: 0}, weights=[(weight, "float32")], expect="empty"))
    return cases
