"""Case tables of Quantize and Dequantize, with numpy renderings of their
conversions.

Quantize: v = float32(x) * float32(scale), then
  exact  round half away from zero, saturated to [-127, 127];
  lanes  truncate float32(v + copysign(0.5, v)), saturated: the packed-8
         paths' rounding, which differs from exact only at v = ±0.49999997.
"quantize" keeps clear of ±0.49999997 (every class must agree);
"quantize_rounding" holds each bottom twice, "<name>_exact" and
"<name>_lanes", for the test that checks which path rounds which way.

Dequantize: float32(x) * s, then + b, each rounded to float32 ("dequantize",
the generic, SSE2 and AVX classes exactly); "dequantize_fused" renders the
product plus bias in float64 and rounds once (the FMA and AVX-512 classes,
within 1 ulp). int32 bottoms travel as their bit patterns."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32
BELOW_HALF = np.nextafter(F32(0.5), F32(0))


def exact_int8(v):
    v = np.asarray(v, dtype=F32).astype(np.float64)
    r = np.sign(v) * np.floor(np.abs(v) + 0.5)
    return np.clip(r, -127, 127).astype(F32)


def lanes_int8(v):
    v = np.asarray(v, dtype=F32)
    with np.errstate(over="ignore"):
        t = (v + np.copysign(F32(0.5), v).astype(F32)).astype(F32)
    return np.clip(np.trunc(t.astype(np.float64)), -127, 127).astype(F32)


def line_scales(x, per_line, scales):
    """Each value's scale: scales[0], or the scale of its outermost index."""
    if not per_line:
        return np.full(x.shape, scales[0], dtype=F32)
    return np.broadcast_to(scales.reshape((-1,) + (1,) * (x.ndim - 1)), x.shape).astype(F32)


# Products every class must round alike, and their saturation.
SPECIALS = np.array([0.5, -0.5, 1.5, -2.5, 0.49, 0.4999999, -0.4999999, 127.4, 127.5, -127.5,
                     300, -300, -128, 1e30, -1e30, 1e10, -1e10, 2.5, -0.0, 0.0], dtype=F32)

# Channel counts that reach packings 4, 8 and 16 and none (7, 13, 29); 12,
# 20 and 28 are no multiples of 8 or 16.
QUANT_SHAPES = [("1d7", (7,)), ("1d13", (13,)), ("1d24", (24,)), ("1d64", (64,)),
                ("2d13x7", (13, 7)), ("2d24x5", (24, 5)), ("2d20x3", (20, 3)), ("2d64x2", (64, 2))]
QUANT_SHAPES += [("3d%dx%dx%d" % ((c,) + hw), (c,) + hw)
                 for c, hw in ((7, (1, 7)), (12, (3, 3)), (13, (1, 5)), (20, (1, 7)),
                               (24, (3, 3)), (28, (1, 9)), (29, (2, 3)), (64, (1, 3)))]


def quantize_inputs(shape, rng, per_line):
    lines = shape[0]
    scales = rng.uniform(0.5, 40, size=lines if per_line else 1).astype(F32)
    if per_line and lines > 3:
        scales[3] = -scales[3]
    x = rng.uniform(-1.4, 1.4, size=shape) * 127 / line_scales(np.zeros(shape), per_line, scales)
    x = x.astype(F32)
    flat = x.reshape(-1)
    flat[::11] = SPECIALS[np.arange(len(flat[::11])) % len(SPECIALS)] / F32(40)
    return x, scales


def quantize_case(name, x, scales, per_line, **kw):
    v = (x * line_scales(x, per_line, scales)).astype(F32)
    assert not np.any(np.abs(v) == BELOW_HALF), name
    return Case(name, "Quantize", [x], exact_int8(v), params={0: len(scales)}, weights=[scales],
                check=("same",), **kw)


