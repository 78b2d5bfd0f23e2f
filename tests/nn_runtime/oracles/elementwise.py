"""Case tables of the element-wise and per-channel layers: AbsVal, BNLL, ELU,
Exp, Log, Power, BatchNorm, Bias, PReLU, Eltwise, Dropout, ReLU, Sigmoid,
Scale, Threshold. Oracles in float64 (PyTorch or numpy), rounded to float32
at the end; the layers' own float32 steps (a product rounded before an add)
are kept where the layer's formula has them."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32

# Shapes in the runtime's axis order (outermost first). Channel lengths
# 7·13 = 91 and 13·7·29 reach every vector width and its tail; the channel
# counts reach every packing (1, 4, 8, 16) and the unpackable ones.
SHAPES = [("1d29", (29,)), ("1d16", (16,)), ("2d13x7", (13, 7)), ("2d24x5", (24, 5))]
SHAPES += [("3d%dx13x7" % c, (c, 13, 7)) for c in (1, 3, 4, 8, 13, 16, 24, 29)]
SHAPES += [("3d13x7x29", (13, 7, 29)), ("3d29x7x13", (29, 7, 13))]
SHAPES += [("4d%dx3x5x7" % c, (c, 3, 5, 7)) for c in (4, 13, 16)]
# The benchmark shape, for the plain build.
LARGE = [("3d64x56x56", (64, 56, 56))]


def rng(seed):
    return np.random.default_rng(seed)


def values(shape, seed, scale=3.0, positive=False):
    x = rng(seed).standard_normal(shape) * scale
    if positive:
        x = np.abs(x) + 0.05
    else:
        flat = x.reshape(-1)
        # Zeros of both signs, and values at the edges of the activations.
        for i, v in enumerate((0.0, -0.0, 1e-6, -1e-6, 20.0, -20.0)):
            if i < flat.size:
                flat[(i * 7) % flat.size] = v
    return x.astype(F32)


def extent(shape):
    """Positions along the per-channel axis: w (1-D), h (2-D), c."""
    return shape[0]


def per_line(shape, v):
    """v (one entry per line) broadcast over a blob of `shape`."""
    return v.reshape((-1,) + (1,) * (len(shape) - 1))


def unary_cases(layer, oracle, params=None, positive=False, check=("ulp", 2), x86=("same",),
                seed=1):
    cases = []
    for i, (name, shape) in enumerate(SHAPES + LARGE):
        x = values(shape, seed + i, positive=positive)
        top = oracle(x.astype(np.float64)).astype(F32)
        cases.append(Case(name, layer, [x], top, params=params, check=check, x86=x86,
                          large=(name, shape) in LARGE))
    return cases


def torch64(fn):
    return lambda x: fn(torch.from_numpy(x)).numpy()


# Vector exp/log in the x86 classes: rel 2e-6 fused, 1e-5 unfused, plus abs
# 1e-7 (the unfused bound covers both).
VECTOR_EXP = ("rel", 1e-5, 1e-7)


def fused(*products):
    """Fused against unfused rounding: a product rounded before its add or
    not moves the result by at most half an ulp of the product (twice that
    for two folded steps), however much the add then cancels; plus one ulp
    of the result."""
    biggest = max(float(np.max(np.abs(np.asarray(p, np.float64)))) for p in products)
    return ("rel", 2.0 ** -23, biggest * 2.0 ** -23)


@fixture("abs_val")
def abs_val():
    return unary_cases("AbsVal", torch64(torch.abs))


def expf(x):
    """The C library's expf, as a correctly rounded float32."""
    return np.exp(x.astype(np.float64)).astype(F32)


def logf(x):
    return np.log(x.astype(np.float64)).astype(F32)


def bnll_steps(x):
    """logf(expf(x) + 1) for x <= 0, logf(expf(-x) + 1) + x above, each step
    rounded to float32: below about -16.6 the sum is 1 and the result 0."""
    x = np.asarray(x, dtype=F32)
    softplus = logf(expf(-np.abs(x)) + F32(1))
    return np.where(x > 0, softplus + x, softplus)


def elu_steps(x, alpha):
    """(expf(x) - 1) * alpha for x < 0, each step rounded to float32."""
    x = np.asarray(x, dtype=F32)
    return np.where(x < 0, (expf(np.minimum(x, F32(0))) - F32(1)) * F32(alpha), x)


# The formulas' own steps: expf one ulp off its correct rounding can move
# the sum by an ulp of 1 (1.2e-7 in the logarithm); around them, 2 ulps.
STEPS = ("rel", 2.4e-7, 1.2e-7)


