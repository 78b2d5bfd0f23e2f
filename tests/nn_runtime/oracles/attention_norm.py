"""Case tables of the attention, normalisation and gated recurrent layers:
LayerNorm, GroupNorm, GELU, Softplus, GRU and MultiHeadAttention. Oracles in
float64 PyTorch (numpy where PyTorch has no form), rounded to float32 at the
end."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32


def rng(seed):
    return np.random.default_rng(seed)


def t64(a):
    return torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64))


# ---------------------------------------------------------------- LayerNorm

# Normalised values are O(1): 1e-5 relative, and as much absolute for the
# values near zero (the rounding of the mean moves them all alike).
NORM_TOL = ("rel", 1e-5, 1e-5)


def torch_layer_norm(x, axes, gamma, beta, eps):
    shape = x.shape[len(x.shape) - axes:]
    g = None if gamma is None else t64(gamma.reshape(shape))
    b = None if beta is None else t64(beta.reshape(shape))
    return F.layer_norm(t64(x), shape, g, b, eps).numpy()


# name, shape (outermost first), groups ("rows", "planes", "whole").
# Heights and channel counts 16, 8, 4 and odd ones reach every packing.
LAYER_NORM_ROWS = [
    ("1d7", (7,), "whole"), ("1d29", (29,), "whole"), ("1d16", (16,), "whole"),
    ("1d32", (32,), "whole"),
    ("2d13x7", (13, 7), "rows"), ("2d16x29", (16, 29), "rows"), ("2d8x13", (8, 13), "rows"),
    ("2d4x1", (4, 1), "rows"), ("2d12x16", (12, 16), "rows"),
    ("3d16x3x7 rows", (16, 3, 7), "rows"), ("3d8x5x13 rows", (8, 5, 13), "rows"),
    ("3d7x2x29 rows", (7, 2, 29), "rows"),
    ("3d4x3x7 planes", (4, 3, 7), "planes"), ("3d16x2x13 planes", (16, 2, 13), "planes"),
    ("3d13x3x5 planes", (13, 3, 5), "planes"),
]


def layer_norm_case(name, x, groups, affine, seed, eps=1e-3, **kw):
    axes = {"whole": x.ndim, "rows": 1, "planes": 2}[groups]
    size = int(np.prod(x.shape[len(x.shape) - axes:]))
    # Planes of a 3-D blob: any norm_size other than w; w·h here.
    params = {0: size, 1: eps, 2: 1 if affine else 0}
    gamma = beta = None
    weights = []
    if affine:
        r = rng(seed)
        gamma = (r.standard_normal(size) * 0.5 + 1).astype(F32)
        beta = (r.standard_normal(size) * 0.5).astype(F32)
        weights = [gamma, beta]
    top = torch_layer_norm(x, axes, gamma, beta, eps)
    return Case(name, "LayerNorm", [x], top, params=params, weights=weights, check=NORM_TOL,
                x86=NORM_TOL, **kw)


@fixture("layernorm")
def layer_norm_cases():
    cases = []
    for i, (name, shape, groups) in enumerate(LAYER_NORM_ROWS):
        x = (rng(20 + i).standard_normal(shape) * 3 + 1.5).astype(F32)
        for affine in (True, False):
            cases.append(layer_norm_case("%s%s" % (name, " affine" if affine else ""), x, groups,
                                         affine, 60 + i))
    # The worked example: (1, 2, 3, 4) becomes about (−1.341104, −0.447035,
    # 0.447035, 1.341104); with gamma (1, 0.5, 2, 1) and beta (0, 1, 0, −1)
    # about (−1.341104, 0.776483, 0.894070, 0.341104).
    row = np.array([[1, 2, 3, 4]], F32)
    cases.append(Case("worked example", "LayerNorm", [row],
                      np.array([[-1.341104, -0.447035, 0.447035, 1.341104]]),
                      params={0: 4, 2: 0}, check=("rel", 2e-6, 1e-6), x86=NORM_TOL))
    cases.append(Case("worked example affine", "LayerNorm", [row],
                      np.array([[-1.341104, 0.776483, 0.894070, 0.341104]]),
                      params={0: 4},
                      weights=[np.array([1, 0.5, 2, 1], F32), np.array([0, 1, 0, -1], F32)],
                      check=("rel", 2e-6, 1e-6), x86=NORM_TOL))
    # Equal values (and groups of one value) become beta.
    flat = np.full((8, 5), 2.5, F32)
    cases.append(layer_norm_case("equal values affine", flat, "rows", True, 5))
    # A group of one value: x·a + b cancels to 0 with a = 1/√eps ≈ 31.6; the
    # fused levels round only b = −m·a, so the rounding of x·a (up to 15 ·
    # 31.6 · 2^−24 ≈ 3e−5) stays.
    one = layer_norm_case("one value per row", np.arange(16, dtype=F32).reshape(16, 1), "rows",
                          True, 6)
    one.x86 = ("rel", 1e-5, 1e-4)
    cases.append(one)
    # affine 0 and norm_size 0 on a 3-D blob: per channel plane.
    x = (rng(7).standard_normal((8, 3, 5)) * 2).astype(F32)
    cases.append(Case("norm_size 0 planes", "LayerNorm", [x], torch_layer_norm(x, 2, None, None,
                                                                               1e-3),
                      params={2: 0}, check=NORM_TOL, x86=NORM_TOL))
    # The benchmark shape, for the plain build.
    x = (rng(8).standard_normal((64, 512)) * 3).astype(F32)
    cases.append(layer_norm_case("2d64x512 affine", x, "rows", True, 9, large=True))
    # A 4-D blob has no groups: it passes through unchanged.
    x = (rng(9).standard_normal((2, 2, 3, 4)) * 2).astype(F32)
    cases.append(Case("4-D blob unchanged", "LayerNorm", [x], x.copy(), params={0: 4, 2: 0},
                      check=("ulp", 0), x86=("bits",)))
    # Refused: a group longer than norm_size with affine (it would read past
    # gamma), affine with norm_size 0 (no weights load).
    w5 = [np.ones(5, F32), np.zeros(5, F32)]
    refused = [
        ("rows longer than norm_size", np.zeros((3, 7), F32), {0: 5}, w5, "forward"),
        ("planes longer than norm_size", np.zeros((2, 3, 7), F32), {0: 5}, w5, "forward"),
        ("1-D longer than norm_size", np.zeros(7, F32), {0: 5}, w5, "forward"),
        ("affine without norm_size", np.zeros((3, 4), F32), {}, [], "load"),
    ]
    for name, x, params, weights, expect in refused:
        cases.append(Case(name, "LayerNorm", [x], None, params=params, weights=weights,
                          expect=expect))
    return cases


# ---------------------------------------------------------------- GroupNorm


def numpy_group_norm(x, channels, groups, gamma, beta, eps):
    """Channel j of a 1-D blob is value j, of a 2-D blob row j, else the
    outermost axis; the first groups·K channels are normalised."""
    k = channels // groups
    out = x.astype(np.float64).copy()
    lead = x.reshape(x.shape[0], -1).astype(np.float64)
    flat = out.reshape(x.shape[0], -1)
    for g in range(groups):
        block = lead[g * k:(g + 1) * k]
        mean = block.mean()
        var = ((block - mean) ** 2).mean()
        y = (block - mean) / np.sqrt(var + eps)
        if gamma is not None:
            y = y * gamma[g * k:(g + 1) * k, None] + beta[g * k:(g + 1) * k, None]
        flat[g * k:(g + 1) * k] = y
    return out


def torch_group_norm(x, channels, groups, gamma, beta, eps):
    k = channels // groups
    n = groups * k
    out = x.astype(np.float64).copy()
    g = None if gamma is None else t64(gamma[:n])
    b = None if beta is None else t64(beta[:n])
    out[:n] = F.group_norm(t64(x[:n])[None], groups, g, b, eps).numpy()[0]
    return out


# shape (outermost first), group_count, channel_count, affine.
GROUP_NORM_ROWS = [
    ((6, 5, 7), 3, 6, True), ((8, 3, 13), 4, 6, True), ((4, 7, 29), 2, 4, False),
    ((16, 2, 3), 4, 16, True), ((9, 2, 5), 2, 9, True),
    ((6, 2, 3, 7), 2, 6, True), ((5, 3, 2, 5), 1, 5, False), ((7, 2, 2, 13), 3, 7, True),
    ((13,), 4, 13, True), ((29,), 1, 29, False), ((16,), 2, 16, True),
    ((7, 29), 3, 7, True), ((8, 16), 8, 8, False), ((5, 13), 2, 4, True),
]


@fixture("groupnorm")
def group_norm_cases():
    cases = []
    for i, (shape, groups, channels, affine) in enumerate(GROUP_NORM_ROWS):
        x = (rng(80 + i).standard_normal(shape) * 2 - 0.5).astype(F32)
        gamma = beta = None
        weights = []
        if affine:
            r = rng(90 + i)
            gamma = (r.standard_normal(channels) * 0.5 + 1).astype(F32)
            beta = (r.standard_normal(channels) * 0.5).astype(F32)
            weights = [gamma, beta]
        oracle = torch_group_norm if len(shape) >= 3 else numpy_group_norm
        top = oracle(x, channels, groups, gamma, beta, 1e-3)
        name = "%dd %s G%d C%d%s" % (len(shape), "x".join(map(str, shape)), groups, channels,
                                     " affine" if affine else "")
        cases.append(Case(name, "GroupNorm", [x], top,
                          params={0: groups, 1: channels, 3: 1 if affine else 0},
                          weights=weights, check=NORM_TOL, x86=NORM_TOL))
    # The worked example: (1, 2, 3, 4), one group, eps 0.001.
    cases.append(Case("worked example", "GroupNorm", [np.array([1, 2, 3, 4], F32)],
                      np.array([-1.3411044, -0.44703478, 0.44703478, 1.3411044]),
                      params={1: 4, 3: 0}, check=("rel", 2e-6, 1e-6), x86=NORM_TOL))
    # Fewer channels than groups, the default channel_count: unchanged.
    x = np.arange(24, dtype=F32).reshape(4, 2, 3)
    cases.append(Case("K 0 unchanged", "GroupNorm", [x], x, params={0: 4, 1: 3, 3: 0},
                      check=("same",)))
    cases.append(Case("channel_count 0 unchanged", "GroupNorm", [x], x, params={3: 0},
                      check=("same",)))
    # Equal values: beta with affine.
    flat = np.full((4, 3, 5), -1.25, F32)
    cases.append(Case("equal values", "GroupNorm", [flat],
                      np.repeat(np.array([0.5, 0.5, -2, -2], F32), 15).reshape(4, 3, 5),
                      params={0: 2, 1: 4},
                      weights=[np.array([1, 2, 3, 4], F32), np.array([0.5, 0.5, -2, -2], F32)],
                      check=NORM_TOL, x86=NORM_TOL))
    # The benchmark shape, for the plain build.
    x = (rng(3).standard_normal((64, 28, 28))).astype(F32)
    g = np.ones(64, F32)
    cases.append(Case("3d64x28x28 G8", "GroupNorm", [x],
                      torch_group_norm(x, 64, 8, g, np.zeros(64, F32), 1e-3),
                      params={0: 8, 1: 64}, weights=[g, np.zeros(64, F32)], check=NORM_TOL,
                      x86=NORM_TOL, large=True))
    # No groups: the blob passes through unchanged.
    for groups in (0, -2):
        x = (rng(4).standard_normal((4, 3))).astype(F32)
        cases.append(Case("group_count %d unchanged" % groups, "GroupNorm", [x], x.copy(),
                          params={0: groups, 1: 4, 3: 0}, check=("ulp", 0), x86=("bits",)))
    # Refused: fewer channels than channel_count, affine without weights.
    refused = [
        ("3 channels for 4", np.ones((3, 2, 5), F32), {0: 2, 1: 4, 3: 0}, [], "forward"),
        ("3 rows for 4", np.ones((3, 5), F32), {0: 2, 1: 4, 3: 0}, [], "forward"),
        ("affine with channel_count 0", np.ones((3, 5), F32), {0: 1}, [], "load"),
    ]
    for name, x, params, weights, expect in refused:
        cases.append(Case(name, "GroupNorm", [x], None, params=params, weights=weights,
                          expect=expect))
    return cases


# ---------------------------------------------------------------- GELU, Softplus

# Channel runs that reach every combination of vector widths and leftovers;
# channel counts 4, 8, 16 pack, 3 does not.
ACTIVATION_RUNS = (1, 3, 4, 7, 8, 13, 16, 17, 29, 33)
SPECIAL_VALUES = (0.0, 1.0, 10.0, -10.0, 50.0, -50.0, -0.0, 3.0, -3.0, 1e-20)


def activation_inputs(seed):
    for i, n in enumerate(ACTIVATION_RUNS):
        c = (3, 4, 8, 16)[i % 4]
        x = (rng(seed + i).standard_normal((c, 1, n)) * 3).astype(F32)
        flat = x.reshape(-1)
        for k, v in enumerate(SPECIAL_VALUES):
            flat[(k * 7) % flat.size] = v
        yield "run %d 1-D" % n, flat[:n].copy()
        yield "run %d c%d" % (n, c), x


def torch_gelu(x, approximate):
    return F.gelu(t64(x), approximate=approximate).numpy()


@fixture("gelu")
def gelu_cases():
    cases = []
    for name, x in activation_inputs(30):
        # tanhf and erfcf are within a few ulps; where t + 1 cancels (x about
        # −3 … −9) the absolute error of t, about 6e−8, stays.
        cases.append(Case("tanh " + name, "GELU", [x], torch_gelu(x, "tanh"), params={0: 1},
                          check=("rel", 1e-6, 3e-7), x86=("rel", 1e-6, 2e-6)))
        cases.append(Case("erfc " + name, "GELU", [x], torch_gelu(x, "none"),
                          check=("rel", 1e-6, 3e-7), x86=("same",)))
    # 4-D: every depth slice of every channel.
    x = (rng(2).standard_normal((4, 3, 2, 5)) * 3).astype(F32)
    cases.append(Case("tanh 4-D", "GELU", [x], torch_gelu(x, "tanh"), params={0: 1},
                      check=("rel", 1e-6, 3e-7), x86=("rel", 1e-6, 2e-6)))
    x = (rng(4).standard_normal((64, 56, 56)) * 3).astype(F32)
    for form, approximate, x86 in ((1, "tanh", ("rel", 1e-6, 2e-6)), (0, "none", ("same",))):
        cases.append(Case("%s 3d64x56x56" % approximate, "GELU", [x], torch_gelu(x, approximate),
                          params={0: form}, check=("rel", 1e-6, 3e-7), x86=x86, large=True))
    return cases


@fixture("softplus")
def softplus_cases():
    cases = []
    # ln 2 at 0; x above 20 is x (PyTorch's threshold), so 88.8 and 100 stay
    # finite; below −16.6 expf(x) + 1 rounds to 1 (0 against e^x < 6e−8).
    special = np.array([0, 20, 20.5, 88.8, 100, -16, -17, -100, 1, -1, 5, 19.9, 1e-6], F32)
    inputs = [("special values", special)] + list(activation_inputs(50))
    inputs.append(("4-D", (rng(3).standard_normal((4, 3, 2, 5)) * 6).astype(F32)))
    for name, x in inputs:
        top = F.softplus(t64(x)).numpy()
        cases.append(Case(name, "Softplus", [x], top, check=("rel", 1e-6, 1e-7)))
    return cases


# ---------------------------------------------------------------- GRU

# Bias rows from torch's: 0 = b_ir + b_hr, 1 = b_iz + b_hz, 2 = b_in,
# 3 = b_hn; weight rows in torch's gate order (reset, update, candidate).


def torch_gru(x, w_in, b_ih, b_hh, w_rec, direction, h0):
    d, three_h, i = w_in.shape
    h = three_h // 3
    gru = torch.nn.GRU(i, h, bidirectional=(direction == 2)).double()
    suffixes = [""] if direction != 2 else ["", "_reverse"]
    with torch.no_grad():
        for k, suffix in enumerate(suffixes):
            getattr(gru, "weight_ih_l0" + suffix).copy_(t64(w_in[k]))
            getattr(gru, "weight_hh_l0" + suffix).copy_(t64(w_rec[k]))
            getattr(gru, "bias_ih_l0" + suffix).copy_(t64(b_ih[k]))
            getattr(gru, "bias_hh_l0" + suffix).copy_(t64(b_hh[k]))
        seq = t64(x)
        if direction == 1:
            seq = seq.flip(0)
        out, hn = gru(seq, t64(h0))
        if direction == 1:
            out = out.flip(0)
    return out.numpy(), hn.numpy()


def gru_bias_rows(b_ih, b_hh):
    """The layer's four bias rows from torch's two bias vectors."""
    h = b_ih.shape[1] // 3
    rows = [b_ih[:, :h] + b_hh[:, :h], b_ih[:, h:2 * h] + b_hh[:, h:2 * h], b_ih[:, 2 * h:],
            b_hh[:, 2 * h:]]
    return np.stack([r.astype(np.float64) for r in rows], axis=1).astype(F32)


GRU_ROWS = [
    # I, H, T, direction, states, int8
    (5, 3, 7, 0, False, False), (13, 7, 7, 1, True, False), (1, 4, 7, 2, True, False),
    (7, 16, 50, 0, True, False), (13, 1, 1, 1, False, False), (5, 8, 50, 2, False, False),
    (29, 13, 1, 2, True, False), (5, 6, 7, 0, True, True), (13, 9, 50, 2, True, True),
    (7, 4, 1, 1, False, True), (43, 33, 13, 2, True, False),
]


def gru_weights(seed, d, h, i, int8):
    """(input weights, torch's b_ih and b_hh, recurrent weights, the blobs
    the layer loads)."""
    r = rng(seed)
    b_ih = (r.standard_normal((d, 3 * h)) * 0.3).astype(F32)
    b_hh = (r.standard_normal((d, 3 * h)) * 0.3).astype(F32)
    bias = gru_bias_rows(b_ih, b_hh)
    if not int8:
        w_in = (r.standard_normal((d, 3 * h, i)) * 0.4).astype(F32)
        w_rec = (r.standard_normal((d, 3 * h, h)) * 0.4).astype(F32)
        return w_in, (b_ih, b_hh), w_rec, [(w_in, "float32"), (bias, "float32"),
                                           (w_rec, "float32")]
    # Stored int8 with a divisor per row, as a model quantised them.
    q_in = r.integers(-127, 128, (d, 3 * h, i)).astype(F32)
    q_rec = r.integers(-127, 128, (d, 3 * h, h)).astype(F32)
    s_in = r.uniform(200, 400, (d, 3 * h)).astype(F32)
    s_rec = r.uniform(200, 400, (d, 3 * h)).astype(F32)
    w_in = (q_in.astype(np.float64) / s_in[:, :, None])
    w_rec = (q_rec.astype(np.float64) / s_rec[:, :, None])
    blobs = [(q_in, "int8"), (bias, "float32"), (q_rec, "int8"), (s_in, "raw"), (s_rec, "raw")]
    return w_in, (b_ih, b_hh), w_rec, blobs


@fixture("gru")
def gru_cases():
    cases = []
    for row, (i, h, t, direction, states, int8) in enumerate(GRU_ROWS):
        d = 2 if direction == 2 else 1
        w_in, (b_ih, b_hh), w_rec, blobs = gru_weights(120 + row, d, h, i, int8)
        x = rng(220 + row).standard_normal((t, i)).astype(F32)
        h0 = (rng(320 + row).standard_normal((d, h)) * 0.5).astype(F32) if states else \
            np.zeros((d, h), F32)
        out, hn = torch_gru(x, w_in, b_ih, b_hh, w_rec, direction, h0)
        params = {0: h, 1: d * 3 * h * i, 2: direction}
        if int8:
            params[8] = 1
        name = "I%d H%d T%d direction %d%s%s" % (i, h, t, direction, " states" if states else "",
                                                 " int8" if int8 else "")
        bottoms = [x, h0] if states else [x]
        tops = [out, hn] if states else out
        cases.append(Case(name, "GRU", bottoms, tops, params=params, weights=blobs,
                          check=("rel", 1e-5, 1e-6 * t), x86=("same",)))
    # Candidates at both ends of tanh: near zero at the first step (zero input
    # and state, candidate biases of 3e-4), beyond ±10 after it.
    w_in, (b_ih, b_hh), w_rec, blobs = gru_weights(12, 1, 6, 4, False)
    b_ih[:, 12:] *= 3e-4
    b_hh[:, 12:] *= 3e-4
    blobs[1] = (gru_bias_rows(b_ih, b_hh), "float32")
    x = (rng(13).standard_normal((5, 4)) * 40).astype(F32)
    x[0] = 0
    out, _ = torch_gru(x, w_in, b_ih, b_hh, w_rec, 0, np.zeros((1, 6), F32))
    cases.append(Case("tanh ends", "GRU", [x], out, params={0: 6, 1: 72}, weights=blobs,
                      check=("rel", 1e-5, 5e-6), x86=("same",)))
    # input_weight_size not divisible by D·3H: I is the truncated quotient.
    w_in, (b_ih, b_hh), w_rec, blobs = gru_weights(9, 1, 3, 5, False)
    x = rng(10).standard_normal((4, 5)).astype(F32)
    out, _ = torch_gru(x, w_in, b_ih, b_hh, w_rec, 0, np.zeros((1, 3), F32))
    cases.append(Case("input_weight_size 47", "GRU", [x], out, params={0: 3, 1: 47},
                      weights=blobs, check=("rel", 1e-5, 4e-6), x86=("same",)))
    # Refused.
    x = np.zeros((2, 5), F32)
    _, _, _, int8_blobs = gru_weights(11, 1, 3, 5, True)
    short_scales = int8_blobs[:3] + [(np.ones(8, F32), "raw"), (np.ones(8, F32), "raw")]
    refused = [
        ("direction 3", {0: 3, 1: 45, 2: 3}, blobs, [x], "load"),
        ("direction -1", {0: 3, 1: 45, 2: -1}, blobs, [x], "load"),
        ("hidden_size 0", {0: 0, 1: 45}, blobs, [x], "load"),
        ("hidden_size -3", {0: -3, 1: 45}, blobs, [x], "load"),
        ("int8 without scales", {0: 3, 1: 45, 8: 1}, int8_blobs[:3], [x], "load"),
        ("int8 scales of 8", {0: 3, 1: 45, 8: 1}, short_scales, [x], "load"),
        ("float32 weights read as int8", {0: 3, 1: 45, 8: 1},
         blobs + [(np.ones(9, F32), "raw"), (np.ones(9, F32), "raw")], [x], "load"),
        ("int8 weights without the flag", {0: 3, 1: 45}, int8_blobs, [x], "load"),
        ("sequence width 4", {0: 3, 1: 45}, blobs, [np.zeros((2, 4), F32)], "forward"),
        ("sequence of 0 rows", {0: 3, 1: 45}, blobs, [np.zeros((0, 5), F32)], "forward"),
        ("state 2x1", {0: 3, 1: 45}, blobs, [x, np.zeros((1, 2), F32)], "forward"),
        ("state 3x2 for one direction", {0: 3, 1: 45}, blobs, [x, np.zeros((2, 3), F32)],
         "forward"),
    ]
    for name, params, w, bottoms, expect in refused:
        cases.append(Case(name, "GRU", bottoms, None, params=params, weights=w, expect=expect,
                          top_count=len(bottoms)))
    return cases


# ---------------------------------------------------------------- MultiHeadAttention

ATTENTION_TOL = ("rel", 1e-4, 1e-5)
MASKED = -3.4028235e38


def torch_attention(query, key, value, heads, w, mask):
    """torch's multi-head attention with separate projection weights; the
    mask additive, 2-D for all heads or 3-D per head. No key positions:
    every output row is the output bias."""
    wq, bq, wk, bk, wv, bv, wo, bo = [t64(a) for a in w]
    e = wq.shape[0]
    if key.shape[0] == 0:
        return np.tile(w[7].astype(np.float64), (query.shape[0], 1))
    q, k, v = t64(query)[:, None], t64(key)[:, None], t64(value)[:, None]
    m = None if mask is None else t64(mask)
    out, _ = F.multi_head_attention_forward(
        q, k, v, e, heads, None, torch.cat([bq, bk, bv]), None, None, False, 0.0, wo, bo,
        training=False, need_weights=False, attn_mask=m, use_separate_proj_weight=True,
        q_proj_weight=wq, k_proj_weight=wk, v_proj_weight=wv)
    return out[:, 0].numpy()


def attention_weights(seed, e, kdim, vdim):
    r = rng(seed)
    s = lambda n: 1 / np.sqrt(n)
    return [(r.standard_normal((e, e)) * s(e)).astype(F32),
            (r.standard_normal(e) * 0.2).astype(F32),
            (r.standard_normal((e, kdim)) * s(kdim)).astype(F32),
            (r.standard_normal(e) * 0.2).astype(F32),
            (r.standard_normal((e, vdim)) * s(vdim)).astype(F32),
            (r.standard_normal(e) * 0.2).astype(F32),
            (r.standard_normal((e, e)) * s(e)).astype(F32),
            (r.standard_normal(e) * 0.2).astype(F32)]


def attention_blobs(w):
    # Weight matrices tagged (type 0), biases raw (type 1).
    return [(a, "float32") if a.ndim == 2 else (a, "raw") for a in w]


# name, heads, model_dim, kdim, vdim, query_len, key_len, bottoms, mask:
# bottoms as the inputs table numbers them ("q" query only, "qk" key and
# value one blob, "qkv" separate, "qkvx" with a fourth blob the layer does
# not read); mask None, "2d" or "3d".
ATTENTION_ROWS = [
    ("one input", 1, 8, 8, 8, 7, 7, "q", None),
    ("one input 2-D mask", 2, 16, 16, 16, 7, 7, "q", "2d"),
    ("one input 3-D mask", 8, 16, 16, 16, 16, 16, "q", "3d"),
    ("key and value one blob", 4, 16, 13, 13, 33, 13, "qk", None),
    ("key and value one blob 2-D mask", 4, 16, 13, 13, 1, 13, "qk", "2d"),
    ("separate inputs", 2, 12, 5, 7, 7, 13, "qkv", None),
    ("separate inputs 3-D mask", 4, 16, 7, 5, 16, 8, "qkv", "3d"),
    ("four inputs", 8, 32, 7, 5, 33, 1, "qkvx", None),
    ("four inputs 3-D mask", 1, 8, 5, 7, 7, 13, "qkvx", "3d"),
    ("query 1 key 1", 2, 8, 8, 8, 1, 1, "qkv", "2d"),
    ("no key positions", 2, 8, 5, 5, 7, 0, "qkv", None),
    ("no key positions with mask", 4, 16, 5, 5, 16, 0, "qkv", "2d"),
    # Rows that the extractor packs: key and value one blob, the query another.
    ("key and value one packed blob", 4, 16, 16, 16, 8, 16, "qk", None),
    # Heads of 16 rows (each head's row ranges of the projections start on
    # whole row blocks of every level), here with query rows in whole blocks
    # of 4 and an odd last column block ...
    ("heads of 16 rows", 2, 32, 9, 11, 12, 13, "qkv", "3d"),
    # ... and here with a query length that is not (the rows are packed).
    ("heads of 16 rows, 7 queries", 2, 32, 32, 32, 7, 13, "qk", "2d"),
]


def attention_case(name, heads, e, kdim, vdim, lq, lk, layout, mask_kind, seed, **kw):
    r = rng(seed)
    w = attention_weights(seed + 1, e, kdim, vdim)
    query = r.standard_normal((lq, e)).astype(F32)
    if layout == "q":
        key = value = query
    elif layout == "qk":
        key = value = r.standard_normal((lk, kdim)).astype(F32)
    else:
        key = r.standard_normal((lk, kdim)).astype(F32)
        value = r.standard_normal((kw.pop("value_rows", lk), vdim)).astype(F32)
    lk = key.shape[0]
    mask = None
    if mask_kind == "2d":
        mask = (r.standard_normal((lq, lk)) * 2).astype(F32)
    elif mask_kind == "3d":
        mask = (r.standard_normal((heads, lq, lk)) * 2).astype(F32)
    mask_blob = mask
    if mask is not None and "mask_blocked" in kw:
        flat = mask.reshape(-1, lk)
        for row, col in kw.pop("mask_blocked"):
            flat[row, col] = MASKED
    if mask is not None and "mask_pad" in kw:
        rows, cols = kw.pop("mask_pad")
        mask_blob = np.pad(mask, [(0, 0)] * (mask.ndim - 2) + [(0, rows), (0, cols)],
                           constant_values=7.0)
    top = torch_attention(query, key, value[:lk], heads, w, mask)
    bottoms = {"q": [query], "qk": [query, key], "qkv": [query, key, value],
               "qkvx": [query, key, value, np.ones((3, 5), F32)]}[layout]
    if mask is not None:
        bottoms = bottoms + [mask_blob]
    params = {0: e, 1: heads, 2: e * e, 3: kdim, 4: vdim, 5: 1 if mask is not None else 0}
    return Case(name, "MultiHeadAttention", bottoms, top, params=params,
                weights=attention_blobs(w), check=ATTENTION_TOL, x86=ATTENTION_TOL, **kw)


@fixture("multiheadattention")
def attention_cases():
    cases = []
    for i, row in enumerate(ATTENTION_ROWS):
        cases.append(attention_case(*row, seed=700 + 10 * i))
    # A blocked key position gets the weight 0; the others share it all.
    cases.append(attention_case("blocked positions", 2, 8, 8, 8, 7, 13, "qkv", "2d", seed=900,
                                mask_blocked=[(0, 0), (0, 5), (3, 12), (6, 1)]))
    # A value of more rows than the key adds only its first key_len rows; a
    # mask of more rows and columns than the scores adds only its corner.
    cases.append(attention_case("value of extra rows", 4, 16, 5, 7, 7, 13, "qkv", None, seed=910,
                                value_rows=16))
    cases.append(attention_case("mask wider and taller", 2, 8, 5, 5, 7, 13, "qkv", "2d",
                                seed=920, mask_pad=(3, 4)))
    cases.append(attention_case("3-D mask wider and taller", 4, 16, 5, 5, 16, 8, "qkv", "3d",
                                seed=930, mask_pad=(2, 3)))
    # Rows wider than the parameters: only their first model_dim, key_dim
    # and value_dim values count; also when one blob (16 rows: packed) is
    # query, key and value at those three widths.
    r = rng(960)
    w_wide = attention_weights(961, 8, 5, 7)
    q, k, v = (r.standard_normal((7, 11)).astype(F32), r.standard_normal((13, 9)).astype(F32),
               r.standard_normal((13, 16)).astype(F32))
    x = r.standard_normal((16, 11)).astype(F32)
    for name, bottoms, (q, k, v) in [("rows wider than the parameters", [q, k, v], (q, k, v)),
                                     ("one blob of three widths", [x], (x, x, x))]:
        cases.append(Case(name, "MultiHeadAttention", bottoms,
                          torch_attention(q[:, :8], k[:, :5], v[:, :7], 2, w_wide, None),
                          params={0: 8, 1: 2, 2: 64, 3: 5, 4: 7}, weights=attention_blobs(w_wide),
                          check=ATTENTION_TOL, x86=ATTENTION_TOL))
    # One bottom with has_mask: the query is its own key, value and mask
    # (its first query_len values per row).
    r = rng(950)
    w_self = attention_weights(951, 16, 16, 16)
    x = r.standard_normal((7, 16)).astype(F32)
    cases.append(Case("one bottom as its own mask", "MultiHeadAttention", [x],
                      torch_attention(x, x, x, 2, w_self, x[:, :7]),
                      params={0: 16, 1: 2, 2: 256, 5: 1}, weights=attention_blobs(w_self),
                      check=ATTENTION_TOL, x86=ATTENTION_TOL))
    # Projection weights of more than model_dim² values: the projections
    # read the first model_dim² (model_dim rows of model_dim), the rest is
    # never read.
    r = rng(970)
    w_long = attention_weights(971, 8, 5, 7)
    q, k, v = (r.standard_normal((7, 8)).astype(F32), r.standard_normal((13, 5)).astype(F32),
               r.standard_normal((13, 7)).astype(F32))
    extra = np.full(16, 1e30, F32)
    long_blobs = attention_blobs(w_long)
    for i in (0, 6):
        long_blobs[i] = (np.concatenate([w_long[i].ravel(), extra]), "float32")
    cases.append(Case("long_projection_weights", "MultiHeadAttention",
                      [q, k, v], torch_attention(q, k, v, 2, w_long, None),
                      params={0: 8, 1: 2, 2: 80, 3: 5, 4: 7}, weights=long_blobs,
                      check=ATTENTION_TOL, x86=ATTENTION_TOL))
    # The benchmark shape, for the plain build.
    cases.append(attention_case("L64 S64 E256 4 heads", 4, 256, 256, 256, 64, 64, "qkv", None,
                                seed=940, large=True))
    # Refused at load: no heads, a model_dim that the heads do not divide, a
    # projection size below model_dim², a key width whose weights pass an
    # int; weights shorter than the projection size, a key or value width
    # below 1 (a weight count that does not load); at forward: inputs
    # narrower or shorter than the parameters say.
    w = attention_blobs(attention_weights(5, 8, 5, 7))
    q = np.zeros((7, 8), F32)
    k = np.zeros((4, 5), F32)
    v = np.zeros((4, 7), F32)
    base = {0: 8, 1: 2, 2: 64, 3: 5, 4: 7}
    refused = [
        ("head_count 0", {**base, 1: 0}, [q, k, v], "load"),
        ("model_dim 8 for 3 heads", {**base, 1: 3}, [q, k, v], "load"),
        ("proj_weight_size 63", {**base, 2: 63}, [q, k, v], "load"),
        ("proj_weight_size 128", {**base, 2: 128}, [q, k, v], "load"),
        ("key_dim 2^30", {**base, 3: 2 ** 30}, [q, k, v], "load"),
        ("key_dim 0", {**base, 3: 0}, [q, k, v], "load"),
        ("value_dim -1", {**base, 4: -1}, [q, k, v], "load"),
        ("query width 6", base, [np.zeros((7, 6), F32), k, v], "forward"),
        ("key width 4", base, [q, np.zeros((4, 4), F32), v], "forward"),
        ("value width 6", base, [q, k, np.zeros((4, 6), F32)], "forward"),
        ("value of 3 rows", base, [q, k, np.zeros((3, 7), F32)], "forward"),
        ("mask of 6 rows", {**base, 5: 1}, [q, k, v, np.zeros((6, 4), F32)], "forward"),
        ("mask of 3 columns", {**base, 5: 1}, [q, k, v, np.zeros((7, 3), F32)], "forward"),
        ("3-D mask of one head", {**base, 5: 1}, [q, k, v, np.zeros((1, 7, 4), F32)],
         "forward"),
    ]
    for name, params, bottoms, expect in refused:
        cases.append(Case(name, "MultiHeadAttention", bottoms, None, params=params, weights=w,
                          expect=expect))
    # Tagged weights may hold int8 values; the products read floats only.
    int8 = [(np.round(w[0][0] * 50), "int8")] + w[1:]
    cases.append(Case("int8 query weights", "MultiHeadAttention", [q, k, v], None, params=base,
                      weights=int8, expect="load"))
    return cases