@fixture("quantize")
def quantize_cases():
    rng = np.random.default_rng(27105)
    out = []
    for name, shape in QUANT_SHAPES:
        for per_line in (False, True):
            x, scales = quantize_inputs(shape, rng, per_line)
            out.append(quantize_case("%s_%s" % (name, "each" if per_line else "one"), x, scales,
                                     per_line))
    # The products themselves, scale 1.
    one = np.ones(1, dtype=F32)
    tiled = np.resize(SPECIALS, (16, 1, 15))
    out.append(quantize_case("specials_3d16", tiled, one, False))
    out.append(quantize_case("specials_1d20", SPECIALS.copy(), one, False))
    out.append(quantize_case("large_3d64x56x56", rng.uniform(-3, 3, (64, 56, 56)).astype(F32),
                             rng.uniform(10, 60, 64).astype(F32), True, large=True))
    # Parameters and weights come from model files: counts are checked.
    x12 = rng.uniform(-1, 1, (12, 3, 3)).astype(F32)
    out += [
        Case("scale_count_0", "Quantize", [x12], None, params={0: 0}, expect="load"),
        Case("scale_count_negative", "Quantize", [x12], None, params={0: -4}, expect="load"),
        Case("too_few_scales_3d12", "Quantize", [x12], None, params={0: 5},
             weights=[np.ones(5, F32)], expect="forward"),
        Case("too_few_scales_3d32", "Quantize", [rng.uniform(-1, 1, (32, 1, 3)).astype(F32)],
             None, params={0: 20}, weights=[np.ones(20, F32)], expect="forward"),
        Case("too_few_scales_1d24", "Quantize", [rng.uniform(-1, 1, 24).astype(F32)], None,
             params={0: 23}, weights=[np.ones(23, F32)], expect="forward"),
        Case("dims4", "Quantize", [rng.uniform(-1, 1, (16, 2, 3, 3)).astype(F32)], None,
             params={0: 1}, weights=[np.ones(1, F32)], expect="forward"),
        # A 1-D blob of width 0 makes a top without elements.
        Case("width_0", "Quantize", [np.zeros(0, F32)], None, params={0: 1},
             weights=[np.ones(1, F32)], expect="empty"),
    ]
    return out


def halves_and_neighbours():
    """Every half k + 0.5 in [-128.5, 127.5] with the floats on either side,
    and the sums whose truncation leaves the int32 range: where a rounding
    form other than the two above would show."""
    halves = np.arange(-128, 128, dtype=F32) + F32(0.5)
    near = [halves, np.nextafter(halves, F32(np.inf)), np.nextafter(halves, F32(-np.inf))]
    edges = np.array([2147483520, 2147483648, 4294967296, -2147483648, -2147483904, 8388607.5,
                      -8388607.5, 16777216, np.inf, -np.inf], dtype=F32)
    return np.concatenate(near + [edges]).astype(F32)


@fixture("quantize_rounding")
def quantize_rounding_cases():
    """Products at ±0.49999997 and the other specials on every path: 32
    lines (packings 4, 8 and 16; 8 packed-4 lines, even) and 12 (3 packed-4
    lines, odd); the last three shapes hold every half and its neighbours
    too."""
    out = []
    products = np.concatenate([[BELOW_HALF, -BELOW_HALF], SPECIALS,
                               halves_and_neighbours()]).astype(F32)
    for name, shape, per_line in (("1d32", (32,), True), ("2d32x5", (32, 5), True),
                                  ("3d32x3x3", (32, 3, 3), False), ("3d12x1x7", (12, 1, 7), True),
                                  ("2d12x9", (12, 9), False), ("1d800", (800,), True),
                                  ("2d32x25", (32, 25), False), ("3d32x5x5", (32, 5, 5), True)):
        lines = shape[0]
        # Powers of two, so that x = product / scale is exact.
        scales = (F32(2) ** (np.arange(lines) % 5 - 2)).astype(F32) if per_line else \
            np.array([4], dtype=F32)
        v = np.resize(products, shape).astype(F32)
        x = (v / line_scales(v, per_line, scales)).astype(F32)
        v = (x * line_scales(x, per_line, scales)).astype(F32)
        for kind, render in (("exact", exact_int8), ("lanes", lanes_int8)):
            out.append(Case("%s_%s" % (name, kind), "Quantize", [x], render(v),
                            params={0: len(scales)}, weights=[scales], check=("same",)))
    return out


def int32_blob(values):
    return np.asarray(values, dtype=np.int32).view(F32)


DEQUANT_MODES = (("s1", 1, 0), ("s1_b1", 1, 1), ("sn", -1, 0), ("sn_bn", -1, -1),
                 ("s1_bn", 1, -1), ("sn_b1", -1, 1))


def dequantize_parts(shape, rng, scale_mode, bias_mode):
    lines = shape[0]
    x = rng.integers(-(1 << 20), 1 << 20, size=shape, dtype=np.int64)
    flat = x.reshape(-1)
    flat[::7] = np.resize([16777217, -16777219, 2147483647, -2147483648, 0, 33554435],
                          len(flat[::7]))
    x = x.astype(np.int32)
    scales = rng.uniform(-0.01, 0.02, size=lines if scale_mode < 0 else 1).astype(F32)
    biases = rng.uniform(-5, 5, size=lines if bias_mode < 0 else bias_mode).astype(F32)
    return x, scales, biases