@fixture("bnll")
def bnll():
    # Both the generic class and the vector blocks round 1 + e^-|x|: where
    # the two exponentials differ, the sums may round an ulp of 1 apart.
    return unary_cases("BNLL", bnll_steps, check=STEPS, x86=("rel", 1e-5, 2.4e-7))


@fixture("elu")
def elu():
    cases = unary_cases("ELU", lambda x: elu_steps(x, 0.1), check=STEPS, x86=VECTOR_EXP)
    x = values((4, 3, 5), 90)
    cases.append(Case("alpha1.5", "ELU", [x], elu_steps(x, 1.5), params={0: 1.5}, check=STEPS,
                      x86=VECTOR_EXP))
    return cases


def base_scale_shift(x, base, scale, shift):
    # The layer forms t = scale·x + shift in float32, product rounded first.
    return (F32(scale) * x.astype(F32) + F32(shift)).astype(np.float64)


@fixture("exp")
def exp():
    cases = []
    for base, scale, shift in ((-1.0, 1.0, 0.0), (-1.0, 0.5, 1.0), (2.0, 1.0, 0.0),
                               (0.5, -2.0, 0.25)):
        for name, shape in (SHAPES[2], SHAPES[6], SHAPES[13], SHAPES[-1]):
            x = values(shape, 7, scale=2.0)
            t = base_scale_shift(x, base, scale, shift)
            top = np.exp(t) if base == -1.0 else np.power(base, t)
            cases.append(Case("%s_b%g_s%g_t%g" % (name, base, scale, shift), "Exp", [x], top,
                              params={0: base, 1: scale, 2: shift}, x86=VECTOR_EXP))
    return cases


@fixture("log")
def log():
    cases = []
    for base, scale, shift in ((-1.0, 1.0, 0.0), (-1.0, 2.0, 0.5), (10.0, 1.0, 0.0),
                               (2.0, 0.5, 1.0)):
        for name, shape in (SHAPES[2], SHAPES[6], SHAPES[13], SHAPES[-1]):
            x = values(shape, 8, positive=True)
            t = base_scale_shift(x, base, scale, shift)
            if base == -1.0:
                top = np.log(t)
                check = ("ulp", 2)
            else:
                # ln t times 1/ln base, the factor rounded to float32 once:
                # the layer's formula, so one more rounding than the float64
                # quotient.
                top = F32(np.log(t)).astype(np.float64) * F32(1.0 / np.log(F32(base)))
                check = ("ulp", 2)
            cases.append(Case("%s_b%g_s%g_t%g" % (name, base, scale, shift), "Log", [x], top,
                              params={0: base, 1: scale, 2: shift}, check=check,
                              x86=VECTOR_EXP))
    return cases


@fixture("power")
def power():
    cases = []
    for p, scale, shift in ((2.0, 1.0, 0.0), (0.5, 1.0, 0.0), (-1.0, 2.0, 0.5), (3.0, 0.5, 1.0),
                            (1.0, 1.0, 0.0)):
        for name, shape in (SHAPES[2], SHAPES[6], SHAPES[13], SHAPES[-1]):
            x = values(shape, 9, positive=True)
            t = base_scale_shift(x, 0, scale, shift)
            cases.append(Case("%s_p%g_s%g_t%g" % (name, p, scale, shift), "Power", [x],
                              np.power(t, p), params={0: p, 1: scale, 2: shift},
                              x86=("ulp", 2)))
    return cases


