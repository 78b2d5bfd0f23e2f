"""Case tables of the last small layer types: Erf, CELU, Shrink, GLU,
CumulativeSum, CopyTo, Diag, Fold and Unfold. Oracles: PyTorch in float64
where it computes the same thing (erf, celu, glu, cumsum, fold, unfold),
numpy elsewhere (slice assignment, diag/diagonal, the Shrink rule in
float32). One class serves every level, so the x86 runs must match the
generic class bit for bit."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32


def values(shape, seed, scale=2.0):
    return (np.random.default_rng(seed).standard_normal(shape) * scale).astype(F32)


def t64(x):
    return torch.from_numpy(np.asarray(x, dtype=np.float64))


# ---------------------------------------------------------------- Erf, CELU, Shrink

SHAPES = (("vector_29", (29,)), ("rows_7x13", (7, 13)), ("channels_5", (5, 7, 13)),
          ("four_dims_depth_2", (3, 2, 5, 7)))


@fixture("erf")
def erf_cases():
    cases = []
    for i, (name, shape) in enumerate(SHAPES):
        x = values(shape, 100 + i)
        cases.append(Case(name, "Erf", [x], torch.erf(t64(x)).numpy(), check=("ulp", 2)))
    special = np.array([0.0, 1.0, -1.0, 6.0, -6.0, 1e30, -1e30, 1e-30, -0.0], F32)
    cases.append(Case("special_values", "Erf", [special], torch.erf(t64(special)).numpy(),
                      check=("ulp", 2)))
    return cases


@fixture("celu")
def celu_cases():
    cases = []
    for i, (name, shape) in enumerate(SHAPES):
        for alpha in (1.0, 2.0, 0.3):
            x = values(shape, 110 + i)
            cases.append(Case("%s_alpha_%g" % (name, alpha), "CELU", [x],
                              F.celu(t64(x), alpha).numpy(), params={0: alpha},
                              check=("rel", 1e-6, 1e-7)))
    special = np.array([-1.0, 2.0, 0.0, -0.0, -100.0, 50.0], F32)
    cases.append(Case("special_default_alpha", "CELU", [special], F.celu(t64(special)).numpy(),
                      check=("rel", 1e-6, 1e-7)))
    return cases


def shrink_rule(x, bias, threshold):
    x = x.astype(F32)
    b, t = F32(bias), F32(threshold)
    return np.where(x < -t, x + b, np.where(x > t, x - b, x)).astype(F32)


@fixture("shrink")
def shrink_cases():
    cases = []
    for i, (name, shape) in enumerate(SHAPES):
        for bias, threshold in ((0.0, 0.5), (0.5, 0.5), (1.5, 0.25), (-0.5, 2.0)):
            x = values(shape, 120 + i)
            params = {} if (bias, threshold) == (0.0, 0.5) else {0: bias, 1: threshold}
            cases.append(Case("%s_bias_%g_threshold_%g" % (name, bias, threshold), "Shrink", [x],
                              shrink_rule(x, bias, threshold), params=params, check=("ulp", 0)))
    edges = np.array([1.0, -1.0, 0.3, 0.5, -0.5, 0.50001, -0.50001], F32)
    cases.append(Case("band_ends_kept", "Shrink", [edges], shrink_rule(edges, 0.5, 0.5),
                      params={0: 0.5, 1: 0.5}, check=("ulp", 0)))
    return cases


# ---------------------------------------------------------------- GLU

def glu(x, axis):
    """torch glu on the first 2·(n/2) entries along the axis."""
    n = x.shape[axis] // 2 * 2
    part = np.take(x, np.arange(n), axis=axis)
    return F.glu(t64(part), dim=axis).numpy()


@fixture("glu")
def glu_cases():
    cases = []
    rows = [("vector_29", (29,), [0]), ("vector_5", (5,), [3]),
            ("rows_13x7", (13, 7), [0, 1, -1, -2]), ("rows_4x3", (4, 3), [0, -1]),
            ("channels_7", (7, 13, 9), [0, 1, 2, -1]), ("channels_16", (16, 5, 29), [0, -3, 2])]
    for i, (name, shape, axes) in enumerate(rows):
        x = values(shape, 200 + i)
        for axis in axes:
            oracle_axis = 0 if len(shape) == 1 else axis % len(shape)
            cases.append(Case("%s_axis_%d" % (name, axis), "GLU", [x], glu(x, oracle_axis),
                              params={0: axis}, check=("rel", 2e-6, 1e-7)))
    # Gates that overflow exp(-gate), in the groups of four and in the tail.
    gate = np.array([-np.inf, -200.0, -100.0, -np.inf, 1.0, -200.0, -np.inf], F32)
    value = np.array([1.5, -2.0, 3.0, -4.0, 5.0, -0.5, 2.0], F32)
    special = np.concatenate([value, gate])
    with np.errstate(over="ignore"):
        want = value / (F32(1) + np.exp(-gate))  # float32: e^100 overflows as in the layer
    cases.append(Case("overflowing_gates_signed_zero", "GLU", [special], want,
                      check=("rel", 2e-6, 0.0)))
    cases.append(Case("huge_values", "GLU", [np.array([np.inf, -np.inf, 3e38, 1.0,
                                                        0.0, 0.0, 1.0, -80.0], F32)],
                      np.array([np.inf, -np.inf, 3e38 / (1 + np.exp(-1.0)), 1 / (1 + np.exp(80.0))]),
                      check=("rel", 2e-6, 0.0)))
    cases.append(Case("refused_four_dims", "GLU", [values((2, 2, 3, 4), 210)], None,
                      params={0: 0}, expect="forward"))
    cases.append(Case("refused_axis_out_of_range", "GLU", [values((4, 3, 2), 211)], None,
                      params={0: 3}, expect="forward"))
    cases.append(Case("refused_axis_below_range", "GLU", [values((4, 6), 212)], None,
                      params={0: -3}, expect="forward"))
    return cases


# ---------------------------------------------------------------- CumulativeSum

@fixture("cumulative_sum")
def cumulative_sum_cases():
    cases = [Case("vector_1234", "CumulativeSum", [np.array([1, 2, 3, 4], F32)],
                  np.array([1, 3, 6, 10], F32), params={0: 5}, check=("ulp", 0))]
    rows = [("vector_29", (29,), [0, -1]), ("rows_13x7", (13, 7), [0, 1, -1, -2]),
            ("channels_7", (7, 13, 9), [0, 1, 2, -1, -3]), ("channels_3", (3, 5, 29), [0])]
    for i, (name, shape, axes) in enumerate(rows):
        x = values(shape, 300 + i)
        for axis in axes:
            oracle_axis = 0 if len(shape) == 1 else axis % len(shape)
            cases.append(Case("%s_axis_%d" % (name, axis), "CumulativeSum", [x],
                              torch.cumsum(t64(x), oracle_axis).numpy(), params={0: axis},
                              check=("rel", 1e-5, 1e-5)))
    for name, shape, axis in (("rows_axis_2", (4, 5), 2), ("rows_axis_minus_3", (4, 5), -3),
                              ("channels_axis_3", (2, 4, 5), 3),
                              ("four_dims", (2, 3, 4, 5), 0)):
        cases.append(Case("refused_" + name, "CumulativeSum", [values(shape, 310)], None,
                          params={0: axis}, expect="forward"))
    return cases


# ---------------------------------------------------------------- CopyTo

def copy_into(dst, src, offsets):
    out = dst.copy()
    region = tuple(slice(o, o + s) for o, s in zip(offsets, src.shape))
    out[region] = src
    return out


@fixture("copy_to")
def copy_to_cases():
    cases = []
    # Scalar offsets: 0 = w, 1 = h, 13 = d, 2 = c.
    rows = [("vector", (29,), (7,), {0: 13}, (13,)),
            ("rows", (13, 7), (5, 3), {0: 4, 1: 6}, (6, 4)),
            ("channels", (7, 13, 9), (3, 5, 4), {0: 5, 1: 8, 2: 4}, (4, 8, 5)),
            ("four_dims", (5, 4, 7, 6), (2, 3, 2, 4), {0: 2, 1: 5, 13: 1, 2: 3}, (3, 1, 5, 2)),
            # starts with every axis, negatives counting from the end
            ("starts_all_axes", (7, 13, 9), (3, 5, 4), {9: [2, -6, -4]}, (2, 7, 5)),
            # −233 reads as 0; axes negative
            ("starts_keep_axes_negative", (7, 13, 9), (3, 5, 4), {9: [-233, 3], 11: [-1, -3]},
             (3, 0, 0)),
            # only the first entry of two is used for one axis
            ("starts_longer_than_axes", (7, 13, 9), (3, 5, 4), {9: [2, 0], 11: [1]}, (0, 2, 0)),
            ("starts_vector_minus_one", (10,), (1,), {9: [-1]}, (9,)),
            ("starts_four_dims", (5, 4, 7, 6), (2, 3, 2, 4), {9: [1, 1, 5], 11: [0, 1, 2]},
             (1, 1, 5, 0))]
    for i, (name, dshape, sshape, params, offsets) in enumerate(rows):
        dst, src = values(dshape, 400 + i), values(sshape, 420 + i)
        cases.append(Case(name, "CopyTo", [dst, src], copy_into(dst, src, offsets), params=params,
                          check=("ulp", 0)))
    dst, src = values((4, 5, 6), 440), values((4, 5, 6), 441)
    cases.append(Case("same_shape_is_source", "CopyTo", [dst, src], src, params={0: 3},
                      check=("ulp", 0)))
    refused = [("past_width", (13, 7), (5, 3), {0: 5, 1: 0}),
               ("past_rows", (13, 7), (5, 3), {0: 0, 1: 9}),
               ("negative_offset", (7, 13, 9), (3, 5, 4), {2: -1}),
               ("past_channels", (7, 13, 9), (3, 5, 4), {2: 5}),
               ("past_depth", (5, 4, 7, 6), (2, 3, 2, 4), {13: 2}),
               ("start_past_end", (10,), (3,), {9: [8]}),
               ("starts_shorter_than_axes", (7, 13, 9), (3, 5, 4), {9: [1], 11: [0, 1]}),
               ("starts_shorter_than_dims", (7, 13, 9), (3, 5, 4), {9: [1, 1]})]
    for i, (name, dshape, sshape, params) in enumerate(refused):
        cases.append(Case("refused_" + name, "CopyTo", [values(dshape, 450 + i),
                                                        values(sshape, 470 + i)], None,
                          params=params, expect="forward"))
    cases.append(Case("refused_no_source", "CopyTo", [values((7, 13, 9), 480)], None,
                      params={0: 1}, expect="forward"))
    return cases


# ---------------------------------------------------------------- Diag

@fixture("diag")
def diag_cases():
    cases = []
    vec = values((7,), 500)
    for k in (0, 1, 3, -1, -4):
        cases.append(Case("vector_k_%d" % k, "Diag", [vec], np.diag(vec, k), params={0: k},
                          check=("ulp", 0)))
    ab = np.array([1.5, -2.5], F32)
    cases.append(Case("vector_ab_k_1", "Diag", [ab], np.diag(ab, 1), params={0: 1},
                      check=("ulp", 0)))
    m = values((2, 3), 501)  # w = 3, h = 2
    for k in (0, 1, 2, -1):
        cases.append(Case("matrix_w3_h2_k_%d" % k, "Diag", [m], np.diagonal(m, k),
                          params={0: k}, check=("ulp", 0)))
    tall = values((13, 7), 502)
    for k in (0, 3, 6, -5, -12):
        cases.append(Case("matrix_w7_h13_k_%d" % k, "Diag", [tall], np.diagonal(tall, k),
                          params={0: k}, check=("ulp", 0)))
    return cases


# ---------------------------------------------------------------- Fold, Unfold

def fold_params(k, s=(1, 1), d=(1, 1), p=(0, 0, 0, 0), out=None):
    """k, s, d as (h, w); p as (top, bottom, left, right); out as (h, w)."""
    params = {1: k[1], 11: k[0], 2: d[1], 12: d[0], 3: s[1], 13: s[0],
              4: p[2], 15: p[3], 14: p[0], 16: p[1]}
    if out is not None:
        params.update({20: out[1], 21: out[0]})
    return params


def window_counts(hp, wp, k, s, d):
    return ((hp - d[0] * (k[0] - 1) - 1) // s[0] + 1, (wp - d[1] * (k[1] - 1) - 1) // s[1] + 1)


def fold_numpy(x, channels, out, k, s, d, p):
    """Overlap-add into the padded image, then the border cut off."""
    hp, wp = out[0] + p[0] + p[1], out[1] + p[2] + p[3]
    nph, npw = window_counts(hp, wp, k, s, d)
    image = np.zeros((channels, hp, wp))
    cols = x.astype(np.float64).reshape(channels, k[0], k[1], nph, npw)
    for ky in range(k[0]):
        for kx in range(k[1]):
            for py in range(nph):
                for px in range(npw):
                    image[:, ky * d[0] + py * s[0], kx * d[1] + px * s[1]] += cols[:, ky, kx, py, px]
    return image[:, p[0]:hp - p[1], p[2]:wp - p[3]]


@fixture("fold")
def fold_cases():
    cases = []
    # (name, channels, output (h, w), kernel, stride, dilation, pads (t, b, l, r))
    rows = [("k2_out3_overlap", 1, (3, 3), (2, 2), (1, 1), (1, 1), (0, 0, 0, 0)),
            ("k2_s2_no_overlap", 3, (6, 4), (2, 2), (2, 2), (1, 1), (0, 0, 0, 0)),
            ("k3x2_s2x1_d2_c7", 7, (13, 11), (3, 2), (2, 1), (2, 2), (0, 0, 0, 0)),
            ("pads_1_out2", 2, (2, 2), (2, 2), (1, 1), (1, 1), (1, 1, 1, 1)),
            ("pads_k3_s2_c5", 5, (13, 7), (3, 3), (2, 2), (1, 1), (1, 1, 2, 2)),
            ("pads_uneven", 3, (7, 9), (3, 2), (1, 2), (1, 1), (2, 0, 1, 3))]
    for i, (name, c, out, k, s, d, p) in enumerate(rows):
        hp, wp = out[0] + p[0] + p[1], out[1] + p[2] + p[3]
        nph, npw = window_counts(hp, wp, k, s, d)
        x = values((c * k[0] * k[1], nph * npw), 600 + i)
        if p[0] == p[1] and p[2] == p[3]:
            want = F.fold(t64(x)[None], out, k, dilation=d, padding=(p[0], p[2]),
                          stride=s)[0].numpy()
        else:
            want = fold_numpy(x, c, out, k, s, d, p)
        cases.append(Case(name, "Fold", [x], want, params=fold_params(k, s, d, p, out),
                          check=("rel", 1e-6, 1e-6)))
    good = fold_params((2, 2), out=(3, 3))
    cases.append(Case("refused_width_not_windows", "Fold", [values((4, 5), 620)], None,
                      params=good, expect="forward"))
    cases.append(Case("refused_rows_not_kernel_multiple", "Fold", [values((6, 4), 621)], None,
                      params=good, expect="forward"))
    cases.append(Case("refused_output_zero", "Fold", [values((4, 4), 622)], None,
                      params=fold_params((2, 2)), expect="forward"))
    # An image whose pads carry a side one past an int.
    cases.append(Case("refused_pads_one_past_int", "Fold", [values((4, 4), 624)], None,
                      params=fold_params((2, 2), p=(0, 0, 2**31 - 3, 0), out=(3, 3)),
                      expect="refused"))
    for name, params in (("kernel_zero", fold_params((0, 0), out=(3, 3))),
                         ("stride_zero", fold_params((2, 2), s=(1, 0), out=(3, 3))),
                         ("dilation_negative", fold_params((2, 2), d=(-1, 1), out=(3, 3)))):
        cases.append(Case("refused_" + name, "Fold", [values((4, 4), 623)], None, params=params,
                          expect="load"))
    return cases


def unfold_params(k, s=(1, 1), d=(1, 1), p=(0, 0, 0, 0), value=None):
    params = fold_params(k, s, d, p)
    if value is not None:
        params[18] = value
    return params


def unfold_torch(x, k, s, d, p, value=0.0):
    """Explicit pads (t, b, l, r) filled with `value`, then torch unfold."""
    padded = np.pad(x.astype(np.float64), ((0, 0), (p[0], p[1]), (p[2], p[3])),
                    constant_values=value)
    return F.unfold(t64(padded)[None], k, dilation=d, stride=s)[0].numpy()


def automatic_pads(h, w, k, s, d, mode):
    wpad = max(0, d[1] * (k[1] - 1) - (w - 1) % s[1])
    hpad = max(0, d[0] * (k[0] - 1) - (h - 1) % s[0])
    if mode == -233:
        return (hpad // 2, hpad - hpad // 2, wpad // 2, wpad - wpad // 2)
    return (hpad - hpad // 2, hpad // 2, wpad - wpad // 2, wpad // 2)


@fixture("unfold")
def unfold_cases():
    cases = []
    # (name, input (c, h, w), kernel, stride, dilation, pads, pad_value)
    rows = [("k2_s2_4x4", (1, 4, 4), (2, 2), (2, 2), (1, 1), (0, 0, 0, 0), None),
            ("k3x2_s2x1_d2_c7", (7, 13, 11), (3, 2), (2, 1), (2, 2), (0, 0, 0, 0), None),
            ("pads_1_value_half", (3, 5, 7), (2, 2), (1, 1), (1, 1), (1, 1, 1, 1), 0.5),
            ("pads_uneven_c5", (5, 13, 29), (3, 3), (2, 3), (1, 1), (2, 0, 1, 3), -1.25),
            ("long_rows_c2", (2, 3, 29), (1, 3), (1, 1), (1, 1), (0, 0, 0, 0), None)]
    for i, (name, shape, k, s, d, p, value) in enumerate(rows):
        x = values(shape, 700 + i)
        cases.append(Case(name, "Unfold", [x], unfold_torch(x, k, s, d, p, value or 0.0),
                          params=unfold_params(k, s, d, p, value), check=("ulp", 0)))
    # Automatic pads, rendered as explicit ones for the oracle.
    autos = [("auto_k3_5x5", (2, 5, 5), (3, 3), (1, 1), (1, 1)),
             ("auto_k2_4x4", (1, 4, 4), (2, 2), (1, 1), (1, 1)),
             ("auto_k3_s2_d2_c3", (3, 13, 7), (3, 3), (2, 2), (2, 2)),
             # kernel height 1 with (h − 1) mod stride 1: the row total is −1
             ("auto_negative_row_total", (2, 6, 7), (1, 3), (2, 1), (1, 1))]
    for i, (name, shape, k, s, d) in enumerate(autos):
        x = values(shape, 720 + i)
        for mode in (-233, -234):
            p = automatic_pads(shape[1], shape[2], k, s, d, mode)
            cases.append(Case("%s_mode_%d" % (name, -mode), "Unfold", [x],
                              unfold_torch(x, k, s, d, p),
                              params=unfold_params(k, s, d, (mode,) * 4), check=("ulp", 0)))
    x = values((1, 4, 4), 740)
    cases.append(Case("mixed_automatic_marks_no_padding", "Unfold", [x],
                      unfold_torch(x, (2, 2), (1, 1), (1, 1), (0, 0, 0, 0)),
                      params=unfold_params((2, 2), p=(0, -233, -233, -233)), check=("ulp", 0)))
    cases.append(Case("refused_two_dims", "Unfold", [values((4, 4), 741)], None,
                      params=unfold_params((2, 2)), expect="forward"))
    cases.append(Case("refused_stride_zero", "Unfold", [x], None,
                      params=unfold_params((2, 2), s=(0, 1)), expect="load"))
    cases.append(Case("refused_dilation_negative", "Unfold", [x], None,
                      params=unfold_params((2, 2), d=(1, -2)), expect="load"))
    # A dilation of 0 puts every kernel element on the window's origin: the
    # formula's rows repeat it (torch takes no dilation of 0).
    x6 = values((3, 5, 7), 742)
    k, s = (2, 3), (2, 3)
    nph, npw = (5 - 1) // s[0] + 1, (7 - 1) // s[1] + 1
    origins = x6[:, ::s[0], ::s[1]][:, :nph, :npw].reshape(3, 1, nph * npw)
    cases.append(Case("dilation_0_repeats_the_origin", "Unfold", [x6],
                      np.repeat(origins, k[0] * k[1], axis=1).reshape(3 * 6, nph * npw),
                      params=unfold_params(k, s=s, d=(0, 0)), check=("ulp", 0)))
    # A kernel whose extent passes the padded image: by less than a stride
    # the truncating division makes one window past the image, by more two
    # negative counts make a positive column count; both refused.
    cases.append(Case("refused_kernel_past_image", "Unfold", [x], None,
                      params=unfold_params((5, 5)), expect="refused"))
    cases.append(Case("refused_kernel_past_image_both_counts_negative", "Unfold", [x], None,
                      params=unfold_params((6, 6)), expect="refused"))
    # Kernels below 1 have no element to write (two negative sides would
    # make a positive element count).
    for name, k in (("kernel_negative", (-1, -1)), ("kernel_w_zero", (2, 0)),
                    ("kernel_h_negative", (-3, 2))):
        cases.append(Case("refused_" + name, "Unfold", [x], None, params=unfold_params(k),
                          expect="load"))
    # Pads, or the automatic total of a huge dilation, that carry a side past
    # an int; a negative pad beside positive ones, which the border refuses.
    for name, p, d in (("pads_past_int", (0, 0, 2**30, 2**30), (1, 1)),
                       ("auto_total_past_int", (-233,) * 4, (2**31 - 1, 1)),
                       ("negative_beside_positive_pad", (1, 1, -1, 1), (1, 1))):
        cases.append(Case("refused_" + name, "Unfold", [x], None,
                          params=unfold_params((2, 2), d=d, p=p), expect="refused"))
    return cases


# ---------------------------------------------------------------- GridSample

SAMPLE = {1: "bilinear", 2: "nearest", 3: "bicubic"}
PADDING = {1: "zeros", 2: "border", 3: "reflection"}


def grid_sample_torch(x, grid, sample, padding, align):
    """x in (c, h, w) or (c, d, h, w); grid as torch takes it, without the
    batch: (outh, outw, 2) or (outd, outh, outw, 3)."""
    return F.grid_sample(t64(x)[None], t64(grid)[None], mode=SAMPLE[sample],
                         padding_mode=PADDING[padding], align_corners=bool(align))[0].numpy()


def sample_grid(shape, seed, spread=1.3):
    """Coordinates within one fold of the input, away from nearest ties."""
    return np.random.default_rng(seed).uniform(-spread, spread, shape).astype(F32)


def planar(grid):
    return np.ascontiguousarray(np.moveaxis(grid, -1, 0))


@fixture("grid_sample")
def grid_sample_cases():
    cases = []
    x2 = values((5, 7, 13), 800)
    g2 = sample_grid((6, 9, 2), 801)
    x3 = values((3, 5, 4, 7), 802)
    g3 = sample_grid((3, 4, 5, 3), 803)
    for sample in (1, 2, 3):
        for padding in (1, 2, 3):
            for align in (0, 1):
                name = "%s_%s_align%d" % (SAMPLE[sample], PADDING[padding], align)
                check = ("rel", 1e-4, 1e-4) if sample == 3 else ("rel", 1e-5, 1e-5)
                params = {0: sample, 1: padding, 2: align}
                want = grid_sample_torch(x2, g2, sample, padding, align)
                cases.append(Case("map_" + name, "GridSample", [x2, g2], want, params=params,
                                  check=check))
                cases.append(Case("map_planar_" + name, "GridSample", [x2, planar(g2)], want,
                                  params={**params, 3: 1}, check=check))
                if sample == 3:
                    continue
                want = grid_sample_torch(x3, g3, sample, padding, align)
                cases.append(Case("volume_" + name, "GridSample", [x3, g3], want, params=params,
                                  check=check))
                cases.append(Case("volume_planar_" + name, "GridSample", [x3, planar(g3)], want,
                                  params={**params, 3: 1}, check=check))
    # Channels that pack (16, 12, 8) and an interleaved grid that packs too.
    x16, x12, g8 = values((16, 7, 13), 804), values((12, 5, 6), 805), sample_grid((8, 9, 2), 806)
    x8v = values((8, 5, 4, 7), 807)
    for sample in (1, 2, 3):
        for padding in (1, 2, 3):
            align = (sample + padding) % 2
            name = "%s_%s_align%d" % (SAMPLE[sample], PADDING[padding], align)
            check = ("rel", 1e-4, 1e-4) if sample == 3 else ("rel", 1e-5, 1e-5)
            params = {0: sample, 1: padding, 2: align}
            for tag, x in (("packed16_", x16), ("packed4_", x12)):
                cases.append(Case(tag + name, "GridSample", [x, g8],
                                  grid_sample_torch(x, g8, sample, padding, align),
                                  params=params, check=check))
            if sample != 3:
                cases.append(Case("packed8_volume_" + name, "GridSample", [x8v, g3],
                                  grid_sample_torch(x8v, g3, sample, padding, align),
                                  params=params, check=check))
    # NaN and huge coordinates read as outside: zeros, whatever the method.
    far = g2.copy()
    far[0, :4, 0] = [np.nan, 1e30, -1e30, 3e38]
    far[1, :2, 1] = [np.nan, -np.inf]
    for sample in (1, 2, 3):
        want = grid_sample_torch(x2, np.nan_to_num(far, nan=5.0, posinf=5.0, neginf=5.0),
                                 sample, 1, 0)
        cases.append(Case("far_coordinates_" + SAMPLE[sample], "GridSample", [x2, far], want,
                          params={0: sample, 1: 1}, check=("rel", 1e-4, 1e-4)))
    far3 = g3.copy()
    far3[0, 0, :3, 2] = [np.nan, 1e30, -np.inf]
    for sample in (1, 2):
        want = grid_sample_torch(x3, np.nan_to_num(far3, nan=5.0, posinf=5.0, neginf=5.0),
                                 sample, 1, 0)
        cases.append(Case("far_volume_" + SAMPLE[sample], "GridSample", [x3, far3], want,
                          params={0: sample, 1: 1}, check=("rel", 1e-5, 1e-5)))
    # Reflection with corners aligned is clamped after its one fold: u = 9 on
    # 5 elements reads element 0, as the edge.
    row = np.arange(1, 6, dtype=F32).reshape(1, 1, 5)
    fold = np.array([[[-1.5, 0.0], [3.5, 0.0], [1.25, 0.0]]], F32)  # u = -1, 9, 4.5
    cases.append(Case("reflection_aligned_clamped", "GridSample", [row, fold],
                      np.array([[[2.0, 1.0, 4.5]]], F32), params={0: 1, 1: 3, 2: 1},
                      check=("rel", 1e-6, 1e-6)))
    # The same by every method on a 5 x 5 map of 1 … 25, row 2: u = -1 and
    # 5 fold to elements 1 and 3; u = 9 folds to -1 and is clamped to
    # element 0 (11), where an unclamped fold would read 0.
    square = np.arange(1, 26, dtype=F32).reshape(1, 5, 5)
    fold = np.array([[[-1.5, 0.0], [1.5, 0.0], [3.5, 0.0]]], F32)  # u = -1, 5, 9
    for sample in (1, 2, 3):
        cases.append(Case("reflection_aligned_clamped_5x5_" + SAMPLE[sample], "GridSample",
                          [square, fold], np.array([[[12.0, 14.0, 11.0]]], F32),
                          params={0: sample, 1: 3, 2: 1}, check=("rel", 1e-6, 1e-6)))
    refused = [("interleaved_grid_w3", [x2, sample_grid((6, 9, 3), 810)], {}),
               ("planar_grid_c3", [x2, sample_grid((3, 6, 9), 811)], {3: 1}),
               ("grid_dims_differ", [x2, sample_grid((4, 6, 9, 2), 812)], {}),
               ("volume_grid_w2", [x3, sample_grid((3, 4, 5, 2), 813)], {}),
               ("bicubic_volume", [x3, g3], {0: 3}),
               ("no_grid", [x2], {})]
    for name, bottoms, params in refused:
        cases.append(Case("refused_" + name, "GridSample", bottoms, None, params=params,
                          expect="forward"))
    for name, params in (("sample_type_4", {0: 4, 1: 9}), ("padding_mode_0", {1: 0})):
        cases.append(Case("refused_" + name, "GridSample", [x2, g2], None, params=params,
                          expect="load"))
    # The x86 classes build their coordinates in another order (and fuse
    # products on FMA and AVX-512): equal up to rounding.
    for c in cases:
        c.x86 = c.check
    return cases