def dequantize_render(x, scales, biases, fused):
    s = line_scales(x, len(scales) > 1, scales)
    xf = x.astype(F32)
    if len(biases) == 0:
        return (xf * s).astype(F32)
    b = line_scales(x, len(biases) > 1, biases)
    if fused:
        return (xf.astype(np.float64) * s.astype(np.float64) + b.astype(np.float64)).astype(F32)
    return ((xf * s).astype(F32) + b).astype(F32)


def fused_tolerance(x, scales):
    """The FMA and AVX-512 classes against the generic one: the unfused
    product carries up to half an ulp of the largest product (2^-24 of it)
    into the sum, and each sum is rounded (2^-23 of the result)."""
    product = np.abs(x.astype(F32) * line_scales(x, len(scales) > 1, scales)).astype(np.float64)
    return ("rel", 2.0 ** -23, float(product.max()) * 2.0 ** -24)


def dequantize_cases(fused):
    rng = np.random.default_rng(27108)
    out = []
    for name, shape in QUANT_SHAPES:
        for mode, scale_mode, bias_mode in DEQUANT_MODES:
            x, scales, biases = dequantize_parts(shape, rng, scale_mode, bias_mode)
            weights = [scales] + ([biases] if len(biases) else [])
            out.append(Case("%s_%s" % (name, mode), "Dequantize", [int32_blob(x)],
                            dequantize_render(x, scales, biases, fused),
                            params={0: len(scales), 1: len(biases)}, weights=weights,
                            check=("same",),
                            x86=fused_tolerance(x, scales) if len(biases) else ("same",)))
    # The bias cancels the first product of each channel: the rounded product
    # leaves 0, the fused sum what the rounding dropped.
    x = (np.array([3, 7, 11, 13, 29], dtype=np.int32) * np.arange(1, 17).reshape(16, 1, 1))
    x = x.reshape(16, 1, 5).astype(np.int32)
    scales = (F32(0.1) + F32(0.013) * np.arange(16)).astype(F32)
    biases = (-(x[:, 0, 0].astype(F32) * scales)).astype(F32)
    out.append(Case("cancel_3d16x1x5_sn_bn", "Dequantize", [int32_blob(x)],
                    dequantize_render(x, scales, biases, fused), params={0: 16, 1: 16},
                    weights=[scales, biases], check=("same",), x86=fused_tolerance(x, scales)))
    return out


@fixture("dequantize")
def dequantize_unfused_cases():
    out = dequantize_cases(False)
    rng = np.random.default_rng(27109)
    x, scales, biases = dequantize_parts((64, 56, 56), rng, -1, -1)
    out.append(Case("large_3d64x56x56", "Dequantize", [int32_blob(x)],
                    dequantize_render(x, scales, biases, False), params={0: 64, 1: 64},
                    weights=[scales, biases], check=("same",), x86=fused_tolerance(x, scales),
                    large=True))
    x12 = int32_blob(np.arange(12 * 9).reshape(12, 3, 3))
    ones = np.ones(12, F32)
    out += [
        Case("scale_count_0", "Dequantize", [x12], None, params={0: 0}, expect="load"),
        Case("bias_count_negative", "Dequantize", [x12], None, params={0: 1, 1: -1},
             expect="load"),
        Case("too_few_scales_3d12", "Dequantize", [x12], None, params={0: 6},
             weights=[ones[:6]], expect="forward"),
        Case("too_few_biases_3d12", "Dequantize", [x12], None, params={0: 12, 1: 3},
             weights=[ones, ones[:3]], expect="forward"),
        Case("too_few_scales_3d32", "Dequantize",
             [int32_blob(np.arange(32 * 3).reshape(32, 1, 3))], None, params={0: 20},
             weights=[np.ones(20, F32)], expect="forward"),
        Case("dims4", "Dequantize", [int32_blob(np.arange(16 * 18).reshape(16, 2, 3, 3))], None,
             params={0: 1}, weights=[np.ones(1, F32)], expect="forward"),
    ]
    return out


@fixture("dequantize_fused")
def dequantize_fused_cases():
    return [c for c in dequantize_cases(True) if c.params[1] != 0]
