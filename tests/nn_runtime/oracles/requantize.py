"""Case tables of Requantize (int32 to int8), against a numpy rendering of
the layer's float32 steps: v = float32(x)·s_in, + b, the fused activation,
·s_out, then rounding half away from zero, saturated to [-127, 127].

Every class must give the same bytes here, so the tables keep clear of the
values where the paths part by design (the requantize test in
requantize_cast_layers_test.cc checks those one by one): a value whose
result moves when x·s_in + b is rounded once instead of twice, when the
vector form of an activation replaces the scalar one, or whose last product
is ±0.49999997, is replaced by 0. Sigmoid and Mish (types 4 and 5) are
rendered with exact functions and held within ±1 in every class, Mish's very
negative end within the bound of its vector form. int32
bottoms travel as their bit patterns."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32
BELOW_HALF = np.nextafter(F32(0.5), F32(0))


def round_int8(v):
    v = np.asarray(v, dtype=F32).astype(np.float64)
    r = np.sign(v) * np.floor(np.abs(v) + 0.5)
    return np.clip(np.nan_to_num(r, nan=-127), -127, 127)


def lanes_int8(v):
    v = np.asarray(v, dtype=F32)
    with np.errstate(over="ignore"):
        t = (v + np.copysign(F32(0.5), v).astype(F32)).astype(F32)
    return np.clip(np.trunc(t.astype(np.float64)), -127, 127)


def activation(v, kind, params, vector, fused):
    """The fused activation in float32 steps: the scalar form of the
    generic class, or the vector form of the x86 lanes."""
    a = [F32(p) for p in params]
    if kind == 1:
        return np.maximum(v, F32(0))
    if kind == 2:
        return np.where(v > 0, v, v * a[0]).astype(F32)
    if kind == 3:
        return np.minimum(np.maximum(v, a[0]), a[1])
    if kind == 4:
        t = np.clip(v.astype(np.float64), -88.3762626647949, 88.3762626647949)
        return (1 / (1 + np.exp(-t))).astype(F32)
    if kind == 5:
        t = v.astype(np.float64)
        return (t * np.tanh(np.logaddexp(t, 0))).astype(F32)
    if kind == 6:
        if fused:
            line = (v.astype(np.float64) * a[0] + a[1]).astype(F32)
        else:
            line = (v * a[0] + a[1]).astype(F32)
        if vector:
            return (v * np.clip(line, F32(0), F32(1))).astype(F32)
        lower = -a[1] / a[0]
        upper = lower + F32(1) / a[0]
        return np.where(v < lower, F32(0), np.where(v > upper, v, v * line)).astype(F32)
    return v


def render(x, s_in, b, s_out, kind, params, fused=False, vector=False):
    xf = x.astype(F32)
    if b is None:
        v = (xf * s_in).astype(F32)
    elif fused:
        v = (xf.astype(np.float64) * s_in + b).astype(F32)
    else:
        v = ((xf * s_in).astype(F32) + b).astype(F32)
    return (activation(v, kind, params, vector, fused) * s_out).astype(F32)


def per_line(values, shape):
    """An array of one value or of one per line, broadcast over `shape`."""
    if values.size == 1:
        return np.full(shape, values[0], F32)
    return np.broadcast_to(values.reshape((-1,) + (1,) * (len(shape) - 1)), shape).astype(F32)


# Line counts reaching packings 4 (even and odd packed counts on SSE2), 8 and
# 16, and none (7, 13, 29).
SHAPES = [("1d7", (7,)), ("1d24", (24,)), ("1d64", (64,)), ("2d13x7", (13, 7)),
          ("2d8x5", (8, 5)), ("2d20x3", (20, 3)), ("2d32x2", (32, 2)), ("3d7x1x7", (7, 1, 7)),
          ("3d12x3x3", (12, 3, 3)), ("3d16x1x5", (16, 1, 5)), ("3d24x2x3", (24, 2, 3)),
          ("3d29x2x3", (29, 2, 3))]

# name, input scales per line, output scales per line, bias (None, "one",
# "each"), activation type, its parameters, input scale range, output
# scale range.
VARIANTS = [
    ("plain", False, False, None, 0, [], (0.005, 0.05), (0.5, 1.5)),
    ("each", True, True, "each", 0, [], (0.005, 0.05), (0.5, 1.5)),
    ("relu", False, True, "one", 1, [], (0.005, 0.05), (0.5, 1.5)),
    ("leaky", True, False, None, 2, [0.1], (0.005, 0.05), (0.5, 1.5)),
    ("clip", True, True, "each", 3, [-20.0, 60.0], (0.005, 0.05), (0.5, 1.5)),
    ("sigmoid", True, False, "each", 4, [], (0.001, 0.004), (90, 126)),
    ("mish", False, True, "one", 5, [], (0.001, 0.004), (5, 12)),
    ("hardswish", True, True, "each", 6, [1.0 / 6.0, 0.5], (0.001, 0.004), (5, 12)),
    ("hardswish_steep", False, False, "one", 6, [0.5, 0.25], (0.001, 0.004), (5, 12)),
]


def variant_case(name, shape, variant, rng):
    vname, in_each, out_each, bias, kind, params, in_range, out_range = variant
    lines = shape[0]
    x = rng.integers(-3000, 3001, size=shape).astype(np.int64)
    flat = x.reshape(-1)
    # Zero, ±1 and the int32 ends (saturation; for Mish the very negative
    # end, whose result must stay within its bound in the vector lanes).
    for i, v in enumerate((0, 1, -1, 2 ** 31 - 1, -2 ** 31)):
        if i * 5 < flat.size:
            flat[i * 5] = v
    s_in = rng.uniform(*in_range, size=lines if in_each else 1).astype(F32)
    s_out = rng.uniform(*out_range, size=lines if out_each else 1).astype(F32)
    b = None if bias is None else \
        rng.uniform(-3, 3, size=lines if bias == "each" else 1).astype(F32)
    si, so = per_line(s_in, shape), per_line(s_out, shape)
    bb = None if b is None else per_line(b, shape)
    approximate = kind in (4, 5)

    def agree():
        forms = [render(x, si, bb, so, kind, params, fused, vector)
                 for fused in (False, True) for vector in (False, True)]
        rounded = [round_int8(f) for f in forms] + [lanes_int8(f) for f in forms]
        same = np.all([np.abs(r - rounded[0]) <= (1 if approximate else 0) for r in rounded],
                      axis=0)
        return same & (np.abs(forms[0]) != BELOW_HALF)

    flat[~agree().reshape(-1)] = 0
    assert agree().all(), name
    top = round_int8(render(x, si, bb, so, kind, params))
    tolerance = ("rel", 0, 1) if approximate else ("same",)
    x86, bound = tolerance, None
    if kind == 5:
        # Below about -16.6, 1 + e^v rounds to 1 in the vector lanes: mish is
        # v times what the refined estimate leaves of 2/2 - 1 (at most
        # 1.4e-7), so up to |v|·1.4e-7·s_out from the generic class's 0.
        v = (x.astype(F32) * si).astype(np.float64) + (0 if bb is None else bb)
        x86 = ("bound", 1.0)
        bound = 1 + np.ceil(np.where(v < -16, np.abs(v) * 1.5e-7 * so, 0))
    p = {0: s_in.size, 1: s_out.size, 2: 0 if b is None else b.size, 3: kind}
    if params:
        p[4] = [float(v) for v in params]
    weights = [s_in, s_out] + ([] if b is None else [b])
    return Case("%s_%s" % (name, vname), "Requantize", [x.astype(np.int32).view(F32)], top,
                params=p, weights=weights, check=tolerance, x86=x86, bound=bound)


@fixture("requantize")
def requantize_cases():
    rng = np.random.default_rng(28101)
    out = []
    for variant in VARIANTS:
        for name, shape in SHAPES:
            out.append(variant_case(name, shape, variant, rng))
    x12 = np.arange(12 * 9, dtype=np.int32).reshape(12, 3, 3).view(F32)
    ones = lambda n: np.ones(n, F32)
    out += [
        # Counts and parameters come from model files: checked at load.
        Case("scale_in_count_0", "Requantize", [x12], None, params={0: 0}, expect="load"),
        Case("scale_out_count_negative", "Requantize", [x12], None, params={1: -2},
             expect="load"),
        Case("bias_count_negative", "Requantize", [x12], None, params={2: -1}, expect="load"),
        Case("leaky_without_slope", "Requantize", [x12], None, params={3: 2}, expect="load"),
        Case("clip_one_bound", "Requantize", [x12], None, params={3: 3, 4: [1.0]},
             expect="load"),
        Case("hardswish_one_parameter", "Requantize", [x12], None, params={3: 6, 4: [0.2]},
             expect="load"),
        # Arrays that do not cover every position: refused before any write.
        Case("too_few_scales_in", "Requantize", [x12], None, params={0: 5},
             weights=[ones(5), ones(1)], expect="forward"),
        Case("too_few_scales_out_2d", "Requantize",
             [np.arange(24 * 5, dtype=np.int32).reshape(24, 5).view(F32)], None,
             params={1: 20}, weights=[ones(1), ones(20)], expect="forward"),
        Case("too_few_biases_1d", "Requantize", [np.arange(24, dtype=np.int32).view(F32)], None,
             params={2: 23}, weights=[ones(1), ones(1), ones(23)], expect="forward"),
        # A 4-D bottom is refused, not passed over with success.
        Case("dims4", "Requantize",
             [np.arange(16 * 2 * 3 * 3, dtype=np.int32).reshape(16, 2, 3, 3).view(F32)], None,
             weights=[ones(1), ones(1)], expect="forward"),
    ]
    return out
