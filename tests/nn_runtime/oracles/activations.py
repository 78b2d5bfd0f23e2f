"""Case tables of the activation layers HardSigmoid, HardSwish, SELU, Mish
and Swish. Oracles: PyTorch in float64 (hardsigmoid and hardswish with alpha
1/6, beta 1/2; selu; silu) and numpy renderings of the layers' float32 steps
(mish; the hard lines with other alpha and beta). NaN and infinities are not in these tables:
the vector blocks and a channel's last values answer them differently by
design, which activation_layers_test.cc checks value by value."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32

# Channel lengths 1 to 33 on three channels (no packing applies), so that
# every vector width and every tail length runs at every level; then shapes
# whose channel counts pack at 4, 8 and 16, and 4-D ones.
RUNS = [("run%d" % n, (3, 1, n)) for n in range(1, 34)]
SHAPES = [("1d29", (29,)), ("2d13x7", (13, 7)), ("3d4x3x5", (4, 3, 5)), ("3d8x5x7", (8, 5, 7)),
          ("3d16x3x5", (16, 3, 5)), ("3d13x7x29", (13, 7, 29)), ("4d16x3x5x7", (16, 3, 5, 7)),
          ("4d4x2x3x5", (4, 2, 3, 5))]

# Values that sit on the layers' edges: both zeros, the default thresholds
# ±2.5 and ±3 (alpha 1/6), Mish's ±20 and beyond, Swish's exact-division
# limits.
EDGES = (0.0, -0.0, 2.5, -2.5, 3.0, -3.0, 20.0, -20.0, -30.0, 30.0, 17.0, -50.0, 1.0, -1.0)


def values(shape, seed, scale=4.0):
    x = np.random.default_rng(seed).standard_normal(shape) * scale
    flat = x.reshape(-1)
    for i, v in enumerate(EDGES):
        if i < flat.size:
            flat[(i * 5) % flat.size] = v
    return x.astype(F32)


def torch64(fn):
    return lambda x: fn(torch.from_numpy(x.astype(np.float64))).numpy()


def table(layer, oracle, check, x86, params=None, seed=0):
    cases = []
    for i, (name, shape) in enumerate(RUNS + SHAPES):
        x = values(shape, seed + i)
        cases.append(Case(name, layer, [x], oracle(x), params=params, check=check, x86=x86))
    return cases


# The vector blocks against the C library in a channel's last values and in
# the generic class.
VECTOR = ("rel", 1e-5, 1e-6)


def hard_line(x, alpha, beta, swish):
    """The layer's float32 steps: thresholds from the rounded reciprocal,
    the line with its product rounded first (the generic class)."""
    a, b = F32(alpha), F32(beta)
    r = F32(1) / a
    lower = (-b) * r
    upper = lower + r
    line = a * x + b
    if a < 0:
        # A negative slope turns the line round: 0 from `lower` up, 1 (or
        # x) below `upper`.
        below = ~(x < lower)
        above = x < upper
    else:
        below = ~(x >= lower)
        above = x > upper
    if swish:
        return np.where(below, F32(0), np.where(above, x, line * x))
    return np.where(below, F32(0), np.where(above, F32(1), line))


# alpha, beta: the defaults and a steeper line.
HARD_PARAMS = ((0.2, 0.5), (0.5, 0.25))


def hard_cases(layer, torch_fn, swish):
    # torch's form is relu6(x + 3) / 6: the float32 1/6 moves values by an
    # ulp or so; near ±3 the layer's line reaches 0 or 1 an ulp away.
    cases = table(layer, torch64(torch_fn), ("rel", 1e-6, 1e-7), VECTOR,
                  params={0: 1.0 / 6.0, 1: 0.5}, seed=10)
    for alpha, beta in HARD_PARAMS:
        for name, shape in (RUNS[6], RUNS[30], SHAPES[3], SHAPES[6]):
            x = values(shape, 20)
            cases.append(Case("%s_a%g_b%g" % (name, alpha, beta), layer, [x],
                              hard_line(x, alpha, beta, swish), params={0: alpha, 1: beta},
                              check=("ulp", 0), x86=VECTOR))
    # A negative alpha turns the line round. Three values per channel take
    # the thresholds at every level; the longer runs mix vector steps and
    # last values, which must agree (the line limited to [0, 1]) whatever a
    # value's position.
    x = values((3, 1, 3), 21)
    cases.append(Case("crossed_thresholds", layer, [x], hard_line(x, -0.25, 0.5, swish),
                      params={0: -0.25, 1: 0.5}, check=("ulp", 0), x86=("same",)))
    for name, shape in (RUNS[6], SHAPES[3]):
        x = values(shape, 22)
        cases.append(Case("negative_alpha_" + name, layer, [x], hard_line(x, -0.2, 0.5, swish),
                          params={0: -0.2, 1: 0.5}, check=("ulp", 0), x86=VECTOR))
    return cases


@fixture("hard_sigmoid")
def hard_sigmoid():
    return hard_cases("HardSigmoid", F.hardsigmoid, False)


@fixture("hard_swish")
def hard_swish():
    return hard_cases("HardSwish", F.hardswish, True)


@fixture("selu")
def selu():
    # (expf(x) − 1) · k cancels near 0−: about 1e-7 absolute.
    cases = table("SELU", torch64(torch.selu), ("rel", 1e-6, 2e-7), VECTOR, seed=30)
    x = values((8, 5, 7), 31)
    a, lam = F32(1.5), F32(0.5)
    top = np.where(x < 0, (np.exp(x.astype(np.float64)) - 1) * (a * lam), x * lam)
    cases.append(Case("alpha1.5_lambda0.5", "SELU", [x], top, params={0: 1.5, 1: 0.5},
                      check=("rel", 1e-6, 2e-7), x86=VECTOR))
    return cases


def mish_steps(x):
    """The generic class's float32 steps: softplus x above 20 (NaN too),
    expf(x) below -20, logf(expf(x) + 1) between; tanhf of it times x. The C
    library as correctly rounded float32."""
    x = np.asarray(x, dtype=F32)
    x64 = x.astype(np.float64)
    with np.errstate(over="ignore"):
        e = np.exp(np.minimum(x64, 20.0)).astype(F32)
    softplus = np.where(~(x <= 20), x, np.where(x < -20, e,
                                                np.log((e + F32(1)).astype(np.float64)).astype(F32)))
    return np.tanh(softplus.astype(np.float64)).astype(F32) * x


@fixture("mish")
def mish():
    # The generic class against its steps: the C library's logf and tanhf
    # are an ulp or so from the correctly rounded values, up to 4 ulps after
    # the product. The vector blocks: x·tanh(ln(1 + e^x)) with a refined reciprocal for
    # the tanh, within 1e-5 relative plus 2e-6 of the generic class; below
    # about -16.6, 1 + e^x rounds to 1 and the blocks give x times what the
    # refinement leaves of 2/2 - 1, up to 1.4e-7·|x|.
    cases = []
    for i, (name, shape) in enumerate(RUNS + SHAPES):
        x = values(shape, 40 + i)
        top = mish_steps(x)
        bound = 1e-5 * np.abs(top.astype(np.float64)) + 2e-6 + 1.5e-7 * np.abs(x)
        cases.append(Case(name, "Mish", [x], top, check=("ulp", 4), x86=("bound", 1.0),
                          bound=bound))
    return cases


@fixture("swish")
def swish():
    return table("Swish", torch64(F.silu), ("rel", 1e-6, 1e-7), VECTOR, seed=50)