@fixture("batch_norm")
def batch_norm():
    cases = []
    for i, (name, shape) in enumerate(SHAPES + LARGE):
        n = extent(shape)
        r = rng(100 + i)
        gamma, beta = r.standard_normal(n).astype(F32), r.standard_normal(n).astype(F32)
        mean = r.standard_normal(n).astype(F32)
        var = (r.random(n) * 2 + 0.01).astype(F32)
        x = values(shape, 200 + i)
        if len(shape) >= 3:
            t = torch.from_numpy(x.astype(np.float64)).unsqueeze(0)
            if len(shape) == 4:
                t = t.reshape(1, n, -1)
            top = F.batch_norm(t, *(torch.from_numpy(a.astype(np.float64)) for a in
                                    (mean, var, gamma, beta)), training=False, eps=1e-5)
            top = top.reshape(shape).numpy()
        else:
            k = 1.0 / np.sqrt(var.astype(np.float64) + F32(1e-5))
            top = (x - per_line(shape, mean)) * per_line(shape, k * gamma) + per_line(shape, beta)
        k = gamma / np.sqrt(var.astype(np.float64) + 1e-5)
        cases.append(Case(name, "BatchNorm", [x], top, params={0: n, 1: 1e-5},
                          weights=[gamma, mean, var, beta], check=("rel", 1e-6, 1e-6),
                          x86=fused(x * per_line(shape, k)), large=(name, shape) in LARGE))
    # Zero variance and no eps: the root is taken as 0.0001, so k = 10000.
    x = values((8, 3, 5), 300)
    n = 8
    gamma = np.linspace(0.5, 2.0, n).astype(F32)
    beta = np.linspace(-1, 1, n).astype(F32)
    mean = np.linspace(-0.5, 0.5, n).astype(F32)
    var = np.zeros(n, F32)
    top = (x - per_line(x.shape, mean)) * per_line(x.shape, 1e4 * gamma) + per_line(x.shape, beta)
    cases.append(Case("zero_root", "BatchNorm", [x], top, params={0: n},
                      weights=[gamma, mean, var, beta], check=("rel", 1e-6, 1e-3),
                      x86=fused(x * 1e4 * per_line(x.shape, gamma))))
    # Fewer coefficients than channels: refused, nothing read past them.
    cases.append(Case("short_coefficients", "BatchNorm", [values((8, 3, 5), 301)], None,
                      params={0: 4}, weights=[np.ones(4, F32)] * 4, expect="forward"))
    # A negative channel count loads no vectors (load_model -100).
    cases.append(Case("negative_channels", "BatchNorm", [values((4, 3, 5), 302)], None,
                      params={0: -3}, expect="load"))
    return cases


@fixture("bias")
def bias():
    cases = []
    for i, (name, shape) in enumerate(SHAPES + LARGE):
        c = shape[0] if len(shape) >= 3 else 1
        b = rng(400 + i).standard_normal(c).astype(F32)
        x = values(shape, 500 + i)
        top = x.astype(np.float64) + (per_line(shape, b) if len(shape) >= 3 else b[0])
        cases.append(Case(name, "Bias", [x], top, params={0: c}, weights=[b],
                          large=(name, shape) in LARGE))
    cases.append(Case("short_biases", "Bias", [values((8, 3, 5), 501)], None, params={0: 5},
                      weights=[np.ones(5, F32)], expect="forward"))
    cases.append(Case("negative_count", "Bias", [values((8, 3, 5), 502)], None, params={0: -1},
                      expect="load"))
    return cases


@fixture("prelu")
def prelu():
    cases = []
    for i, (name, shape) in enumerate(SHAPES + LARGE):
        n = extent(shape)
        slopes = rng(600 + i).uniform(-0.5, 1.5, n).astype(F32)
        x = values(shape, 700 + i)
        if len(shape) >= 3:
            t = torch.from_numpy(x.astype(np.float64)).unsqueeze(0)
            top = F.prelu(t, torch.from_numpy(slopes.astype(np.float64))).squeeze(0).numpy()
        else:
            # Per value (1-D) or row (2-D), as numpy.
            s = per_line(shape, slopes)
            top = np.where(x < 0, x * s, x)
        cases.append(Case(name, "PReLU", [x], top, params={0: n}, weights=[slopes],
                          large=(name, shape) in LARGE))
        if len(shape) >= 2 and i % 3 == 0:
            top = np.where(x < 0, x.astype(np.float64) * F32(0.25), x)
            cases.append(Case(name + "_shared", "PReLU", [x], top, params={0: 1},
                              weights=[np.array([0.25], F32)]))
    cases.append(Case("short_slopes", "PReLU", [values((8, 3, 5), 701)], None, params={0: 4},
                      weights=[np.ones(4, F32)], expect="forward"))
    cases.append(Case("negative_count", "PReLU", [values((8, 3, 5), 702)], None,
                      params={0: -2}, expect="load"))
    return cases


@fixture("eltwise")
def eltwise():
    cases = []
    picks = [SHAPES[0], SHAPES[2], SHAPES[5], SHAPES[7], SHAPES[9], SHAPES[11], SHAPES[12],
             SHAPES[-1]] + LARGE
    for i, (name, shape) in enumerate(picks):
        large = (name, shape) in LARGE
        b = [values(shape, 800 + 3 * i + k) for k in range(3)]
        b64 = [a.astype(np.float64) for a in b]
        f32 = [a.astype(F32) for a in b]
        # Left folds in float32, one rounding per step, as the layer does.
        prod = (f32[0] * f32[1]) * f32[2]
        total = (f32[0] + f32[1]) + f32[2]
        biggest = np.maximum(np.maximum(b64[0], b64[1]), b64[2])
        c = [F32(0.5), F32(0.25), F32(2.0)]
        weighted = (c[0] * f32[0] + c[1] * f32[1]) + c[2] * f32[2]
        cases += [
            Case(name + "_prod2", "Eltwise", b[:2], b64[0] * b64[1], params={0: 0}, large=large),
            Case(name + "_prod3", "Eltwise", b, prod, params={0: 0}, large=large),
            Case(name + "_sum3", "Eltwise", b, total, params={0: 1}, large=large),
            Case(name + "_max3", "Eltwise", b, biggest, params={0: 2}, large=large),
            Case(name + "_weighted3", "Eltwise", b, weighted,
                 params={0: 1, 1: [0.5, 0.25, 2.0, 9.0]}, x86=fused(*[ck * bk for ck, bk in zip(c, f32)]),
                 large=large),
        ]
    x = values((8, 3, 5), 850)
    cases += [
        # Coefficients with the product or maximum are ignored.
        Case("coefficients_ignored", "Eltwise", [x, x], x.astype(np.float64) ** 2,
             params={0: 0, 1: [3.0, 4.0]}),
        Case("one_bottom", "Eltwise", [x], None, params={0: 1}, expect="forward"),
        Case("short_coefficients", "Eltwise", [x, x, x], None, params={0: 1, 1: [1.0, 2.0]},
             expect="forward"),
        Case("shape_mismatch", "Eltwise", [x, values((8, 3, 4), 851)], None, params={0: 1},
             expect="forward"),
        Case("unknown_operation", "Eltwise", [x, x], None, params={0: 3}, expect="load"),
    ]
    return cases


@fixture("dropout")
def dropout():
    cases = unary_cases("Dropout", lambda x: x * F32(0.5).astype(np.float64), params={0: 0.5})
    x = values((16, 3, 5), 900)
    cases.append(Case("factor_one", "Dropout", [x], x))
    cases.append(Case("factor_zero", "Dropout", [x], np.zeros_like(x), params={0: 0.0}))
    return cases


@fixture("relu")
def relu():
    cases = unary_cases("ReLU", torch64(F.relu))
    for slope in (0.1, 1.5, -0.5):
        for name, shape in (SHAPES[0], SHAPES[2], SHAPES[6], SHAPES[12], SHAPES[-1]):
            x = values(shape, 1000)
            top = np.where(x < 0, x.astype(np.float64) * F32(slope), x)
            cases.append(Case("%s_slope%g" % (name, slope), "ReLU", [x], top,
                              params={0: slope}))
    return cases


@fixture("sigmoid")
def sigmoid():
    # Groups of four take a refined reciprocal estimate: rel 1e-6.
    return unary_cases("Sigmoid", torch64(torch.sigmoid), check=("rel", 1e-6, 0),
                       x86=VECTOR_EXP)


@fixture("scale")
def scale():
    cases = []
    for i, (name, shape) in enumerate(SHAPES + LARGE):
        n = extent(shape)
        r = rng(1100 + i)
        s = r.standard_normal(n).astype(F32)
        b = r.standard_normal(n).astype(F32)
        x = values(shape, 1200 + i)
        large = (name, shape) in LARGE
        product = x * per_line(shape, s)
        cases.append(Case(name, "Scale", [x], product.astype(np.float64), params={0: n},
                          weights=[s], large=large))
        cases.append(Case(name + "_bias", "Scale", [x],
                          product.astype(np.float64) + per_line(shape, b),
                          params={0: n, 1: 1}, weights=[s, b], x86=fused(product), large=large))
        if i % 4 == 0:
            cases.append(Case(name + "_second_bottom", "Scale", [x, s], product.astype(np.float64),
                              params={0: -233}, large=large))
    x = values((8, 3, 5), 1300)
    cases += [
        Case("bias_with_second_bottom", "Scale", [x, np.ones(8, F32)], None,
             params={0: -233, 1: 1}, expect="load"),
        Case("short_factors", "Scale", [x], None, params={0: 4}, weights=[np.ones(4, F32)],
             expect="forward"),
        Case("short_second_bottom", "Scale", [x, np.ones(3, F32)], None, params={0: -233},
             expect="forward"),
        Case("negative_size", "Scale", [x], None, params={0: -2}, expect="load"),
        Case("zero_size", "Scale", [x], None, params={0: 0}, expect="load"),
    ]
    return cases


@fixture("threshold")
def threshold():
    cases = unary_cases("Threshold", lambda x: (x > 0).astype(np.float64))
    for cutoff in (0.5, -1.25):
        x = values((13, 7, 29), 1400)
        x.reshape(-1)[:3] = cutoff
        cases.append(Case("cutoff%g" % cutoff, "Threshold", [x],
                          (x > F32(cutoff)).astype(np.float64), params={0: cutoff}))
    return cases
